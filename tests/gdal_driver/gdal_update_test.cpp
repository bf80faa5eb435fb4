// The plugin loaded in this process: a grid opened for update takes cells written through GDAL
// into the server with BlockWrite (across the driver's block edges), its statistics follow, and
// gdalwarp makes a new grid through Create.
#include "tests/gdal_driver/gdal_fixture.h"

namespace vantrel {
namespace gdal_test {
namespace {

class GdalUpdateTest : public GdalDriverTest {
 protected:
  GDALDatasetH OpenForUpdate(const std::string& grid) {
    RegisterDrivers();
    const char* options[] = {"BLOCKXSIZE=8", "BLOCKYSIZE=8", nullptr};
    return GDALOpenEx(Name(grid).c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE, nullptr, options,
                      nullptr);
  }
};

TEST_F(GdalUpdateTest, WrittenCellsReachTheServerAndTheStatisticsFollow) {
  const GridSpec spec{2, 37, 53, 1000, 2000, 10};
  WriteGrid("g", spec);
  GDALDatasetH dataset = OpenForUpdate("g");
  ASSERT_NE(dataset, nullptr) << CPLGetLastErrorMsg();
  const std::vector<double> before = ServerBlock("g", 0, 0, spec.rows, spec.cols);

  // A patch of 5 x 7 cells from row 5, column 6: it covers parts of four 8 x 8 blocks, and one
  // of its cells is the band's nodata value.
  const int row = 5, col = 6, rows = 5, cols = 7;
  std::vector<float> patch(rows * cols);
  for (int i = 0; i < rows * cols; ++i) patch[i] = 5000.0f + i;
  patch[3] = kMissingFloat;
  GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
  ASSERT_EQ(GDALRasterIO(band, GF_Write, col, row, cols, rows, patch.data(), cols, rows,
                         GDT_Float32, 0, 0),
            CE_None);
  // The statistics flush the cache first and are the server's for the changed grid.
  double min = 0, max = 0, mean = 0, std_dev = 0;
  ASSERT_EQ(GDALGetRasterStatistics(band, FALSE, TRUE, &min, &max, &mean, &std_dev), CE_None);
  auto described = Describe("g");
  EXPECT_EQ(max, 5000.0 + rows * cols - 1);
  EXPECT_EQ(max, described->m_StatMax);
  EXPECT_EQ(mean, described->m_StatMean);
  GDALClose(dataset);

  std::vector<double> expected = before;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      expected[static_cast<std::size_t>(row + r) * spec.cols + col + c] = patch[r * cols + c];
  EXPECT_EQ(FirstDifference(ServerBlock("g", 0, 0, spec.rows, spec.cols), expected), -1);

  // Read back through the driver, the cells are the same.
  int got_rows = 0, got_cols = 0;
  EXPECT_EQ(FirstDifference(ReadRaster(Name("g"), &got_rows, &got_cols), expected), -1);
}

TEST_F(GdalUpdateTest, WindowReadsGiveTheServersCellsInAnyBufferLayout) {
  // More than 1 Mi cells, so that the whole raster is read in several parts at once.
  const GridSpec spec{2, 1100, 1300, 1000, 2000, 10};
  WriteGrid("g", spec);
  GDALDatasetH dataset = OpenForUpdate("g");  // blocks of 8 x 8: every window spans many
  ASSERT_NE(dataset, nullptr) << CPLGetLastErrorMsg();
  GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
  // Cells written through the cache but not yet sent are seen by the reads after them.
  const float written[2] = {4321.5f, -17.25f};
  ASSERT_EQ(GDALRasterIO(band, GF_Write, 3, 2, 2, 1, const_cast<float*>(written), 2, 1,
                         GDT_Float32, 0, 0),
            CE_None);
  std::vector<double> server = ServerBlock("g", 0, 0, spec.rows, spec.cols);
  server[2 * spec.cols + 3] = written[0];
  server[2 * spec.cols + 4] = written[1];

  // The same cells in memory, read the same way, give what each read must.
  GDALDatasetH memory = GDALCreate(GDALGetDriverByName("MEM"), "", spec.cols, spec.rows, 1,
                                   GDT_Float64, nullptr);
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(memory, 1), GF_Write, 0, 0, spec.cols, spec.rows,
                         server.data(), spec.cols, spec.rows, GDT_Float64, 0, 0),
            CE_None);

  struct ReadCase {
    const char* label;
    int row, col, rows, cols;
    int buffer_rows, buffer_cols;  // other than rows x cols: read at another resolution
    GDALDataType type;
    int pixel_space;  // bytes from one cell to the next in the buffer (0: packed)
  };
  const ReadCase reads[] = {
      {"whole raster, own type", 0, 0, spec.rows, spec.cols, spec.rows, spec.cols, GDT_Float32,
       0},
      {"window at the corner, doubles", 0, 0, 30, 21, 30, 21, GDT_Float64, 0},
      {"window at the east edge, spaced", 13, 1250, 77, 50, 77, 50, GDT_Float32, 12},
      {"one row across blocks", 5, 2, 1, 900, 1, 900, GDT_Float64, 0},
      {"whole raster at a fifth of the resolution", 0, 0, spec.rows, spec.cols, 220, 260,
       GDT_Float64, 0},
      {"window across the edges, magnified", 1090, 1290, 10, 10, 25, 30, GDT_Float32, 0},
  };
  for (const ReadCase& read : reads) {
    SCOPED_TRACE(read.label);
    const int size = GDALGetDataTypeSizeBytes(read.type);
    const int pixel = read.pixel_space == 0 ? size : read.pixel_space;
    const std::size_t count = static_cast<std::size_t>(read.buffer_rows) * read.buffer_cols;
    std::vector<unsigned char> buffer(count * pixel);
    ASSERT_EQ(GDALRasterIOEx(band, GF_Read, read.col, read.row, read.cols, read.rows,
                             buffer.data(), read.buffer_cols, read.buffer_rows, read.type, pixel,
                             static_cast<GSpacing>(pixel) * read.buffer_cols, nullptr),
              CE_None)
        << CPLGetLastErrorMsg();
    std::vector<double> expected(count);
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(memory, 1), GF_Read, read.col, read.row, read.cols,
                           read.rows, expected.data(), read.buffer_cols, read.buffer_rows,
                           GDT_Float64, 0, 0),
              CE_None);
    std::vector<double> got(count);
    for (std::size_t i = 0; i < count; ++i) {
      GDALCopyWords(buffer.data() + i * pixel, read.type, 0, &got[i], GDT_Float64, 0, 1);
      // Float32 buffers hold the cells as the server does; the doubles in memory compare alike.
      if (read.type == GDT_Float32) expected[i] = static_cast<float>(expected[i]);
    }
    EXPECT_EQ(FirstDifference(got, expected), -1);
  }
  GDALClose(memory);
  GDALClose(dataset);
}

// NaN written through the driver is a missing cell: stored as the missing value, masked as the
// band's nodata on reading, and left out of the statistics; through GDAL's own API and through
// rasterio's r+ mode alike.
TEST_F(GdalUpdateTest, NanWrittenThroughTheDriverIsMissing) {
  const GridSpec spec{2, 20, 20, 1000, 2000, 10};
  WriteGrid("g", spec);
  GDALDatasetH dataset = OpenForUpdate("g");
  ASSERT_NE(dataset, nullptr) << CPLGetLastErrorMsg();
  const std::vector<double> before = ServerBlock("g", 0, 0, spec.rows, spec.cols);
  // One row of 12 cells from row 3, column 2 (across an 8 x 8 block edge), every other one NaN.
  std::vector<float> row(12);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = i % 2 == 0 ? NAN : 9000.0f + i;
  GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
  ASSERT_EQ(GDALRasterIO(band, GF_Write, 2, 3, 12, 1, row.data(), 12, 1, GDT_Float32, 0, 0),
            CE_None);
  double min = 0, max = 0, mean = 0, std_dev = 0;
  ASSERT_EQ(GDALGetRasterStatistics(band, FALSE, TRUE, &min, &max, &mean, &std_dev), CE_None);
  EXPECT_FALSE(std::isnan(mean));
  EXPECT_EQ(max, 9011.0);
  std::vector<float> back(12);
  std::vector<unsigned char> valid(12);
  ASSERT_EQ(GDALRasterIO(band, GF_Read, 2, 3, 12, 1, back.data(), 12, 1, GDT_Float32, 0, 0),
            CE_None);
  ASSERT_EQ(GDALRasterIO(GDALGetMaskBand(band), GF_Read, 2, 3, 12, 1, valid.data(), 12, 1,
                         GDT_Byte, 0, 0),
            CE_None);
  GDALClose(dataset);
  std::vector<double> expected = before;
  for (std::size_t i = 0; i < row.size(); ++i) {
    SCOPED_TRACE(i);
    const bool nan = i % 2 == 0;
    expected[3 * spec.cols + 2 + i] = nan ? kMissingFloat : row[i];
    EXPECT_EQ(back[i], nan ? kMissingFloat : row[i]);
    EXPECT_EQ(valid[i], nan ? 0 : 255);
  }
  EXPECT_EQ(FirstDifference(ServerBlock("g", 0, 0, spec.rows, spec.cols), expected), -1);
  auto described = Describe("g");
  EXPECT_EQ(described->m_StatMax, 9011.0);
  EXPECT_FALSE(std::isnan(described->m_StatMean));

  // rasterio, as an analyst's script writes.
  auto probe = Run("python3", {"-c", "import rasterio"});
  if (probe.exit_code != 0) {
    GTEST_SKIP() << "rasterio is not installed for /usr/bin/python3: " << probe.err;
  }
  auto run = Run("python3", {std::string(CORVANE_GDAL_TEST_SCRIPTS) + "/write_nan_with_rasterio.py",
                             Name("g"), "10", "4"},
                 {{"PYTHONDONTWRITEBYTECODE", "1"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "3\n0\n");  // three masked cells, and no NaN left to read
  const std::vector<double> written = ServerBlock("g", 10, 4, 2, 3);
  EXPECT_EQ(FirstDifference(written, {kMissingFloat, 1.5, kMissingFloat, 2.5, kMissingFloat, 3.5}),
            -1);
}

// gdal_calc's output made on the server through the driver: the cells its expression turns
// into NaN are missing there.
TEST_F(GdalUpdateTest, NanCellsOfGdalCalcOutputAreMissing) {
  const GridSpec spec{2, 16, 24, 1000, 2000, 10};
  const std::string in = m_Temp.Sub("in.tif");
  WriteRaster(in, spec, -9999);
  auto run = Run("gdal_calc.py", {"--quiet", "-A", in, "--format", "CORVANE",
                                  "--outfile", Name("calc"), "--calc", "where(A > 120, nan, A)"});
  ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
  const std::vector<double> cells = ServerBlock("calc", 0, 0, spec.rows, spec.cols);
  ASSERT_EQ(cells.size(), static_cast<std::size_t>(spec.rows) * spec.cols);
  int nan = 0, above = 0;
  for (int r = 0; r < spec.rows; ++r) {
    for (int c = 0; c < spec.cols; ++c) {
      const double v = cells[static_cast<std::size_t>(r) * spec.cols + c];
      const double source = FixtureCell(2, r, c);
      nan += std::isnan(v) ? 1 : 0;
      if (source > 120) {
        ++above;
        EXPECT_EQ(v, kMissingFloat) << r << ", " << c;
      }
    }
  }
  EXPECT_GT(above, 0);
  EXPECT_EQ(nan, 0);
  EXPECT_LE(Describe("calc")->m_StatMax, 120);
}

TEST_F(GdalUpdateTest, ReadOnlyGridsRefuseWrites) {
  WriteGrid("g", {1, 10, 10, 0, 0, 1});
  RegisterDrivers();
  GDALDatasetH dataset = GDALOpen(Name("g").c_str(), GA_ReadOnly);
  ASSERT_NE(dataset, nullptr) << CPLGetLastErrorMsg();
  int32_t cell = 7;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  const CPLErr written =
      GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Write, 0, 0, 1, 1, &cell, 1, 1, GDT_Int32, 0, 0);
  GDALClose(dataset);
  CPLPopErrorHandler();
  EXPECT_NE(written, CE_None);
  EXPECT_NE(ServerBlock("g", 0, 0, 1, 1).at(0), 7);
}

TEST_F(GdalUpdateTest, WarpMakesANewGridThroughCreate) {
  const GridSpec spec{2, 24, 31, 300000, 5000000, 25};
  const std::string in = m_Temp.Sub("in.tif");
  WriteRaster(in, spec, -9999);
  // gdalwarp fills cells it has no source for with 0 unless a nodata value is named for them.
  auto run = Run("gdalwarp", {"-q", "-of", "CORVANE", "-dstnodata", "-9999", "-co",
                              "BLOCKXSIZE=10", "-co", "BLOCKYSIZE=10", in, Name("warped")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<double> expected;
  for (int r = 0; r < spec.rows; ++r)
    for (int c = 0; c < spec.cols; ++c) expected.push_back(FixtureCell(2, r, c));
  EXPECT_EQ(FirstDifference(ServerBlock("warped", 0, 0, spec.rows, spec.cols), expected), -1);
}

}  // namespace
}  // namespace gdal_test
}  // namespace vantrel
