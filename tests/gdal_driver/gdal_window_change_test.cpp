// A dataset keeps the geometry it was opened in. On a server in I/O mode 2 another client may
// move the access window while the dataset is open: every later read gives the cells of the
// dataset's own geometry, or fails; every later write lands where the dataset says, or fails.
// Never the other geometry's cells without an error.
#include "tests/gdal_driver/gdal_fixture.h"

namespace vantrel {
namespace gdal_test {
namespace {

// The dataset's grid: 256 x 256 cells of 60 m.
const GridSpec kOpened{2, 256, 256, 500000, 4000000, 60};

struct MoveCase {
  const char* label;
  GridSpec other;  // the grid whose extent another client makes the window
};

const MoveCase kMoves[] = {
    // Another cell size: a block answer's cell size differs from the dataset's.
    {"finer_cells", {2, 300, 200, 502000, 4003000, 30}},
    // The same cell size and shape, moved by 40 cells: only the window's corner tells.
    {"same_cells_moved", {2, 256, 256, 502400, 4002400, 60}},
};

class GdalWindowChangeTest : public GdalDriverTest,
                             public ::testing::WithParamInterface<MoveCase> {
 protected:
  std::map<std::string, std::string> Environment() override { return {{"VTR_IO_MODE", "2"}}; }

  GDALDatasetH OpenGrid(const std::string& grid, bool update) {
    RegisterDrivers();
    const char* options[] = {"BLOCKXSIZE=64", "BLOCKYSIZE=64", nullptr};
    return GDALOpenEx(Name(grid).c_str(),
                      GDAL_OF_RASTER | (update ? GDAL_OF_UPDATE : GDAL_OF_READONLY), nullptr,
                      options, nullptr);
  }

  // Another client sets the window from `grid`.
  void MoveWindowTo(const std::string& grid) {
    auto set = std::make_shared<CVtrPk_AccWndSet>();
    set->m_GridName = grid;
    ASSERT_EQ(Ask(set, AccWndSet)->m_ErrorCode, ErrNone);
  }

  // The fixture cells of the opened grid in rows x cols from (row, col).
  static std::vector<double> Expected(int row, int col, int rows, int cols) {
    std::vector<double> cells;
    for (int r = row; r < row + rows; ++r)
      for (int c = col; c < col + cols; ++c) cells.push_back(FixtureCell(2, r, c));
    return cells;
  }
};

TEST_P(GdalWindowChangeTest, ReadsGiveTheDatasetsCellsOrFail) {
  WriteGrid("opened", kOpened);
  WriteGrid("other", GetParam().other);
  GDALDatasetH dataset = OpenGrid("opened", false);
  ASSERT_NE(dataset, nullptr) << CPLGetLastErrorMsg();
  GDALRasterBandH band = GDALGetRasterBand(dataset, 1);

  struct ReadCase {
    const char* label;
    int row, col, rows, cols;
  };
  // Each read touches blocks not read before, so none comes from GDAL's block cache.
  const ReadCase reads[] = {
      {"one block", 0, 0, 64, 64},
      {"part of a block", 70, 10, 20, 30},
      {"several blocks", 64, 64, 192, 192},
      {"whole raster", 0, 0, 256, 256},
  };
  for (const ReadCase& read : reads) {
    SCOPED_TRACE(read.label);
    // GDAL's cache of the band is dropped, so that every read goes to the server.
    GDALFlushRasterCache(band);
    MoveWindowTo("other");
    std::vector<double> cells(static_cast<std::size_t>(read.rows) * read.cols);
    CPLPushErrorHandler(CPLQuietErrorHandler);
    const CPLErr result = GDALRasterIO(band, GF_Read, read.col, read.row, read.cols, read.rows,
                                       cells.data(), read.cols, read.rows, GDT_Float64, 0, 0);
    const std::string message = CPLGetLastErrorMsg();
    CPLPopErrorHandler();
    EXPECT_EQ(GDALGetRasterXSize(dataset), kOpened.cols);
    EXPECT_EQ(GDALGetRasterYSize(dataset), kOpened.rows);
    if (result == CE_None) {
      EXPECT_EQ(FirstDifference(cells, Expected(read.row, read.col, read.rows, read.cols)), -1);
    } else {
      EXPECT_NE(message.find("window"), std::string::npos) << message;
    }
  }
  GDALClose(dataset);
}

TEST_P(GdalWindowChangeTest, WritesLandWhereTheDatasetSaysOrFail) {
  WriteGrid("opened", kOpened);
  WriteGrid("other", GetParam().other);
  GDALDatasetH dataset = OpenGrid("opened", true);
  ASSERT_NE(dataset, nullptr) << CPLGetLastErrorMsg();
  GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
  MoveWindowTo("other");

  // One whole block at (64, 128), written and sent to the server.
  const int row = 64, col = 128, side = 64;
  std::vector<float> patch(side * side);
  for (int i = 0; i < side * side; ++i) patch[i] = 7000.0f + i;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  const CPLErr written = GDALRasterIO(band, GF_Write, col, row, side, side, patch.data(), side,
                                      side, GDT_Float32, 0, 0);
  GDALFlushCache(dataset);
  const std::string message = CPLGetLastErrorMsg();
  GDALClose(dataset);
  CPLPopErrorHandler();

  // Seen through the dataset's own geometry, the grid holds the patch where it was written and
  // its own cells everywhere else; or, when the write failed, its own cells alone.
  MoveWindowTo("opened");
  std::vector<double> expected = Expected(0, 0, kOpened.rows, kOpened.cols);
  const std::vector<double> stored = ServerBlock("opened", 0, 0, kOpened.rows, kOpened.cols);
  if (stored == expected) {
    EXPECT_FALSE(written == CE_None && message.empty())
        << "the write was reported done, but the grid is unchanged";
    return;
  }
  for (int r = 0; r < side; ++r)
    for (int c = 0; c < side; ++c)
      expected[static_cast<std::size_t>(row + r) * kOpened.cols + col + c] = patch[r * side + c];
  EXPECT_EQ(FirstDifference(stored, expected), -1);
}

INSTANTIATE_TEST_SUITE_P(Moves, GdalWindowChangeTest, ::testing::ValuesIn(kMoves),
                         [](const ::testing::TestParamInfo<MoveCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
}  // namespace gdal_test
}  // namespace vantrel
