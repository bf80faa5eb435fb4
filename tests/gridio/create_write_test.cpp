// Grids the library creates: every cell starts missing, rows written come back through the same
// and a new handle, GDAL reads the file as the grid it should be, and statistics follow writes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "gridio/gridio.h"
#include "tests/gridio/fixtures.h"

namespace gridio_test {
namespace {

namespace fs = std::filesystem;

// googletest builds a new fixture object for each test, so m_Root is made afresh and grid names
// need to be unique only within one test.
class CreateWriteTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so no test goes on without a successful setup.
  void SetUp() override { ASSERT_GT(GridIOSetup(), 0); }
  TempRoot m_Root;
};

// The fields stand in the order in which DescribeGridDbl fills its figures; Describe and Direct
// both return braced lists that rely on it.
struct Stats {
  double min, max, mean, std_dev;
};

// Statistics of the valid cells as a plain two-pass computation.
Stats Direct(const std::vector<double>& cells, double missing) {
  // Infinite starting bounds let the first valid cell set both. At least one valid cell is
  // required: with n at 0 the mean would be 0/0, a NaN, and no comparison with it would pass.
  double sum = 0, n = 0, lo = HUGE_VAL, hi = -HUGE_VAL;
  for (double v : cells) {
    // The comparison is exact, so `missing` has to be the value as the cells hold it; a NaN would
    // match nothing.
    if (v == missing) continue;
    sum += v;
    n += 1;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const double mean = sum / n;
  double sq = 0;
  for (double v : cells) {
    if (v != missing) sq += (v - mean) * (v - mean);
  }
  // Divides by n, not n - 1: cells 2 and 4 give a mean of 3, a sum of squares of 2 and a deviation
  // of 1.
  return {lo, hi, mean, std::sqrt(sq / n)};
}

Stats Describe(const std::string& grid, int* rows = nullptr, int* cols = nullptr) {
  // The figures start at -1, which no standard deviation can be, so a call that left them unfilled
  // would not pass for a result.
  double cell_size = 0, box[4], stats[4] = {-1, -1, -1, -1};
  int r = 0, c = 0, type = 0, classes = -1, record = -1;
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function returning Stats.
  EXPECT_GT(DescribeGridDbl(grid.c_str(), &cell_size, &r, &c, box, stats, &type, &classes,
                            &record),
            0);
  if (rows != nullptr) *rows = r;
  if (cols != nullptr) *cols = c;
  return {stats[0], stats[1], stats[2], stats[3]};
}

// Sums taken in another order may round differently, so the figures are compared within 1e-9 and
// not bit for bit.
void ExpectStats(const Stats& got, const Stats& want) {
  EXPECT_NEAR(got.min, want.min, 1e-9);
  EXPECT_NEAR(got.max, want.max, 1e-9);
  EXPECT_NEAR(got.mean, want.mean, 1e-9);
  EXPECT_NEAR(got.std_dev, want.std_dev, 1e-9);
}

TEST_F(CreateWriteTest, NewGridStartsMissingAndGdalReadsItAsMade) {
  struct Case {
    int cell_type;
    GDALDataType gdal_type;
    double nodata;
  } cases[] = {{1, GDT_Int32, kMissingInt}, {2, GDT_Float32, MissingFloat()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell_type);
    const std::string grid = m_Root.Sub("new" + std::to_string(c.cell_type));
    // The box is 200.4 cells high and must give 201 rows. The added height goes north: the south
    // edge stays at 2000 while the top moves from 2501 to 2502.5.
    double box[4] = {1000.0, 2000.0, 1000.0 + 300 * 2.5, 2000.0 + 200.4 * 2.5};  // rounds up
    const int h = CellLayerCreate(grid.c_str(), 2, 1, c.cell_type, 2.5, box);
    ASSERT_GE(h, 0);
    EXPECT_EQ(CellLyrEvalType(h), c.cell_type);
    // The window covers the enlarged grid with one window cell per grid cell, so the reads below
    // include the row gained by rounding up.
    SetWindow(1000.0, 2000.0, 1000.0 + 300 * 2.5, 2000.0 + 201 * 2.5, 2.5);
    if (c.cell_type == 1) {
      for (int v : ReadWindowInt(h)) ASSERT_EQ(v, kMissingInt);
    } else {
      for (float v : ReadWindowFloat(h)) ASSERT_EQ(v, MissingFloat());
    }
    ASSERT_GT(CellLyrClose(h), 0);
    EXPECT_NE(GridExists(grid.c_str()), 0);

    GDALDatasetH ds = GDALOpen((grid + "/grid.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(GDALGetRasterXSize(ds), 300);
    EXPECT_EQ(GDALGetRasterYSize(ds), 201);
    double geo[6];
    ASSERT_EQ(GDALGetGeoTransform(ds, geo), CE_None);
    // GDAL's order: west edge, cell width, rotation, north edge, rotation, cell height. The height
    // is negative because rows run from north to south.
    const double want[6] = {1000.0, 2.5, 0.0, 2000.0 + 201 * 2.5, 0.0, -2.5};
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(geo[i], want[i]) << i;
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    EXPECT_EQ(GDALGetRasterDataType(band), c.gdal_type);
    // GDAL returns some value even when the band has no nodata set, so the flag has to be checked
    // as well as the number.
    int has = 0;
    EXPECT_EQ(GDALGetRasterNoDataValue(band, &has), c.nodata);
    EXPECT_TRUE(has);
    // A file in strips would report blocks as wide as the raster, 300, so 256 by 256 shows that
    // the file is tiled.
    int bx = 0, by = 0;
    GDALGetBlockSize(band, &bx, &by);
    EXPECT_EQ(bx, 256);
    EXPECT_EQ(by, 256);
    GDALClose(ds);
  }
}

TEST_F(CreateWriteTest, RowsWrittenComeBackThroughTheSameAndANewHandle) {
  const std::string grid = m_Root.Sub("rows");
  double box[4] = {0, 0, 7, 3};
  const int h = CellLayerCreate(grid.c_str(), 2, 1, 1, 1.0, box);
  ASSERT_GE(h, 0);
  SetWindow(0, 0, 7, 3, 1.0);
  std::vector<int> cells;
  for (int r = 0; r < 3; ++r) {
    std::vector<int> row;
    // Every cell differs from the others (row 0 holds 0 to 6, row 2 holds -200 to -194), so
    // swapped or shifted rows and columns would show. Row 1 has a missing cell in its middle.
    for (int c = 0; c < 7; ++c) row.push_back(r == 1 && c == 3 ? kMissingInt : -100 * r + c);
    ASSERT_GT(PutWindowRow(h, r, row.data()), 0);
    cells.insert(cells.end(), row.begin(), row.end());
  }
  // Read back before the close: the writing handle has to see its own rows already.
  EXPECT_EQ(ReadWindowInt(h), cells);
  ASSERT_GT(CellLyrClose(h), 0);
  int type = 0;
  double size = 0;
  const int again = CellLayerOpen(grid.c_str(), 1, 1, &type, &size);
  ASSERT_GE(again, 0);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(size, 1.0);
  EXPECT_EQ(ReadWindowInt(again), cells);
  EXPECT_GT(CellLyrClose(again), 0);
  // What GDAL finds in the file: the same cells, the missing one as the file's nodata.
  std::vector<double> stored = ReadAllCells(grid + "/grid.tif");
  ASSERT_EQ(stored.size(), cells.size());
  // No translation is needed here, because a grid created as type 1 has kMissingInt as its nodata,
  // and a double holds any 32-bit integer exactly.
  for (std::size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(stored[i], cells[i]) << i;
}

TEST_F(CreateWriteTest, ANewHandleSeesRowsAnOpenHandleWrote) {
  const std::string grid = m_Root.Sub("shared");
  double box[4] = {0, 0, 4, 2};
  const int writer = CellLayerCreate(grid.c_str(), 2, 1, 2, 1.0, box);
  ASSERT_GE(writer, 0);
  SetWindow(0, 0, 4, 2, 1.0);
  const float row[4] = {1.5f, -2.5f, 3.5f, MissingFloat()};
  ASSERT_GT(PutWindowRow(writer, 1, row), 0);
  int type = 0;
  double size = 0;
  const int reader = CellLayerOpen(grid.c_str(), 1, 1, &type, &size);  // writer still open
  ASSERT_GE(reader, 0);
  const std::vector<float> cells = ReadWindowFloat(reader);
  // The window is 4 cells wide and only row 1 was written, so its cells are the second group of
  // four.
  EXPECT_EQ(std::vector<float>(cells.begin() + 4, cells.end()),
            std::vector<float>(row, row + 4));
  EXPECT_GT(CellLyrClose(reader), 0);
  EXPECT_GT(CellLyrClose(writer), 0);
}

// Window rows count from the north. In the finer case grid cell (0,0) lies under window cells
// (0,0), (0,1), (1,0) and (1,1), which write 0, 1, 100 and 101 in that order, so 101 remains.
TEST_F(CreateWriteTest, EachWindowCellGoesIntoTheGridCellUnderItsCentre) {
  // In the coarser case window cell (0,0) has its centre at x 1.5, y 3.5, which is grid row 0,
  // column 1. Cell (1,1) has its centre at 3.5, 1.5, which is row 2, column 3, and writes 101
  // there.
  struct Case {
    const char* what;
    double box[4];
    double cell_size;
    std::vector<double> grid;  // the 4 x 5 grid afterwards; window cell (r, c) wrote 100r + c
  } cases[] = {
      // Two window cells per grid cell each way: the last one written wins.
      {"finer window", {0, 0, 5, 4}, 0.5,
       {101, 103, 105, 107, 109, 301, 303, 305, 307, 309, 501, 503, 505, 507, 509, 701, 703,
        705, 707, 709}},
      // Cells between the centres keep their value (missing).
      {"coarser window", {0.5, 0.5, 4.5, 4.5}, 2.0,
       {kMissingInt, 0, kMissingInt, 1, kMissingInt, kMissingInt, kMissingInt, kMissingInt,
        kMissingInt, kMissingInt, kMissingInt, 100, kMissingInt, 101, kMissingInt, kMissingInt,
        kMissingInt, kMissingInt, kMissingInt, kMissingInt}},
      {"aligned window partly outside", {3, -1, 7, 2}, 1.0,
       {kMissingInt, kMissingInt, kMissingInt, kMissingInt, kMissingInt, kMissingInt,
        kMissingInt, kMissingInt, kMissingInt, kMissingInt, kMissingInt, kMissingInt,
        kMissingInt, 0, 1, kMissingInt, kMissingInt, kMissingInt, 100, 101}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The index comes from the element's address, so the loop has to bind by reference; a copy
    // would not lie inside `cases`.
    const std::string grid = m_Root.Sub(std::string("w") + std::to_string(&c - cases));
    double box[4] = {0, 0, 5, 4};
    const int h = CellLayerCreate(grid.c_str(), 2, 1, 1, 1.0, box);
    ASSERT_GE(h, 0);
    // For the partly outside case this gives 3 rows of 4 cells. Its first cell falls on grid cell
    // (2,3), while columns 2 and 3 lie east of the grid and row 2 south of it.
    SetWindow(c.box[0], c.box[1], c.box[2], c.box[3], c.cell_size);
    for (int r = 0; r < WindowRows(); ++r) {
      std::vector<int> row;
      for (int col = 0; col < WindowCols(); ++col) row.push_back(100 * r + col);
      // Must succeed even for a row wholly outside the grid, such as row 2 of the last case; its
      // cells are just dropped.
      ASSERT_GT(PutWindowRow(h, r, row.data()), 0);
    }
    ASSERT_GT(CellLyrClose(h), 0);
    EXPECT_EQ(ReadAllCells(grid + "/grid.tif"), c.grid);
  }
}

TEST_F(CreateWriteTest, CellsAndRectanglesWriteOnlyTheirCells) {
  const std::string grid = m_Root.Sub("cells");
  double box[4] = {0, 0, 5, 4};
  const int h = CellLayerCreate(grid.c_str(), 2, 1, 2, 1.0, box);
  ASSERT_GE(h, 0);
  SetWindow(0, 0, 5, 4, 0.5);  // finer: two window cells share a grid cell
  // The rectangle starts at window row 2, column 3. Window rows 2 and 3 both fall in grid row 1,
  // so 3 and 4 overwrite 1 and 2.
  const float patch[] = {1, 2, 3, 4};
  ASSERT_GT(PutWindowRectangle(h, 2, 3, 2, 2, patch), 0);  // grid cells (1,1) and (1,2)
  // The single-cell call takes the column before the row, the reverse of the rectangle call:
  // column 9, row 7 of a window 10 wide and 8 high.
  ASSERT_GT(PutWindowCellFloat(h, 9, 7, 9.5f), 0);         // grid cell (3,4)
  EXPECT_LT(PutWindowCellFloat(h, 10, 0, 1.0f), 0);        // past the last column
  ASSERT_GT(CellLyrClose(h), 0);
  const double m = MissingFloat();
  EXPECT_EQ(ReadAllCells(grid + "/grid.tif"),
            (std::vector<double>{m, m, m, m, m, m, 3, 4, m, m, m, m, m, m, m, m, m, m, m, 9.5}));
}

TEST_F(CreateWriteTest, MissingIsStoredAsTheFilesOwnNodata) {
  TiffSpec spec;
  spec.rows = 1;
  spec.cols = 3;
  spec.type = GDT_Int16;
  spec.has_nodata = true;
  spec.nodata = -9999;
  spec.cells = {1, 2, 3};
  const std::string grid = m_Root.Sub("int16");
  MakeTiffGrid(grid, spec);
  int type = 0;
  double size = 0;
  const int h = CellLayerOpen(grid.c_str(), 2, 1, &type, &size);
  ASSERT_GE(h, 0);
  SetWindow(0, 0, 3, 1, 1.0);
  // On disk this file marks missing with -9999, so the write has to turn kMissingInt into that
  // value and the read has to turn it back.
  const int row[] = {kMissingInt, -7, 300};
  ASSERT_GT(PutWindowRow(h, 0, row), 0);
  EXPECT_EQ(ReadWindowInt(h), (std::vector<int>{kMissingInt, -7, 300}));
  ASSERT_GT(CellLyrClose(h), 0);
  EXPECT_EQ(ReadAllCells(grid + "/grid.tif"), (std::vector<double>{-9999, -7, 300}));
}

TEST_F(CreateWriteTest, StatisticsMatchADirectComputationAndFollowWrites) {
  TiffSpec spec;
  spec.rows = 3;
  spec.cols = 4;
  spec.has_nodata = true;
  spec.nodata = -9999;
  // Ten cells are valid, the 0 among them, with a sum of 147.75 and a mean of 14.775. Counting a
  // -9999 would make it the minimum.
  spec.cells = {1.5, -9999, 7, 2, 100.25, -3, -9999, 0, 8, 8, 8, 16};
  const std::string grid = m_Root.Sub("stats");
  MakeTiffGrid(grid, spec);
  int rows = 0, cols = 0;
  ExpectStats(Describe(grid, &rows, &cols), Direct(spec.cells, -9999));
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(cols, 4);
  EXPECT_TRUE(fs::exists(grid + "/grid.stats"));  // kept beside the grid
  ExpectStats(Describe(grid), Direct(spec.cells, -9999));

  // Written through the library: the figures are recomputed once the handle is closed.
  int type = 0;
  double size = 0;
  const int h = CellLayerOpen(grid.c_str(), 2, 1, &type, &size);
  ASSERT_GE(h, 0);
  SetWindow(0, 0, 4, 3, 1.0);
  const float row[] = {-50, MissingFloat(), 1000, 4};
  ASSERT_GT(PutWindowRow(h, 2, row), 0);
  std::vector<double> now = spec.cells;
  // Row 2 of a grid 4 wide begins at index 8. The missing cell is entered as -9999, the form
  // Direct is told to skip.
  now[8] = -50;
  now[9] = -9999;
  now[10] = 1000;
  now[11] = 4;
  ExpectStats(Describe(grid), Direct(now, -9999));  // while still open
  ASSERT_GT(CellLyrClose(h), 0);
  ExpectStats(Describe(grid), Direct(now, -9999));

  // Changed behind the library's back: the kept figures no longer match the file.
  ::usleep(20000);
  // This write goes through GDAL alone, so no library call announces it; the library has to notice
  // the change from the file itself.
  GDALDatasetH ds = GDALOpen((grid + "/grid.tif").c_str(), GA_Update);
  ASSERT_NE(ds, nullptr);
  double big = 5000;
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, 1, 1, &big, 1, 1,
                         GDT_Float64, 0, 0),
            CE_None);
  // GDAL may hold the changed block in its cache until the dataset is closed, so the close has to
  // come before the next description.
  GDALClose(ds);
  now[0] = 5000;
  ExpectStats(Describe(grid), Direct(now, -9999));
}

TEST_F(CreateWriteTest, DescribeGivesTheGridsOwnGeometry) {
  TiffSpec spec;
  spec.x_min = -120.5;
  spec.y_min = 35.25;
  spec.cell_size = 0.25;
  spec.type = GDT_Int16;
  const std::string grid = m_Root.Sub("geom");
  MakeTiffGrid(grid, spec);
  SetWindow(0, 0, 1, 1, 1.0);  // the window plays no part in a description
  double cell_size = 0, box[4], stats[4];
  int rows = 0, cols = 0, type = 0, classes = -1, record = -1;
  ASSERT_GT(DescribeGridDbl(grid.c_str(), &cell_size, &rows, &cols, box, stats, &type, &classes,
                            &record),
            0);
  EXPECT_EQ(cell_size, 0.25);
  EXPECT_EQ(rows, 4);
  EXPECT_EQ(cols, 5);
  EXPECT_DOUBLE_EQ(box[0], -120.5);
  EXPECT_DOUBLE_EQ(box[1], 35.25);
  // The far edges follow from the size: -120.5 + 5 * 0.25 = -119.25 and 35.25 + 4 * 0.25 = 36.25.
  EXPECT_DOUBLE_EQ(box[2], -119.25);
  EXPECT_DOUBLE_EQ(box[3], 36.25);
  // An Int16 file is described as type 1, the same type as the Int32 grids the library creates.
  EXPECT_EQ(type, 1);
  EXPECT_EQ(classes, 0);
  EXPECT_EQ(record, 0);
  EXPECT_EQ(stats[0], 1);
  EXPECT_EQ(stats[1], 35);
  double bnd[4];
  ASSERT_GT(BndCellRead(grid.c_str(), bnd), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bnd[i], box[i]);
  EXPECT_LT(DescribeGridDbl(m_Root.Sub("none").c_str(), &cell_size, &rows, &cols, box, stats,
                            &type, &classes, &record),
            0);
}

// A described grid's layer and figures are kept for the next description; another program
// replacing the grid's file, or rewriting cells in it, must show at once.
TEST_F(CreateWriteTest, ADescriptionFollowsAGridChangedBehindTheLibrarysBack) {
  struct Case {
    const char* what;
    bool replaced;  // a file of another geometry renamed over it, else one cell rewritten
  };
  for (const Case& c : {Case{"replaced", true}, Case{"rewritten", false}}) {
    SCOPED_TRACE(c.what);
    const std::string grid = m_Root.Sub(std::string("followed_") + c.what);
    MakeTiffGrid(grid, TiffSpec());
    // The first description writes the figures' sidecar; once that has settled, the next one
    // keeps its layer and figures, and the one after uses them.
    EXPECT_EQ(Describe(grid).max, DefaultCell(3, 4));
    ::usleep(150000);
    EXPECT_EQ(Describe(grid).max, DefaultCell(3, 4));
    int rows = 0, cols = 0;
    EXPECT_EQ(Describe(grid, &rows, &cols).max, DefaultCell(3, 4));
    EXPECT_EQ(rows, 4);
    ::usleep(20000);
    TiffSpec other;
    if (c.replaced) {
      other.rows = 6;
      other.cols = 2;
      other.cells.assign(12, 7);
      other.cells[5] = 900;
      MakeTiffGrid(m_Root.Sub("other"), other);
      // The rename swaps in another file under the same name, and a descriptor still open on the
      // old one would go on reading the old cells. The old grid's sidecar is not replaced with it.
      fs::rename(m_Root.Sub("other") + "/grid.tif", grid + "/grid.tif");
    } else {
      // Here the file and its geometry stay the same and only the first cell changes, so comparing
      // sizes or file identity would not be enough.
      GDALDatasetH ds = GDALOpen((grid + "/grid.tif").c_str(), GA_Update);
      ASSERT_NE(ds, nullptr);
      double big = 900;
      ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, 1, 1, &big, 1, 1,
                             GDT_Float64, 0, 0),
                CE_None);
      GDALClose(ds);
    }
    const Stats after = Describe(grid, &rows, &cols);
    EXPECT_EQ(after.max, 900);
    EXPECT_EQ(rows, c.replaced ? 6 : 4);
    EXPECT_EQ(cols, c.replaced ? 2 : 5);
  }
}

TEST_F(CreateWriteTest, CreateRefusesWhatItCannotMake) {
  // NaN compares false with everything, so a plain test for a cell size of zero or less would let
  // it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string existing = m_Root.Sub("existing");
  MakeTiffGrid(existing, TiffSpec());
  std::ofstream(m_Root.Sub("plain")) << "x";
  struct Case {
    const char* what;
    std::string path;
    double cell_size;
    double box[4];
  } cases[] = {
      {"parent folder missing", m_Root.Sub("no/such"), 1.0, {0, 0, 4, 4}},
      {"a grid is already there", existing, 1.0, {0, 0, 4, 4}},
      {"a plain file is there", m_Root.Sub("plain"), 1.0, {0, 0, 4, 4}},
      {"zero cell size", m_Root.Sub("a"), 0.0, {0, 0, 4, 4}},
      {"NaN cell size", m_Root.Sub("b"), nan, {0, 0, 4, 4}},
      {"empty box", m_Root.Sub("c"), 1.0, {0, 0, 0, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_LT(CellLayerCreate(c.path.c_str(), 2, 1, 1, c.cell_size, c.box), 0);
  }
  // A refused creation must not leave a folder behind, which would be in the way of a later
  // attempt at the same path.
  EXPECT_FALSE(fs::exists(m_Root.Sub("a")));
  EXPECT_EQ(ReadAllCells(existing + "/grid.tif")[0], 1);  // untouched
}

}  // namespace
}  // namespace gridio_test
