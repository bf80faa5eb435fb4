// Whole-grid and block loads and writes and the access window against the real server, in
// solid mode and in hollow (block-only) mode.
#include <gdal.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "tests/e2e/grid_e2e_helpers.h"

namespace vantrel {
namespace e2e {
namespace {

// Adds nothing to the base fixture, so these tests run with the server's default settings and the
// suite carries a name of its own.
class DataE2eTest : public GridServerTest {};

TEST_F(DataE2eTest, CellRequestsBeforeAWindowAnswerNoAccessWindow) {
  // Both write requests carry as many cells as their extents announce, 2 x 2 = 4 floats for the
  // grid and 1 for the block, so the absent window is what remains to be answered.
  auto write = GridOp("g", 2, 2, 0, 0, 1, 2);
  write->m_GrdDataFLT.assign(4, 1.0f);
  auto block_write = Block("g", 0, 0, 1, 1, 2);
  block_write->m_BlkDataFLT = {1.0f};
  // The five requests go out while this array is initialised, from top to bottom, and no window is
  // made before or between them.
  const std::pair<const char*, ErrorCode> results[] = {
      {"GridLoad", Load("g")->m_ErrorCode},
      {"GridWrite", Ask(write, GridWrite)->m_ErrorCode},
      {"BlockLoad", Ask(Block("g", 0, 0, 1, 1), BlockLoad)->m_ErrorCode},
      {"BlockWrite", Ask(block_write, BlockWrite)->m_ErrorCode},
      {"AccWndGet", Ask(std::make_shared<CVtrPk_AccWndGet>(), AccWndGet)->m_ErrorCode},
  };
  // EXPECT rather than ASSERT lets the loop go on, so one wrong answer does not hide the others.
  for (const auto& [name, code] : results) EXPECT_EQ(code, ErrGridNoAccessWindow) << name;
}

TEST_F(DataE2eTest, WholeGridsAndBlocksRoundTripInSolidMode) {
  auto window = MakeWindow(3, 4);
  ASSERT_EQ(window->m_ErrorCode, ErrNone);
  EXPECT_FALSE(window->m_BlockOnly);
  ASSERT_EQ(WriteFloatGrid("f", Ramp(3, 4), 3, 4), ErrNone);
  ASSERT_EQ(WriteIntGrid("i", {1, 2, kMissingInt, 4, 5, 6, 7, 8, 9, 10, 11, kMissingInt}, 3, 4),
            ErrNone);

  // Ramp(3, 4) marks the cells at index 3 and 10 as missing. They were stored as kMissingFloat,
  // but this load asks for -9999 in their place, which is why the expected cells are translated
  // below before the comparison.
  auto f = Load("f", 0, -9999.0f);
  ASSERT_EQ(f->m_ErrorCode, ErrNone);
  EXPECT_EQ(f->m_GridName, Abs("f"));
  std::vector<float> expected = Ramp(3, 4);
  for (float& cell : expected) cell = cell == kMissingFloat ? -9999.0f : cell;
  EXPECT_EQ(std::vector<float>(f->m_GrdDataFLT.begin(), f->m_GrdDataFLT.end()), expected);
  // The two missing integers, at index 2 and 11, come back as the 0 asked for here.
  auto i = Load("i", 0);
  ASSERT_EQ(i->m_ErrorCode, ErrNone);
  EXPECT_EQ(std::vector<int32_t>(i->m_GrdDataINT.begin(), i->m_GrdDataINT.end()),
            (std::vector<int32_t>{1, 2, 0, 4, 5, 6, 7, 8, 9, 10, 11, 0}));

  // The block starts at row 1, column 2 and spans columns 2 to 4, while the window ends at column
  // 3. The cells 72 and 82 are therefore dropped without an error, and the four others are stored.
  auto write = Block("f", 1, 2, 2, 3, 2);  // one column falls outside the window
  write->m_BlkDataFLT = {70, 71, 72, 80, 81, 82};
  write = Ask(write, BlockWrite);
  EXPECT_EQ(write->m_ErrorCode, ErrNone);
  // The answer to a write brings no cells back.
  EXPECT_TRUE(write->m_BlkDataFLT.empty());
  // No cell type is given here, and the answer reports the stored one, 2 for float.
  auto read = Ask(Block("f", 1, 2, 2, 2), BlockLoad);
  ASSERT_EQ(read->m_ErrorCode, ErrNone);
  EXPECT_EQ(read->m_GrdCellType, 2);
  EXPECT_EQ(std::vector<float>(read->m_BlkDataFLT.begin(), read->m_BlkDataFLT.end()),
            (std::vector<float>{70, 71, 80, 81}));
  auto as_int = Ask(Block("i", 0, 0, 1, 2, 1), BlockLoad);
  EXPECT_EQ(std::vector<int32_t>(as_int->m_BlkDataINT.begin(), as_int->m_BlkDataINT.end()),
            (std::vector<int32_t>{1, 2}));
}

// A whole grid of many tiles, edge tiles holding cells beyond it, with the client's own missing
// value: GridLoad gives it back (missing cells in the value it asks for), GDAL reads the file
// with those cells as its nodata, and a block written into it afterwards changes it in place.
TEST_F(DataE2eTest, AWholeGridOfManyTilesRoundTripsWithTheClientsMissingValue) {
  // 600 x 700 gives 420000 cells.
  constexpr int kRows = 600, kCols = 700;
  ASSERT_EQ(MakeWindow(kRows, kCols)->m_ErrorCode, ErrNone);
  GDALAllRegister();
  for (const int type : {1, 2}) {
    SCOPED_TRACE(type);
    const std::string name = type == 1 ? "gi" : "gf";
    ASSERT_EQ(CreateGrid(name, type), ErrNone);
    auto write = GridOp(name, kRows, kCols, 1000, 2000, 10, type);
    // These values differ from the library's own missing values that GridOp sets, so the server
    // has to translate them when it stores the grid.
    write->m_MissingINT = -5;
    write->m_MissingFLT = -5.5f;
    std::vector<double> sent;
    for (int k = 0; k < kRows * kCols; ++k) {
      // The last cell, k = 419999, is no multiple of 997 and is made missing explicitly, because
      // the block write below has to replace a missing cell in that corner. Cell 0 is missing
      // through the first condition.
      const bool missing = k % 997 == 0 || k == kRows * kCols - 1;
      // Valid values run from 0 to 10006, so a negative number marks a missing cell in `sent`, and
      // each value is exact as a float. For example, k = 10008 gives 1.
      const double v = missing ? (type == 1 ? -5.0 : -5.5) : k % 10007;
      sent.push_back(v);
      if (type == 1) write->m_GrdDataINT.push_back(static_cast<int32_t>(v));
      else write->m_GrdDataFLT.push_back(static_cast<float>(v));
    }
    ASSERT_EQ(Ask(write, GridWrite)->m_ErrorCode, ErrNone);
    const auto back = Load(name, 0, 0.0f);
    ASSERT_EQ(back->m_ErrorCode, ErrNone);
    const std::string file = Abs(name) + "/grid.tif";
    // Opened behind the server's back to see what is really in the file. A load alone cannot tell
    // a missing cell, returned as 0, from a valid 0 such as the one at k = 10007.
    GDALDatasetH dataset = GDALOpen(file.c_str(), GA_ReadOnly);
    ASSERT_NE(dataset, nullptr);
    std::vector<double> stored(static_cast<std::size_t>(kRows) * kCols);
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Read, 0, 0, kCols, kRows,
                           stored.data(), kCols, kRows, GDT_Float64, 0, 0),
              CE_None);
    GDALClose(dataset);
    // The cast makes the whole expression a double. With a plain float as the other operand,
    // kMissingInt would be converted to float and become -2147483648, which no longer equals the
    // stored -2147483647.
    const double library_missing = type == 1 ? kMissingInt : static_cast<double>(kMissingFloat);
    for (std::size_t k = 0; k < sent.size(); ++k) {
      const bool missing = sent[k] < 0;
      // The two operands meet as float here, which is harmless only because the cell values stay
      // far below 2^24.
      const double loaded = type == 1 ? back->m_GrdDataINT[k] : back->m_GrdDataFLT[k];
      ASSERT_EQ(loaded, missing ? 0.0 : sent[k]) << k;
      ASSERT_EQ(stored[k], missing ? library_missing : sent[k]) << k;
    }
    // Rows 590 to 599 and columns 690 to 699 are the last 10 x 10 cells of the grid. Both cell
    // vectors are filled, so the same lines serve either type.
    auto block = Block(name, 590, 690, 10, 10, type);
    block->m_BlkDataINT.assign(100, 7);
    block->m_BlkDataFLT.assign(100, 7.0f);
    ASSERT_EQ(Ask(block, BlockWrite)->m_ErrorCode, ErrNone);
    const auto after = Load(name, 0, 0.0f);
    ASSERT_EQ(after->m_ErrorCode, ErrNone);
    const std::size_t corner = static_cast<std::size_t>(kRows) * kCols - 1;
    EXPECT_EQ(type == 1 ? after->m_GrdDataINT[corner] : after->m_GrdDataFLT[corner], 7);
    // Cell 0 lies outside the block and was sent as missing, so it must still load as 0.
    EXPECT_EQ(type == 1 ? after->m_GrdDataINT[0] : after->m_GrdDataFLT[0], 0);
  }
}

TEST_F(DataE2eTest, TheFirstWindowStaysInForce) {
  ASSERT_EQ(MakeWindow(3, 4)->m_ErrorCode, ErrNone);
  // The grid exists before AccWndSet names it, so the refusal below comes from the window in force
  // and not from an unknown grid.
  ASSERT_EQ(WriteFloatGrid("f", Ramp(3, 4), 3, 4), ErrNone);
  // A second AccWndMake succeeds but changes nothing: the 50 x 60 cells of size 1 are ignored and
  // the answer describes the first window. AccWndSet, further down, reports the same window
  // together with an error.
  auto again = MakeWindow(50, 60, 0, 0, 1);
  EXPECT_EQ(again->m_ErrorCode, ErrNone);
  EXPECT_EQ(again->m_GrdCountY, 3);
  EXPECT_EQ(again->m_GrdCountX, 4);
  EXPECT_DOUBLE_EQ(again->m_CellSize, 10);
  auto set = std::make_shared<CVtrPk_AccWndSet>();
  set->m_GridName = "f";
  set = Ask(set, AccWndSet);
  EXPECT_EQ(set->m_ErrorCode, ErrGridAccessWindowExists);
  EXPECT_EQ(set->m_GridName, Abs("f"));
  EXPECT_EQ(set->m_GrdCountY, 3);
}

// A usable-memory ceiling of 1 MiB makes every window of this size hollow.
class HollowE2eTest : public GridServerTest {
 protected:
  // SetUp hands this map to the server when it starts it, so the ceiling holds for the whole test.
  std::map<std::string, std::string> Environment() override {
    return {{"VTR_RAM_CEILING_MB", "1"}};
  }
};

TEST_F(HollowE2eTest, WholeGridsAreRefusedWhileBlocksMove) {
  auto window = MakeWindow(300, 400);
  ASSERT_EQ(window->m_ErrorCode, ErrNone);
  ASSERT_TRUE(window->m_BlockOnly);
  ASSERT_EQ(CreateGrid("g", 2), ErrNone);

  // The packet matches the window in position, extent and cell size, which leaves its size as the
  // reason for the refusal.
  auto write = GridOp("g", 300, 400, 1000, 2000, 10, 2);
  write->m_GrdDataFLT.assign(300 * 400, 1.0f);
  EXPECT_EQ(Ask(write, GridWrite)->m_ErrorCode, ErrGridTooBig);
  EXPECT_EQ(Load("g")->m_ErrorCode, ErrGridTooBig);

  // These are the last two cells of the last row, one valid and one missing.
  auto block = Block("g", 299, 398, 1, 2, 2);
  block->m_BlkDataFLT = {5.5f, kMissingFloat};
  EXPECT_EQ(Ask(block, BlockWrite)->m_ErrorCode, ErrNone);
  // The read starts one column earlier. Column 397 was never written and must read as missing,
  // which also shows that the refused write of 1.0 left nothing behind.
  auto read = Ask(Block("g", 299, 397, 1, 3), BlockLoad);
  ASSERT_EQ(read->m_ErrorCode, ErrNone);
  EXPECT_EQ(std::vector<float>(read->m_BlkDataFLT.begin(), read->m_BlkDataFLT.end()),
            (std::vector<float>{kMissingFloat, 5.5f, kMissingFloat}));
}

// The stored file changed in place by another process (GDAL writing it directly), replaced by a
// file renamed over it, or written through the server: the next read sees the new cells, both
// a small block (through GDAL's block cache) and the whole grid (read from the tiles). Each
// read before a change comes after a pause, so that the grid opened for it may be kept open.
TEST_F(HollowE2eTest, TheNextReadSeesEveryChangeOfTheStoredGrid) {
  constexpr int kRows = 300, kCols = 400;
  ASSERT_TRUE(MakeWindow(kRows, kCols)->m_BlockOnly);
  ASSERT_EQ(CreateGrid("g", 2), ErrNone);
  const std::string tiff = Abs("g") + "/grid.tif";
  GDALAllRegister();
  // Overwrites every cell of an existing file through GDAL. GDALClose is what flushes the cells to
  // disk, so the change is complete when this returns. A failed ASSERT leaves only this lambda,
  // not the test.
  const auto fill_file = [](const std::string& file, float value) {
    GDALDatasetH dataset = GDALOpen(file.c_str(), GA_Update);
    ASSERT_NE(dataset, nullptr);
    std::vector<float> cells(std::size_t{kRows} * kCols, value);
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Write, 0, 0, kCols, kRows,
                           cells.data(), kCols, kRows, GDT_Float32, 0, 0),
              CE_None);
    GDALClose(dataset);
  };
  struct Change {
    const char* how;
    std::function<void(float)> apply;
  };
  const Change changes[] = {
      {"in place by another process", [&](float v) { fill_file(tiff, v); }},
      {"replaced by a file renamed over it",
       [&](float v) {
         // The copy lies in the same folder, so the rename stays within one file system and swaps
         // the file in one step. The rename also uses up the name, which copy_file needs to be
         // free again in the second round.
         const std::string other = Abs("g") + "/replacement.tif";
         boost::filesystem::copy_file(tiff, other);
         fill_file(other, v);
         ASSERT_EQ(std::rename(other.c_str(), tiff.c_str()), 0);
       }},
      {"written through the server",
       [&](float v) {
         // The block covers the whole window, yet it is accepted in hollow mode because it travels
         // as a block request.
         auto write = Block("g", 0, 0, kRows, kCols, 2);
         write->m_BlkDataFLT.assign(std::size_t{kRows} * kCols, v);
         ASSERT_EQ(Ask(write, BlockWrite)->m_ErrorCode, ErrNone);
       }},
  };
  // Reads three cells first and then all 120000, and expects `value` in every one, so a single
  // stale tile lowers the count and fails the test.
  const auto expect_cells = [&](float value) {
    auto small = Ask(Block("g", 10, 20, 1, 3), BlockLoad);
    ASSERT_EQ(small->m_ErrorCode, ErrNone);
    EXPECT_EQ(std::vector<float>(small->m_BlkDataFLT.begin(), small->m_BlkDataFLT.end()),
              std::vector<float>(3, value));
    auto whole = Ask(Block("g", 0, 0, kRows, kCols), BlockLoad);
    ASSERT_EQ(whole->m_ErrorCode, ErrNone);
    ASSERT_EQ(whole->m_BlkDataFLT.size(), std::size_t{kRows} * kCols);
    EXPECT_EQ(std::count(whole->m_BlkDataFLT.begin(), whole->m_BlkDataFLT.end(), value),
              kRows * kCols);
  };
  // The value goes up by one with each change, from 1 to 7 over two rounds of three changes, so a
  // stale read shows an older number and cannot pass by chance.
  float value = 1;
  fill_file(tiff, value);
  // The second round lets the in-place change follow a write through the server, an order that the
  // first round does not have.
  for (int round = 0; round < 2; ++round) {
    for (const Change& change : changes) {
      SCOPED_TRACE(change.how);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      // This read gives the server the chance to hold the grid open with the old cells. Without
      // it, the read after the change could pass simply because nothing had been kept.
      expect_cells(value);
      change.apply(++value);
      expect_cells(value);
    }
  }
}

}  // namespace
}  // namespace e2e
}  // namespace vantrel
