// corvane push of a GeoTIFF and corvane pull back: the same cells, size, corner and cell size,
// checked with GDAL, for integer and float grids with missing cells, through whole-grid requests
// (solid mode) and through blocks (hollow mode).
#include <cmath>

#include <gdal.h>

#include "client/geotiff_file.h"
#include "tests/e2e/grid_e2e_helpers.h"

namespace vantrel {
namespace e2e {
namespace {

struct Sample {
  const char* name;
  GDALDataType type;
  double nodata;  // the file's own nodata value
};

// Writes a GeoTIFF of `rows` x `cols` cells with a smooth pattern, the nodata value in a few
// cells (and NaN in one for float files), corner (300000, 5000000), 25 m cells.
void WriteSample(const std::string& path, const Sample& sample, int rows, int cols) {
  cli::RegisterGdalOnce();
  GDALDatasetH dataset = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), cols, rows, 1,
                                    sample.type, nullptr);
  ASSERT_NE(dataset, nullptr);
  double gt[6] = {300000, 25, 0, 5000000 + 25.0 * rows, 0, -25};
  GDALSetGeoTransform(dataset, gt);
  GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
  GDALSetRasterNoDataValue(band, sample.nodata);
  std::vector<double> cells(static_cast<std::size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      double v = 100 + 50 * std::sin(r / 17.0) * std::cos(c / 23.0) + (c % 5) * 0.25;
      if (sample.type == GDT_Int16) v = std::floor(v);
      if ((r * 31 + c * 17) % 97 == 0) v = sample.nodata;
      cells[static_cast<std::size_t>(r) * cols + c] = v;
    }
  }
  if (sample.type == GDT_Float32) cells[5] = NAN;
  ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, cols, rows, cells.data(), cols, rows, GDT_Float64,
                         0, 0),
            CE_None);
  GDALClose(dataset);
}

class TransferE2eTest : public GridServerTest, public ::testing::WithParamInterface<Sample> {
 protected:
  // Pushes a sample, pulls it back and compares the two files cell for cell.
  void RoundTrip(int rows, int cols, bool expect_blocks) {
    const Sample& sample = GetParam();
    const std::string in = m_Temp.Sub("in.tif"), out = m_Temp.Sub("out.tif");
    WriteSample(in, sample, rows, cols);
    if (HasFatalFailure()) return;

    auto pushed = Corvane({"--json", "push", in, "moved"});
    ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
    EXPECT_NE(pushed.out.find(expect_blocks ? "\"by_blocks\":true" : "\"by_blocks\":false"),
              std::string::npos)
        << pushed.out;
    auto pulled = Corvane({"pull", "moved", out});
    ASSERT_EQ(pulled.exit_code, 0) << pulled.err;

    cli::RasterCells a, b;
    std::string error;
    ASSERT_TRUE(cli::ReadRaster(in, &a, &error)) << error;
    ASSERT_TRUE(cli::ReadRaster(out, &b, &error)) << error;
    EXPECT_EQ(b.cell_type, a.cell_type);
    EXPECT_EQ(b.rows, rows);
    EXPECT_EQ(b.cols, cols);
    EXPECT_DOUBLE_EQ(b.x_ll, 300000);
    EXPECT_DOUBLE_EQ(b.y_ll, 5000000);
    EXPECT_DOUBLE_EQ(b.cell_size, 25);
    EXPECT_TRUE(a.ints == b.ints);
    EXPECT_TRUE(a.floats == b.floats);
    const std::size_t missing =
        a.cell_type == 1 ? std::count(a.ints.begin(), a.ints.end(), kMissingInt)
                         : std::count(a.floats.begin(), a.floats.end(), kMissingFloat);
    EXPECT_GT(missing, 0u);  // the file's nodata (and NaN) arrived as missing cells
  }
};

TEST_P(TransferE2eTest, PushThenPullGivesTheSameGrid) { RoundTrip(120, 90, false); }

INSTANTIATE_TEST_SUITE_P(Types, TransferE2eTest,
                         ::testing::Values(Sample{"int", GDT_Int16, -1},
                                           Sample{"float", GDT_Float32, -9999}),
                         [](const auto& info) { return std::string(info.param.name); });

// With a 1 MiB ceiling the window is hollow: the same commands move the grid through blocks.
class HollowTransferE2eTest : public TransferE2eTest {
 protected:
  std::map<std::string, std::string> Environment() override {
    return {{"VTR_RAM_CEILING_MB", "1"}};
  }
};

TEST_P(HollowTransferE2eTest, PushThenPullMovesTheGridByBlocks) { RoundTrip(700, 650, true); }

INSTANTIATE_TEST_SUITE_P(Types, HollowTransferE2eTest,
                         ::testing::Values(Sample{"int", GDT_Int16, -1},
                                           Sample{"float", GDT_Float32, -9999}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
}  // namespace vantrel
