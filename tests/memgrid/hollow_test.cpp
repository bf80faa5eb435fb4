// The hollow layer: its open check, refused whole-grid operations, block writes that touch only
// the rows the block shares with the layer, and the reset after a failure.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "memgrid/mem_grid_hollow.h"
#include "storage/gio.h"
#include "tests/memgrid/layer_fixture.h"

namespace vantrel {
namespace memgrid_test {
namespace {

class HollowTest : public LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    if (IsSkipped()) return;
    m_Path = GridPath("g");
    for (int k = 0; k < kRows * kCols; ++k) m_Cells.push_back(k + 1);
    MakeIntGrid(m_Path, m_Cells);
    m_Layer = std::make_unique<CVtrMemGrid_Hollow>(m_Path, nullptr);
    ASSERT_EQ(m_Layer->Open(""), ErrNone);
  }
  std::string m_Path;
  std::vector<int32_t> m_Cells;
  std::unique_ptr<CVtrMemGrid_Hollow> m_Layer;
};

TEST_F(HollowTest, OpenTakesTheWindowAndWorksOnAOneRowWindow) {
  EXPECT_EQ(m_Layer->m_GrdCellType, 1);
  EXPECT_EQ(m_Layer->m_GrdCountY, kRows);
  EXPECT_EQ(m_Layer->m_GrdCountX, kCols);
  EXPECT_EQ(m_Layer->m_CoordYLL, 200);
  SetWindow(1, kCols, 100, 230, 10);  // the grid's northern row only
  CVtrMemGrid_Hollow one_row(m_Path, nullptr);
  ASSERT_EQ(one_row.Open(""), ErrNone);
  EXPECT_EQ(one_row.m_GrdCountY, 1);
  auto p = BlockRequest(1, 0, 0, 1, kCols);
  ASSERT_EQ(one_row.GetBlock(p.get()), ErrNone);
  EXPECT_EQ(std::vector<int32_t>(p->m_BlkDataINT.begin(), p->m_BlkDataINT.end()),
            std::vector<int32_t>(m_Cells.begin(), m_Cells.begin() + kCols));
}

// A block whose shared part is larger than one read of the library takes several bands of
// rows, read through a band buffer or, when the block has the layer's type and all its columns
// are shared, straight into the answer; every cell still comes from its own row and column.
// Lent, such a block is read band by band as it is sent, and goes out as the block read.
TEST_F(HollowTest, ABlockLargerThanOneBandIsReadBandByBand) {
  constexpr int32_t rows = 1100, cols = 1000;  // 1.1 million cells
  SetWindow(rows, cols);
  const std::string path = GridPath("large");
  std::vector<int32_t> cells(static_cast<std::size_t>(rows) * cols);
  for (std::size_t k = 0; k < cells.size(); ++k) cells[k] = static_cast<int32_t>(k * 3 + 1);
  for (std::size_t k = 0; k < cells.size(); k += 4999) cells[k] = CGIO::MissingInt();
  MakeIntGrid(path, cells);
  CVtrMemGrid_Hollow layer(path, nullptr);
  ASSERT_EQ(layer.Open(""), ErrNone);
  struct Block {
    const char* what;
    int32_t first_row, first_col, rows, cols;
  };
  const Block blocks[] = {
      {"columns past the east edge", -3, 5, 1104, 1000},
      {"every column, rows past both edges", -3, 0, 1106, 1000},
      {"the whole layer", 0, 0, rows, cols},
  };
  for (const Block& b : blocks) {
    SCOPED_TRACE(b.what);
    auto p = BlockRequest(1, b.first_row, b.first_col, b.rows, b.cols);
    p->m_MissingINT = -5;
    auto lent = std::make_shared<CVtrPk_BlockOp>(*p);
    ASSERT_EQ(layer.LendBlock(lent.get()), ErrNone);
    ASSERT_EQ(layer.GetBlock(p.get()), ErrNone);
    EXPECT_EQ(Wire(*lent), Wire(*p));
    // The band-by-band answer gives the layer back once read: a second one can be read.
    ASSERT_EQ(layer.LendBlock(lent.get()), ErrNone);
    EXPECT_EQ(Wire(*lent), Wire(*p));
    ASSERT_EQ(p->m_BlkDataINT.size(), static_cast<std::size_t>(b.rows) * b.cols);
    int64_t wrong = 0;
    for (int64_t i = 0; i < b.rows; ++i) {
      for (int64_t j = 0; j < b.cols; ++j) {
        const int64_t r = b.first_row + i, c = b.first_col + j;
        const bool inside = r >= 0 && r < rows && c < cols;
        int32_t want = inside ? cells[static_cast<std::size_t>(r * cols + c)] : -5;
        if (want == CGIO::MissingInt()) want = -5;
        wrong += p->m_BlkDataINT[static_cast<std::size_t>(i * b.cols + j)] != want;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// A large block lent band by band keeps the grid open until its last band: another process's
// writes wait for it, so the answer holds the cells of one moment even when the writer commits
// several times meanwhile, each commit moving a tile into room an earlier one freed.
TEST_F(HollowTest, ALentBlockHoldsTheCellsOfOneMomentWhileAnotherProcessWrites) {
  constexpr int32_t side = 512;  // 2 x 2 tiles of 256 x 256
  SetWindow(side, side);
  const std::string path = GridPath("bands");
  const std::vector<int32_t> ones(static_cast<std::size_t>(side) * side, 1);
  MakeIntGrid(path, ones);
  CVtrMemGrid_Hollow layer(path, nullptr);
  ASSERT_EQ(layer.Open(""), ErrNone);
  // The first row of tiles written again: their first room is free for the next commits.
  const auto write = [&](int32_t row, int32_t col, int32_t rows, int32_t cols, int32_t value) {
    auto p = BlockRequest(1, row, col, rows, cols);
    p->m_BlkDataINT.assign(static_cast<std::size_t>(rows) * cols, value);
    return layer.PutBlock(p.get()) == ErrNone;
  };
  ASSERT_TRUE(write(0, 0, 256, side, 1));
  auto lent = BlockRequest(1, 0, 0, side, side);
  ASSERT_EQ(layer.LendBlock(lent.get()), ErrNone);
  ASSERT_TRUE(lent->m_BlkLent.m_Fill) << "the block is read band by band as it is sent";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);  // a writer that never gets its turn ends the test rather than hangs it
    bool ok = true;
    for (int t = 0; t < 4; ++t) ok = ok && write((t / 2) * 256, (t % 2) * 256, 256, 256, 10 + t);
    ::_exit(ok ? 0 : 1);
  }
  // The writer is done within milliseconds unless it waits for the answer's last band.
  int status = 0;
  pid_t done = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto read = BlockRequest(1, 0, 0, side, side);
  read->m_BlkDataINT.assign(ones.begin(), ones.end());
  read->m_GrdCellType = 1;
  EXPECT_TRUE(Wire(*lent) == Wire(*read))
      << "the answer holds cells committed after the block was read";
  lent.reset();  // the answer is gone, and with it the open grid
  if (done == 0) done = ::waitpid(pid, &status, 0);
  ASSERT_EQ(done, pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
  std::vector<int32_t> after(ones.size());
  for (int32_t r = 0; r < side; ++r) {
    for (int32_t c = 0; c < side; ++c) after[r * side + c] = 10 + (r / 256) * 2 + c / 256;
  }
  EXPECT_TRUE(ReadIntGrid(path) == after);
}

// A block asked to be lent goes out exactly as the block read for it.
TEST_F(HollowTest, LentBlocksSendWhatAReadBlockSends) {
  struct Case {
    const char* what;
    int32_t grid_type, asked_type, row, col, rows, cols;
    bool own_missing;  // the request's missing value is the library's
  };
  const Case cases[] = {
      {"whole float layer", 2, 2, 0, 0, 4, 5, false},
      {"whole int layer", 1, 1, 0, 0, 4, 5, false},
      {"the library's missing value", 2, 2, 0, 0, 4, 5, true},
      {"rows past both edges", 2, 2, -2, 0, 7, 5, false},
      {"type left to the layer", 1, 0, 1, 0, 2, 5, false},
      {"columns past the edge", 2, 2, 0, 1, 4, 5, false},
      {"float layer asked as integers", 2, 1, 0, 0, 4, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = GridPath("lend" + std::to_string(&c - cases));
    MakeGridWithAMissingCell(path, c.grid_type);
    CVtrMemGrid_Hollow layer(path, nullptr);
    ASSERT_EQ(layer.Open(""), ErrNone);
    auto read = BlockRequest(c.asked_type, c.row, c.col, c.rows, c.cols);
    if (c.own_missing) {
      read->m_MissingINT = CGIO::MissingInt();
      read->m_MissingFLT = CGIO::MissingFloat();
    }
    auto lent = std::make_shared<CVtrPk_BlockOp>(*read);
    ASSERT_EQ(layer.GetBlock(read.get()), ErrNone);
    ASSERT_EQ(layer.LendBlock(lent.get()), ErrNone);
    EXPECT_EQ(lent->m_GrdCellType, read->m_GrdCellType);
    EXPECT_EQ(Wire(*lent), Wire(*read));
  }
}

// A grid that is there but cannot be opened is told from one that is not there, at open and at
// every block read and write.
TEST_F(HollowTest, AGridThatCannotBeOpenedIsNotAMissingGrid) {
  const std::string broken = GridPath("broken");
  boost::filesystem::create_directories(broken);
  std::ofstream(broken + "/grid.tif") << "no TIFF";
  CVtrMemGrid_Hollow layer(broken, nullptr);
  EXPECT_EQ(layer.Open(""), ErrGridCannotOpen);

  ASSERT_EQ(m_Layer->Open(""), ErrNone);
  auto p = BlockRequest(1, 0, 0, 1, 1);
  ASSERT_EQ(m_Layer->GetBlock(p.get()), ErrNone);
  // The stored grid replaced by a file that is no TIFF.
  boost::filesystem::remove(m_Path + "/grid.tif");
  std::ofstream(m_Path + "/grid.tif") << "no TIFF";
  EXPECT_EQ(m_Layer->GetBlock(p.get()), ErrGridCannotOpen);
  // A write through a layer that has not failed yet tells the two apart too.
  auto write = BlockRequest(1, 0, 0, 1, 1);
  write->m_BlkDataINT.assign(1, 5);
  CVtrMemGrid_Hollow broken_writer(broken, nullptr);
  EXPECT_EQ(broken_writer.PutBlock(write.get()), ErrGridCannotOpen);
  CVtrMemGrid_Hollow absent_writer(GridPath("none"), nullptr);
  EXPECT_EQ(absent_writer.PutBlock(write.get()), ErrGridCannotFind);
}

TEST_F(HollowTest, OpenFailuresResetAndLaterBlocksCannotFindTheGrid) {
  CVtrMemGrid_Hollow missing(GridPath("none"), nullptr);
  EXPECT_EQ(missing.Open(""), ErrGridCannotFind);
  EXPECT_EQ(missing.m_Path, "");
  auto p = BlockRequest(1, 0, 0, 1, 1);
  EXPECT_EQ(missing.GetBlock(p.get()), ErrGridCannotFind);
  EXPECT_EQ(missing.PutBlock(p.get()), ErrGridCannotFind);

  ClearWindow();
  CVtrMemGrid_Hollow no_window(m_Path, nullptr);
  EXPECT_EQ(no_window.Open(""), ErrGridNoAccessWindow);
  EXPECT_EQ(no_window.m_Path, m_Path);
  EXPECT_EQ(m_Layer->GetBlock(p.get()), ErrGridNoAccessWindow);
  EXPECT_EQ(m_Layer->m_Path, m_Path);
}

TEST_F(HollowTest, WholeGridOperationsAreRefusedAndChangeNothing) {
  auto grid = std::make_unique<CVtrPk_GridOp>();
  grid->m_GrdCellType = 1;
  grid->m_GrdCountY = kRows;
  grid->m_GrdCountX = kCols;
  grid->m_GrdDataINT.assign(kRows * kCols, 3);
  EXPECT_EQ(m_Layer->Load(""), ErrGridTooBig);
  EXPECT_EQ(m_Layer->PutGrid(grid.get()), ErrGridTooBig);
  EXPECT_EQ(m_Layer->Save(""), ErrGridTooBig);
  EXPECT_EQ(grid->m_GrdDataINT.size(), static_cast<std::size_t>(kRows * kCols));
  EXPECT_EQ(m_Layer->m_Path, m_Path);
  EXPECT_EQ(m_Layer->m_Status, ErrNone);
  EXPECT_TRUE(m_Layer->IntCells().empty());
  EXPECT_EQ(ReadIntGrid(m_Path), m_Cells);
}

TEST_F(HollowTest, BlockWritesWriteOnlyTheSharedCellsInOneRectangle) {
  if (!FaultsAvailable()) GTEST_SKIP() << "the raster library that counts row writes is not built";
  struct Case {
    int32_t row, col, rows, cols;
    int writes;  // one rectangle of the shared cells, or nothing when none are shared
  };
  const Case cases[] = {
      {1, 1, 2, 3, 1}, {-1, 3, 3, 4, 1}, {3, -2, 5, 9, 1}, {10, 0, 2, 2, 0},
      {0, 6, 4, 2, 0},  // rows shared, columns not: nothing is written
      {-3, 0, 2, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "block " << c.row << "," << c.col << " " << c.rows
                                      << "x" << c.cols);
    MakeIntGrid(m_Path, m_Cells);
    auto p = BlockRequest(1, c.row, c.col, c.rows, c.cols);
    p->m_BlkDataINT.assign(static_cast<std::size_t>(c.rows) * c.cols, -7);
    CPutRowFault counter(0);
    ASSERT_EQ(m_Layer->PutBlock(p.get()), ErrNone);
    EXPECT_EQ(counter.Calls(), c.writes);
    std::vector<int32_t> expected = m_Cells;
    for (int r = std::max(c.row, 0); r < std::min(c.row + c.rows, kRows); ++r) {
      for (int col = std::max(c.col, 0); col < std::min(c.col + c.cols, kCols); ++col) {
        expected[r * kCols + col] = -7;
      }
    }
    EXPECT_EQ(ReadIntGrid(m_Path), expected);
  }
}

// Every transparency with blocks whose cells are all values, some missing, or all missing:
// the stored cells are read only when the merge keeps or adds to one of them, and either way
// the grid holds what the rule gives.
TEST_F(HollowTest, BlockWritesMergeByTheirTransparency) {
  const int32_t M = CGIO::MissingInt();
  struct Block {
    int32_t missing;  // the block's missing value
    std::vector<int32_t> cells;
  };
  const Block blocks[] = {
      {-9999, {5, 6, 7, 8}},
      {-9999, {5, -9999, 7, 8}},
      {-9999, {-9999, -9999, -9999, -9999}},
      {M, {5, M, 7, 8}},  // the block's missing value is the facade's
  };
  for (const int32_t transparency : {0, 1, 2, 7}) {
    for (const Block& block : blocks) {
      SCOPED_TRACE(::testing::Message() << "transparency " << transparency << ", missing "
                                        << block.missing << ", first cells " << block.cells[0]
                                        << " " << block.cells[1]);
      MakeIntGrid(m_Path, m_Cells);
      // Rows 0-1, columns 1-2.
      auto p = BlockRequest(1, 0, 1, 2, 2);
      p->m_Transparency = transparency;
      p->m_MissingINT = block.missing;
      p->m_BlkDataINT.assign(block.cells.begin(), block.cells.end());
      ASSERT_EQ(m_Layer->PutBlock(p.get()), ErrNone);
      std::vector<int32_t> expected = m_Cells;
      for (int k = 0; k < 4; ++k) {
        const int index = (k / 2) * kCols + 1 + k % 2;
        const int32_t v = block.cells[k], old = m_Cells[index];
        const bool missing = v == block.missing;
        switch (transparency) {
          case 0: expected[index] = missing ? M : v; break;
          case 1: expected[index] = missing ? old : v; break;
          case 2: expected[index] = missing ? old : old + v; break;
          default: break;  // kept
        }
      }
      EXPECT_EQ(ReadIntGrid(m_Path), expected);
    }
  }
}

// A block that reaches past the layer stores the cells it shares, taken from its own rows.
TEST_F(HollowTest, ABlockPartlyOutsideStoresOnlyItsSharedCells) {
  // Rows -1..1, columns 3..6: the shared cells are rows 0-1, columns 3-4.
  auto p = BlockRequest(1, -1, 3, 3, 4);
  for (int k = 0; k < 12; ++k) p->m_BlkDataINT.push_back(100 + k);
  ASSERT_EQ(m_Layer->PutBlock(p.get()), ErrNone);
  std::vector<int32_t> expected = m_Cells;
  for (int row = 0; row < 2; ++row) {
    for (int col = 3; col < 5; ++col) expected[row * kCols + col] = 100 + (row + 1) * 4 + col - 3;
  }
  EXPECT_EQ(ReadIntGrid(m_Path), expected);
}

// A block over several bands of tiles (600 rows, tiles of 256) goes band by band, each stored
// straight or merged with the stored cells as it needs, and is stored whole or not at all.
TEST_F(HollowTest, ABlockOverSeveralBandsOfTilesIsStoredWholeOrNotAtAll) {
  SetWindow(600, 3);
  const std::string path = GridPath("tall");
  std::vector<int32_t> old(600 * 3);
  for (int k = 0; k < 600 * 3; ++k) old[k] = k;
  // Rows 100..599, transparency 1: one missing cell, in the last band, keeps its stored cell.
  auto p = BlockRequest(1, 100, 0, 500, 3);
  p->m_Transparency = 1;
  for (int k = 0; k < 500 * 3; ++k) p->m_BlkDataINT.push_back(-k - 1);
  p->m_BlkDataINT[450 * 3 + 1] = -9999;
  std::vector<int32_t> expected = old;
  for (int k = 0; k < 500 * 3; ++k) expected[300 + k] = k == 450 * 3 + 1 ? old[300 + k] : -k - 1;
  if (FaultsAvailable()) {
    MakeIntGrid(path, old);
    CVtrMemGrid_Hollow failing(path, nullptr);
    ASSERT_EQ(failing.Open(""), ErrNone);
    const CPutRowFault fault(2);  // the second band's write fails
    EXPECT_EQ(failing.PutBlock(p.get()), ErrGridCannotWrite);
    EXPECT_EQ(fault.Calls(), 2);
    EXPECT_EQ(ReadIntGrid(path), old) << "the first band was stored alone";
  }
  MakeIntGrid(path, old);
  CVtrMemGrid_Hollow layer(path, nullptr);
  ASSERT_EQ(layer.Open(""), ErrNone);
  ASSERT_EQ(layer.PutBlock(p.get()), ErrNone);
  EXPECT_EQ(ReadIntGrid(path), expected);
}

TEST_F(HollowTest, FloatBlockIntoIntegerGridMapsOnlyTheFacadesMissingValue) {
  struct Case {
    int32_t block_missing_int;
    int32_t from_block_missing_float;  // what -9999.5 (the block's missing float) stores
  };
  const Case cases[] = {
      {0, -9999},                    // truncated and written as a number
      {-9999, CGIO::MissingInt()},   // equals the block's integer missing value: replace stores missing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block_missing_int);
    MakeIntGrid(m_Path, m_Cells);
    auto p = BlockRequest(2, 0, 0, 1, 4);
    p->m_MissingINT = c.block_missing_int;
    p->m_BlkDataFLT = {CGIO::MissingFloat(), -9999.5f, 2.9f, -2.9f};
    ASSERT_EQ(m_Layer->PutBlock(p.get()), ErrNone);
    const std::vector<int32_t> stored = ReadIntGrid(m_Path);
    ASSERT_EQ(stored.size(), m_Cells.size());
    EXPECT_EQ(stored[0], CGIO::MissingInt());
    EXPECT_EQ(stored[1], c.from_block_missing_float);
    EXPECT_EQ(stored[2], 2);
    EXPECT_EQ(stored[3], -2);
    EXPECT_EQ(stored[4], m_Cells[4]);
  }
}

TEST_F(HollowTest, ShortOrHugeBlockWritesAreRefusedBeforeTheGridIsTouched) {
  struct Case {
    int32_t type, rows, cols;
    std::size_t cells;
    ErrorCode expected;
  };
  const Case cases[] = {
      {1, 2, 3, 5, ErrGridBadDimensions},
      {2, 1, 1, 0, ErrGridBadDimensions},
      {1, -1, 3, 6, ErrGridMemAlloc},
      {1, 2147483647, 2147483647, 6, ErrGridMemAlloc},
  };
  for (const Case& c : cases) {
    auto p = BlockRequest(c.type, 0, 0, c.rows, c.cols);
    if (c.type == 1) p->m_BlkDataINT.assign(c.cells, 42);
    else p->m_BlkDataFLT.assign(c.cells, 42.0f);
    EXPECT_EQ(m_Layer->PutBlock(p.get()), c.expected);
    EXPECT_EQ(m_Layer->m_Path, m_Path);  // not reset
    EXPECT_EQ(ReadIntGrid(m_Path), m_Cells);
  }
}

TEST_F(HollowTest, AFailedRowWriteResetsTheLayerAndKeepsTheOldCells) {
  if (!FaultsAvailable()) GTEST_SKIP() << "the raster library with a failing row write is not built";
  auto p = BlockRequest(1, 0, 0, kRows, kCols);
  p->m_BlkDataINT.assign(kRows * kCols, 8);
  {
    CPutRowFault fault(1);
    EXPECT_EQ(m_Layer->PutBlock(p.get()), ErrGridCannotWrite);
  }
  EXPECT_EQ(m_Layer->m_Path, "");
  EXPECT_EQ(m_Layer->m_Status, ErrGridCannotWrite);
  // Nothing of the failed write is stored: the stored grid keeps its old cells.
  EXPECT_EQ(ReadIntGrid(m_Path), m_Cells);
  EXPECT_EQ(m_Layer->GetBlock(p.get()), ErrGridCannotFind);
}

}  // namespace
}  // namespace memgrid_test
}  // namespace vantrel
