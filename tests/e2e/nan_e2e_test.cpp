// NaN cells written into float grids, in solid and in hollow mode: whatever writes them (a
// block write by each transparency, a whole-grid write, one stored as it arrives), they are
// stored as the float missing value, read back as missing in the value each reader asks for,
// and left out of the grid's statistics.
#include <cmath>
#include <limits>

#include <gdal.h>

#include "client/geotiff_file.h"
#include "tests/e2e/grid_e2e_helpers.h"

namespace vantrel {
namespace e2e {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float M = kMissingFloat;  // what a reader asking for the library's value gets
constexpr int kRows = 300;
constexpr int kCols = 400;

struct Mode {
  const char* name;
  const char* ram_ceiling_mb;  // 1: every 300 x 400 window is hollow; 8: solid
  bool hollow;
};
void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

// Every cell of the stored GeoTIFF of grid folder `folder`, read by GDAL as another program
// would, row after row.
std::vector<float> StoredCells(const std::string& folder, int rows, int cols) {
  cli::RegisterGdalOnce();
  GDALDatasetH dataset = GDALOpen((folder + "/grid.tif").c_str(), GA_ReadOnly);
  EXPECT_NE(dataset, nullptr) << folder;
  if (dataset == nullptr) return {};
  std::vector<float> cells(static_cast<std::size_t>(rows) * cols);
  EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Read, 0, 0, cols, rows, cells.data(),
                         cols, rows, GDT_Float32, 0, 0),
            CE_None);
  GDALClose(dataset);
  return cells;
}

// How many of `cells` are NaN.
std::size_t NanCount(const std::vector<float>& cells) {
  std::size_t n = 0;
  for (float v : cells) n += std::isnan(v) ? 1 : 0;
  return n;
}

// Cells for a trace: NaN, M for the missing value, else the number.
std::string Text(const std::vector<float>& cells) {
  std::string text;
  for (float v : cells) {
    text += std::isnan(v) ? "NaN" : v == M ? "M" : std::to_string(v);
    text += " ";
  }
  return text;
}

class NanE2eTest : public GridServerTest, public ::testing::WithParamInterface<Mode> {
 protected:
  std::map<std::string, std::string> Environment() override {
    return {{"VTR_RAM_CEILING_MB", GetParam().ram_ceiling_mb}};
  }
  void SetUp() override {
    GridServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto window = MakeWindow(kRows, kCols);
    ASSERT_EQ(window->m_ErrorCode, ErrNone);
    ASSERT_EQ(window->m_BlockOnly, GetParam().hollow);
  }

  // Writes `cells` into row 0 of `name` from column 0.
  ErrorCode WriteRow(const std::string& name, const std::vector<float>& cells, int transparency,
                     float block_missing) {
    auto block = Block(name, 0, 0, 1, static_cast<int>(cells.size()), 2);
    block->m_Transparency = transparency;
    block->m_MissingFLT = block_missing;
    block->m_BlkDataFLT.assign(cells.begin(), cells.end());
    return Ask(block, BlockWrite)->m_ErrorCode;
  }

  // Row 0 of `name` from column 0, `count` float cells, missing ones as `missing`.
  std::vector<float> ReadRow(const std::string& name, std::size_t count, float missing = M) {
    auto block = Block(name, 0, 0, 1, static_cast<int>(count), 2);
    block->m_MissingFLT = missing;
    auto read = Ask(block, BlockLoad);
    EXPECT_EQ(read->m_ErrorCode, ErrNone);
    return std::vector<float>(read->m_BlkDataFLT.begin(), read->m_BlkDataFLT.end());
  }
};

TEST_P(NanE2eTest, ANanInABlockWriteIsAMissingCellOfTheBlock) {
  // The stored row before each write: 5 everywhere; then a block of these cells.
  const std::vector<float> written = {kNaN, 1.5f, -kNaN, M, 2.5f, -9999.0f};
  struct Case {
    const char* what;
    int transparency;
    float block_missing;
    std::vector<float> stored;
  };
  const Case cases[] = {
      {"replace", 0, M, {M, 1.5f, M, M, 2.5f, -9999.0f}},
      {"replace, the block's missing value another number", 0, -9999.0f,
       {M, 1.5f, M, M, 2.5f, M}},
      {"replace, the block's missing value NaN", 0, kNaN, {M, 1.5f, M, M, 2.5f, -9999.0f}},
      {"transparent", 1, M, {5, 1.5f, 5, 5, 2.5f, -9999.0f}},
      {"transparent, the block's missing value NaN", 1, kNaN, {5, 1.5f, 5, M, 2.5f, -9999.0f}},
      {"add", 2, M, {5, 6.5f, 5, 5, 7.5f, -9994.0f}},
      {"add, the block's missing value NaN", 2, kNaN, {5, 6.5f, 5, 5, 7.5f, -9994.0f}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string grid = "g" + std::to_string(n++);
    ASSERT_EQ(CreateGrid(grid, 2), ErrNone);
    ASSERT_EQ(WriteRow(grid, std::vector<float>(written.size(), 5.0f), 0, M), ErrNone);
    ASSERT_EQ(WriteRow(grid, written, c.transparency, c.block_missing), ErrNone);
    const std::vector<float> got = ReadRow(grid, written.size());
    EXPECT_EQ(NanCount(got), 0u) << Text(got);
    EXPECT_EQ(Text(got), Text(c.stored));
    // Asked for another missing value, the missing cells come in that one: they are missing,
    // not cells that happen to hold a value.
    std::vector<float> as_minus_one = c.stored;
    for (float& v : as_minus_one) v = v == M ? -1.0f : v;
    EXPECT_EQ(Text(ReadRow(grid, written.size(), -1.0f)), Text(as_minus_one));
    const std::vector<float> file = StoredCells(Abs(grid), kRows, kCols);
    ASSERT_EQ(file.size(), static_cast<std::size_t>(kRows) * kCols);
    EXPECT_EQ(NanCount(file), 0u);
    EXPECT_EQ(Text(std::vector<float>(file.begin(), file.begin() + written.size())),
              Text(c.stored));
  }
}

TEST_P(NanE2eTest, IntegerCellsWrittenIntoAFloatGridUnderANanMissingValueAreMissing) {
  // The block's missing integer, converted into the float grid, is missing however the block
  // spells its float missing value.
  ASSERT_EQ(CreateGrid("g", 2), ErrNone);
  ASSERT_EQ(WriteRow("g", {5, 5, 5}, 0, M), ErrNone);
  auto block = Block("g", 0, 0, 1, 3, 1);
  block->m_MissingFLT = kNaN;
  block->m_BlkDataINT = {kMissingInt, 3, 4};
  ASSERT_EQ(Ask(block, BlockWrite)->m_ErrorCode, ErrNone);
  EXPECT_EQ(Text(ReadRow("g", 3)), Text({M, 3, 4}));
}

TEST_P(NanE2eTest, StatisticsLeaveNanOut) {
  ASSERT_EQ(CreateGrid("g", 2), ErrNone);
  ASSERT_EQ(WriteRow("g", {kNaN, 1, kNaN, 3, kNaN}, 0, M), ErrNone);
  auto described = Describe("g");
  ASSERT_EQ(described->m_ErrorCode, ErrNone);
  EXPECT_EQ(described->m_StatMin, 1);
  EXPECT_EQ(described->m_StatMax, 3);
  EXPECT_EQ(described->m_StatMean, 2);
  EXPECT_EQ(described->m_StatStdDev, 1);
}

TEST_P(NanE2eTest, ANanInAWholeGridWriteIsStoredMissing) {
  if (GetParam().hollow) GTEST_SKIP() << "whole-grid writes are refused in block-only mode";
  std::vector<float> cells(static_cast<std::size_t>(kRows) * kCols, 7.0f);
  cells[0] = kNaN;
  cells[2] = -kNaN;
  cells[cells.size() - 1] = kNaN;
  cells[3] = -9999.0f;
  for (float writer_missing : {M, -9999.0f, kNaN}) {
    SCOPED_TRACE(writer_missing);
    auto write = GridOp("g", kRows, kCols, 1000, 2000, 10, 2);
    write->m_MissingFLT = writer_missing;
    write->m_GrdDataFLT.assign(cells.begin(), cells.end());
    ASSERT_EQ(Ask(write, GridWrite)->m_ErrorCode, ErrNone);
    const float fourth = writer_missing == -9999.0f ? M : -9999.0f;
    auto load = Load("g");
    ASSERT_EQ(load->m_GrdDataFLT.size(), cells.size());
    EXPECT_EQ(NanCount(std::vector<float>(load->m_GrdDataFLT.begin(), load->m_GrdDataFLT.end())),
              0u);
    EXPECT_EQ(Text(std::vector<float>(load->m_GrdDataFLT.begin(), load->m_GrdDataFLT.begin() + 5)),
              Text({M, 7, M, fourth, 7}));
    EXPECT_EQ(load->m_GrdDataFLT.back(), M);
    const std::vector<float> file = StoredCells(Abs("g"), kRows, kCols);
    EXPECT_EQ(NanCount(file), 0u);
    EXPECT_EQ(Text(std::vector<float>(file.begin(), file.begin() + 5)),
              Text({M, 7, M, fourth, 7}));
    auto described = Describe("g");
    EXPECT_EQ(described->m_StatMin, fourth == M ? 7 : -9999);
    EXPECT_EQ(described->m_StatMax, 7);
  }
}

TEST_P(NanE2eTest, NanCellsOfAGridWrittenByAnotherProgramReadAsMissing) {
  // A float GeoTIFF with NaN cells, made as another program would, with and without a nodata
  // value of its own.
  cli::RegisterGdalOnce();
  for (const bool with_nodata : {true, false}) {
    SCOPED_TRACE(with_nodata ? "nodata -9999" : "no nodata");
    const std::string name = with_nodata ? "other" : "bare";
    boost::filesystem::create_directories(m_Root + "/" + name);
    GDALDatasetH dataset =
        GDALCreate(GDALGetDriverByName("GTiff"), (m_Root + "/" + name + "/grid.tif").c_str(),
                   kCols, kRows, 1, GDT_Float32, nullptr);
    ASSERT_NE(dataset, nullptr);
    double gt[6] = {1000, 10, 0, 2000 + 10.0 * kRows, 0, -10};
    GDALSetGeoTransform(dataset, gt);
    GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
    if (with_nodata) GDALSetRasterNoDataValue(band, -9999);
    std::vector<float> cells(static_cast<std::size_t>(kRows) * kCols, 4.0f);
    cells[1] = kNaN;
    cells[3] = -9999;
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, kCols, kRows, cells.data(), kCols, kRows,
                           GDT_Float32, 0, 0),
              CE_None);
    GDALClose(dataset);
    const float fourth = with_nodata ? -1.0f : -9999.0f;
    EXPECT_EQ(Text(ReadRow(name, 5, -1.0f)), Text({4, -1, 4, fourth, 4}));
    EXPECT_EQ(Text(ReadRow(name, 5)), Text({4, M, 4, fourth == -1.0f ? M : fourth, 4}));
    if (!GetParam().hollow) {
      auto load = Load(name, kMissingInt, -1.0f);
      ASSERT_EQ(load->m_GrdDataFLT.size(), cells.size());
      EXPECT_EQ(Text(std::vector<float>(load->m_GrdDataFLT.begin(),
                                        load->m_GrdDataFLT.begin() + 5)),
                Text({4, -1, 4, fourth, 4}));
    }
    auto described = Describe(name);
    EXPECT_EQ(described->m_StatMin, with_nodata ? 4 : -9999);
    EXPECT_EQ(described->m_StatMax, 4);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, NanE2eTest,
                         ::testing::Values(Mode{"solid", "8", false}, Mode{"hollow", "1", true}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return std::string(info.param.name);
                         });

// A whole-grid write large enough that the server stores its first bands while the rest of
// the upload is still arriving: NaN cells in the early bands and in the last are missing too.
class NanArrivalE2eTest : public GridServerTest {};

TEST_F(NanArrivalE2eTest, NanCellsOfAnUploadStoredAsItArrivesAreMissing) {
  constexpr int rows = 4096, cols = 1024;  // 16 MiB of cells: several bands of about 4 MiB
  auto window = MakeWindow(rows, cols);
  ASSERT_EQ(window->m_ErrorCode, ErrNone);
  ASSERT_FALSE(window->m_BlockOnly);
  ASSERT_EQ(CreateGrid("big", 2), ErrNone);
  std::vector<float> cells(static_cast<std::size_t>(rows) * cols, 1.0f);
  const std::size_t nans[] = {0, 5, static_cast<std::size_t>(cols) * 300 + 7,
                              static_cast<std::size_t>(cols) * 2100, cells.size() - 1};
  for (std::size_t i : nans) cells[i] = kNaN;
  auto write = GridOp("big", rows, cols, 1000, 2000, 10, 2);
  write->m_GrdDataFLT.assign(cells.begin(), cells.end());
  ASSERT_EQ(Ask(write, GridWrite)->m_ErrorCode, ErrNone);
  const std::vector<float> file = StoredCells(Abs("big"), rows, cols);
  ASSERT_EQ(file.size(), cells.size());
  EXPECT_EQ(NanCount(file), 0u);
  for (std::size_t i : nans) EXPECT_EQ(file[i], M) << i;
  EXPECT_EQ(file[1], 1.0f);
  auto read = Ask(Block("big", 0, 0, 1, 8, 2), BlockLoad);
  EXPECT_EQ(Text(std::vector<float>(read->m_BlkDataFLT.begin(), read->m_BlkDataFLT.end())),
            Text({M, 1, 1, 1, 1, M, 1, 1}));
  auto described = Describe("big");
  EXPECT_EQ(described->m_StatMin, 1);
  EXPECT_EQ(described->m_StatMax, 1);
}

}  // namespace
}  // namespace e2e
}  // namespace vantrel
