// What GDAL and its users expect of a driver, against the real server: a dataset made by Create
// exists once closed, Delete removes a grid, NaN cells are missing cells, a raster without a
// geotransform takes the window's geometry (or is refused at once), and a grid without a valid
// cell has no statistics.
#include <cmath>

#include "tests/gdal_driver/gdal_fixture.h"

namespace vantrel {
namespace gdal_test {
namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class GdalExpectationsTest : public GdalDriverTest {
 protected:
  GDALDriverH Driver() {
    RegisterDrivers();
    return GDALGetDriverByName("CORVANE");
  }

  GDALDatasetH Create(const std::string& grid, int cols, int rows, GDALDataType type) {
    return GDALCreate(Driver(), Name(grid).c_str(), cols, rows, 1, type, nullptr);
  }

  // Sets the window to `spec`'s geometry.
  void SetWindow(const GridSpec& spec) {
    ASSERT_EQ(MakeWindow(spec.rows, spec.cols, spec.x_ll, spec.y_ll, spec.cell_size)->m_ErrorCode,
              ErrNone);
  }
};

struct CreateCase {
  const char* label;
  bool window;  // a window of the raster's rows and columns is in force
  bool transform;
};
const CreateCase kCreates[] = {
    {"no_window_no_geotransform", false, false},
    {"window_no_geotransform", true, false},
    {"window_and_its_geotransform", true, true},
};

class GdalCreateTest : public GdalExpectationsTest,
                       public ::testing::WithParamInterface<CreateCase> {};

TEST_P(GdalCreateTest, CreatedDatasetExistsOnceClosedWithNothingWritten) {
  const CreateCase& c = GetParam();
  const GridSpec spec{2, 30, 40, 7000, 9000, 5};
  if (c.window) SetWindow(spec);
  GDALDatasetH dataset = Create("made", spec.cols, spec.rows, GDT_Float32);
  ASSERT_NE(dataset, nullptr) << CPLGetLastErrorMsg();
  if (c.transform) {
    double gt[6] = {spec.x_ll, spec.cell_size, 0, spec.y_ll + spec.rows * spec.cell_size, 0,
                    -spec.cell_size};
    ASSERT_EQ(GDALSetGeoTransform(dataset, gt), CE_None);
  }
  GDALClose(dataset);

  auto described = Describe("made");
  ASSERT_EQ(described->m_ErrorCode, ErrNone);
  EXPECT_EQ(described->m_GrdCellType, 2);
  EXPECT_EQ(described->m_GrdCountY, spec.rows);
  EXPECT_EQ(described->m_GrdCountX, spec.cols);
  if (c.window) {
    EXPECT_DOUBLE_EQ(described->m_CoordXLL, spec.x_ll);
    EXPECT_DOUBLE_EQ(described->m_CoordYLL, spec.y_ll);
    EXPECT_DOUBLE_EQ(described->m_CellSize, spec.cell_size);
  }
  // It reopens with its size, every cell missing.
  int rows = 0, cols = 0;
  const std::vector<double> cells = ReadRaster(Name("made"), &rows, &cols);
  EXPECT_EQ(rows, spec.rows);
  EXPECT_EQ(cols, spec.cols);
  EXPECT_EQ(FirstDifference(cells, std::vector<double>(spec.rows * spec.cols, kMissingFloat)),
            -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, GdalCreateTest, ::testing::ValuesIn(kCreates),
                         [](const ::testing::TestParamInfo<CreateCase>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(GdalExpectationsTest, CreateWithoutGeotransformTakesTheWindowOrIsRefusedAtOnce) {
  const GridSpec window{1, 20, 25, 300000, 5000000, 25};
  SetWindow(window);

  // Rows and columns of the window: the dataset has the window's geometry, and written cells
  // are kept.
  GDALDatasetH dataset = Create("fits", window.cols, window.rows, GDT_Int32);
  ASSERT_NE(dataset, nullptr) << CPLGetLastErrorMsg();
  double gt[6] = {0};
  ASSERT_EQ(GDALGetGeoTransform(dataset, gt), CE_None);
  EXPECT_DOUBLE_EQ(gt[0], window.x_ll);
  EXPECT_DOUBLE_EQ(gt[1], window.cell_size);
  EXPECT_DOUBLE_EQ(gt[3], window.y_ll + window.rows * window.cell_size);
  EXPECT_DOUBLE_EQ(gt[5], -window.cell_size);
  std::vector<int32_t> cells(window.rows * window.cols);
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<int32_t>(i) - 100;
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Write, 0, 0, window.cols, window.rows,
                         cells.data(), window.cols, window.rows, GDT_Int32, 0, 0),
            CE_None);
  GDALClose(dataset);
  EXPECT_EQ(FirstDifference(ServerBlock("fits", 0, 0, window.rows, window.cols),
                            std::vector<double>(cells.begin(), cells.end())),
            -1);

  // Other rows or columns: Create itself fails and says why; no grid is made.
  struct SizeCase {
    int cols, rows;
  };
  for (const SizeCase& s : {SizeCase{window.cols + 1, window.rows},
                            SizeCase{window.cols, window.rows - 1}}) {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    GDALDatasetH refused = Create("misfit", s.cols, s.rows, GDT_Int32);
    const std::string message = CPLGetLastErrorMsg();
    CPLPopErrorHandler();
    EXPECT_EQ(refused, nullptr);
    if (refused != nullptr) GDALClose(refused);
    EXPECT_TRUE(Contains(message, "does not match the server's access window")) << message;
    EXPECT_EQ(Describe("misfit")->m_ErrorCode, ErrGridCannotFind);
  }
}

TEST_F(GdalExpectationsTest, DeleteRemovesTheGrid) {
  const GridSpec spec{2, 10, 10, 0, 0, 1};
  struct DeleteCase {
    const char* label;
    bool program;  // gdalmanage delete, else the API with the driver
  };
  for (const DeleteCase& d : {DeleteCase{"API", false}, DeleteCase{"gdalmanage", true}}) {
    SCOPED_TRACE(d.label);
    WriteGrid("doomed", spec);
    ASSERT_EQ(Describe("doomed")->m_ErrorCode, ErrNone);
    if (d.program) {
      auto run = Run("gdalmanage", {"delete", Name("doomed")});
      EXPECT_EQ(run.exit_code, 0) << run.err;
    } else {
      EXPECT_EQ(GDALDeleteDataset(Driver(), Name("doomed").c_str()), CE_None)
          << CPLGetLastErrorMsg();
    }
    EXPECT_EQ(Describe("doomed")->m_ErrorCode, ErrGridCannotFind);
  }
  // A grid that is not there is a failure that names it.
  CPLPushErrorHandler(CPLQuietErrorHandler);
  EXPECT_EQ(GDALDeleteDataset(Driver(), Name("never").c_str()), CE_Failure);
  const std::string message = CPLGetLastErrorMsg();
  CPLPopErrorHandler();
  EXPECT_TRUE(Contains(message, "grid 'never'")) << message;
}

TEST_F(GdalExpectationsTest, NanCellsAreStoredAsMissing) {
  const GridSpec spec{2, 12, 17, 1000, 2000, 10};
  // The fixture's missing cells are NaN in the source, and so is its nodata value.
  const std::string in = m_Temp.Sub("nan.tif");
  WriteRaster(in, spec, std::nan(""), GDT_Float32);
  {
    // WriteRaster takes NaN as "the missing value": write NaN cells and nodata by hand.
    RegisterDrivers();
    GDALDatasetH file = GDALOpen(in.c_str(), GA_Update);
    ASSERT_NE(file, nullptr);
    GDALRasterBandH band = GDALGetRasterBand(file, 1);
    std::vector<float> cells(spec.rows * spec.cols);
    for (int r = 0; r < spec.rows; ++r)
      for (int c = 0; c < spec.cols; ++c) {
        const double v = FixtureCell(2, r, c);
        cells[r * spec.cols + c] = v == kMissingFloat ? NAN : static_cast<float>(v);
      }
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, spec.cols, spec.rows, cells.data(), spec.cols,
                           spec.rows, GDT_Float32, 0, 0),
              CE_None);
    GDALSetRasterNoDataValue(band, NAN);
    GDALClose(file);
  }
  std::vector<double> expected;
  for (int r = 0; r < spec.rows; ++r)
    for (int c = 0; c < spec.cols; ++c) expected.push_back(FixtureCell(2, r, c));

  auto run = Run("gdal_translate", {"-q", "-of", "CORVANE", in, Name("pushed")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_FALSE(Contains(run.err, "ERROR")) << run.err;
  EXPECT_EQ(FirstDifference(ServerBlock("pushed", 0, 0, spec.rows, spec.cols), expected), -1);

  // NaN written into a grid opened for update, with no nodata value named, is missing too.
  RegisterDrivers();
  GDALDatasetH dataset = GDALOpen(Name("pushed").c_str(), GA_Update);
  ASSERT_NE(dataset, nullptr) << CPLGetLastErrorMsg();
  const float nan_cells[3] = {NAN, 5.0f, NAN};
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Write, 4, 2, 3, 1,
                         const_cast<float*>(nan_cells), 3, 1, GDT_Float32, 0, 0),
            CE_None);
  GDALClose(dataset);
  expected[2 * spec.cols + 4] = kMissingFloat;
  expected[2 * spec.cols + 5] = 5.0;
  expected[2 * spec.cols + 6] = kMissingFloat;
  EXPECT_EQ(FirstDifference(ServerBlock("pushed", 0, 0, spec.rows, spec.cols), expected), -1);
}

TEST_F(GdalExpectationsTest, GridWithoutValidCellsHasNoStatistics) {
  const GridSpec spec{2, 16, 16, 0, 0, 1};
  SetWindow(spec);
  ASSERT_EQ(CreateGrid("empty", 2), ErrNone);
  ASSERT_EQ(WriteFloatGrid("zeros", std::vector<float>(16 * 16, 0.0f), 16, 16, 0, 0, 1), ErrNone);

  // gdalinfo publishes none for the empty grid, and real ones for a grid of zeros.
  auto empty = Run("gdalinfo", {Name("empty")});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_FALSE(Contains(empty.out, "STATISTICS_")) << empty.out;
  auto stats = Run("gdalinfo", {"-stats", Name("empty")});
  EXPECT_FALSE(Contains(stats.out, "STATISTICS_MINIMUM")) << stats.out;
  auto zeros = Run("gdalinfo", {"-stats", Name("zeros")});
  ASSERT_EQ(zeros.exit_code, 0) << zeros.err;
  EXPECT_TRUE(Contains(zeros.out, "STATISTICS_MAXIMUM=0")) << zeros.out;

  // Through the API, statistics of the empty grid are not given as known.
  RegisterDrivers();
  GDALDatasetH dataset = GDALOpen(Name("empty").c_str(), GA_ReadOnly);
  ASSERT_NE(dataset, nullptr) << CPLGetLastErrorMsg();
  double min = 0, max = 0, mean = 0, std_dev = 0;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  EXPECT_NE(GDALGetRasterStatistics(GDALGetRasterBand(dataset, 1), FALSE, TRUE, &min, &max, &mean,
                                    &std_dev),
            CE_None);
  CPLPopErrorHandler();
  GDALClose(dataset);
}

}  // namespace
}  // namespace gdal_test
}  // namespace vantrel
