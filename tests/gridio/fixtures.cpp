/*
 * Writes small grids with GDAL for the raster tests and reads cells back, either through GDAL or
 * through the library. OpenGrid passes its spec to MakeTiffGrid, opens the folder it made and
 * records the handle in m_Handles for TearDown to close, while WriteRectangle and ReadGridInts
 * close their own. The window readers size their result from the process-wide window, so a window
 * has to be set before they are called.
 */
#include "tests/gridio/fixtures.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cfloat>
#include <filesystem>

#include "gridio/gridio.h"

namespace gridio_test {

namespace fs = std::filesystem;

TempRoot::TempRoot() {
  // mkdtemp replaces the X's in place, so the template must be a writable array, and its result
  // points into that local array until m_Path copies it.
  char name[] = "/tmp/gridio_test_XXXXXX";
  const char* made = ::mkdtemp(name);
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  m_Path = made;
}

TempRoot::~TempRoot() {
  // With an error_code remove_all reports failure instead of throwing, which would end the process
  // from a destructor.
  std::error_code ec;
  fs::remove_all(m_Path, ec);
}

float MissingFloat() { return -FLT_MAX; }

void OpenedGridsTest::SetUp() { ASSERT_GT(GridIOSetup(), 0); }

void OpenedGridsTest::TearDown() {
  // Runs before m_Root is destroyed, so the grids are closed before their folders are removed.
  for (int h : m_Handles) CellLyrClose(h);
}

int OpenedGridsTest::OpenGrid(const TiffSpec& spec, int* cell_type, double* cell_size) {
  // The first grid goes to g0, the next to g1. The handle is pushed even after a failed open,
  // which keeps the folder names distinct.
  const std::string folder = m_Root.Sub("g" + std::to_string(m_Handles.size()));
  MakeTiffGrid(folder, spec);
  int type = 0;
  double size = 0;
  const int h = CellLayerOpen(folder.c_str(), 1, 1, &type, &size);
  EXPECT_GE(h, 0);
  if (cell_type != nullptr) *cell_type = type;
  if (cell_size != nullptr) *cell_size = size;
  m_Handles.push_back(h);
  return h;
}

// The ASSERT macros need a void function, and a failure returns from here only; the caller carries
// on.
void MakeTiffGrid(const std::string& folder, const TiffSpec& spec) {
  GDALAllRegister();
  fs::create_directories(folder);
  GDALDriverH driver = GDALGetDriverByName("GTiff");
  ASSERT_NE(driver, nullptr);
  const std::string file = folder + "/grid.tif";
  // GDAL expects a null-terminated list of char pointers; these borrow the strings in
  // spec.options.
  std::vector<char*> options;
  for (const std::string& option : spec.options) options.push_back(const_cast<char*>(option.c_str()));
  options.push_back(nullptr);
  GDALDatasetH ds =
      GDALCreate(driver, file.c_str(), spec.cols, spec.rows, 1, spec.type, options.data());
  ASSERT_NE(ds, nullptr) << file;
  // The origin is the north-west corner and rows step south: the default spec gives a top edge of
  // 0 + 4 * 1 = 4 and a y step of -1.
  double geo[6] = {spec.x_min, spec.cell_size, 0.0, spec.y_min + spec.rows * spec.cell_size,
                   0.0, -spec.cell_size};
  GDALSetGeoTransform(ds, geo);
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  if (spec.has_nodata) GDALSetRasterNoDataValue(band, spec.nodata);
  std::vector<double> cells = spec.cells;
  if (cells.empty()) {
    for (int r = 0; r < spec.rows; ++r) {
      for (int c = 0; c < spec.cols; ++c) cells.push_back(DefaultCell(r, c));
    }
  }
  // The cells must cover the whole grid even when written_rows stores only the first of them.
  ASSERT_EQ(cells.size(), static_cast<std::size_t>(spec.rows) * spec.cols);
  const int rows = spec.written_rows < 0 ? spec.rows : spec.written_rows;
  ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, spec.cols, rows, cells.data(), spec.cols, rows,
                         GDT_Float64, 0, 0),
            CE_None);
  // Closing flushes the file, which has to be complete before the library opens it.
  GDALClose(ds);
}

std::vector<double> ReadAllCells(const std::string& file) {
  GDALAllRegister();
  std::vector<double> cells;
  GDALDatasetH ds = GDALOpen(file.c_str(), GA_ReadOnly);
  if (ds == nullptr) return cells;
  const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
  cells.resize(static_cast<std::size_t>(w) * h);
  if (GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, w, h, cells.data(), w, h,
                   GDT_Float64, 0, 0) != CE_None) {
    cells.clear();
  }
  GDALClose(ds);
  return cells;
}

std::string CopyArcInfoFixture(const TempRoot& root) {
  const fs::path source = fs::path(CORVANE_SHARED_FIXTURES) / "aigrid" / "elev";
  if (!fs::exists(source / "hdr.adf")) return std::string();
  const fs::path target = fs::path(root.path()) / "elev";
  fs::copy(source, target, fs::copy_options::recursive);
  // Copied files can inherit read-only modes from the fixture, which would stop tests that write
  // to them.
  for (const auto& entry : fs::directory_iterator(target)) {
    fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
  }
  return target.string();
}

void SetWindow(double x_min, double y_min, double x_max, double y_max, double cell_size) {
  double box[4] = {x_min, y_min, x_max, y_max};
  ASSERT_GT(AccessWindowSet(box, cell_size, box), 0);
}

bool WriteRectangle(const std::string& path, int row, int col, int rows, int cols,
                    const void* cells) {
  int type = 0;
  double size = 0;
  const int h = CellLayerOpen(path.c_str(), 2, 1, &type, &size);
  if (h < 0) return false;
  const bool put = PutWindowRectangle(h, row, col, rows, cols, cells) > 0;
  // The close comes first in the condition, so the handle is released even when the write failed.
  return CellLyrClose(h) > 0 && put;
}

std::vector<int> ReadGridInts(const std::string& path) {
  int type = 0;
  double size = 0;
  const int h = CellLayerOpen(path.c_str(), 1, 1, &type, &size);
  std::vector<int> cells = h >= 0 ? ReadWindowInt(h) : std::vector<int>();
  if (h >= 0) CellLyrClose(h);
  return cells;
}

long long FileSize(const std::string& file) {
  struct stat st;
  return ::stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::vector<float> ReadWindowFloat(int handle) {
  const int rows = WindowRows(), cols = WindowCols();
  // The filler is neither missing nor a default fixture value, so a cell the library leaves
  // unwritten shows up in comparisons.
  std::vector<float> cells(static_cast<std::size_t>(rows) * cols, 12345.0f);
  for (int r = 0; r < rows; ++r) {
    EXPECT_GT(GetWindowRowFloat(handle, r, cells.data() + static_cast<std::size_t>(r) * cols), 0)
        << "row " << r;
  }
  return cells;
}

std::vector<int> ReadWindowInt(int handle) {
  const int rows = WindowRows(), cols = WindowCols();
  std::vector<int> cells(static_cast<std::size_t>(rows) * cols, 12345);
  for (int r = 0; r < rows; ++r) {
    EXPECT_GT(GetWindowRowInt(handle, r, cells.data() + static_cast<std::size_t>(r) * cols), 0)
        << "row " << r;
  }
  return cells;
}

}  // namespace gridio_test
