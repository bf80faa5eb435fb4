// Whole-grid and block loads and writes, and the access-window requests, handled in-process.
#include <cfloat>
#include <functional>
#include <sstream>

#include "memgrid/mem_grid_solid.h"

#include "tests/requests/requests_fixture.h"
#include "tests/support/request_packets.h"

namespace vantrel {
namespace requests_test {
namespace {

// Drives the request handlers in-process: a test stores grids under the root, sets an access
// window, sends packets through the fixture's Send and checks the answers' codes, geometry and
// cells. The window must be set before cells can be loaded or written, and it, not the stored
// grid, gives a whole-grid answer its shape. The window and the layer cache are shared by the
// whole process, so several tests look at the cache directly, or drop a layer to prove that cells
// reached the stored grid.
class DataRequestsTest : public RequestsTest {
 protected:
  // An answer may lend its cells instead of holding them in its arrays. Received encodes and
  // decodes it as a client would, so callers can index m_GrdDataINT and m_GrdDataFLT directly.
  std::shared_ptr<CVtrPk_GridOp> Load(const std::string& name, int32_t missing_int = 0,
                                      float missing_float = 0) {
    auto packet = std::make_shared<CVtrPk_GridOp>();
    packet->m_GridName = name;
    packet->m_MissingINT = missing_int;
    packet->m_MissingFLT = missing_float;
    return Received(Send(packet, GridLoad));
  }
  std::shared_ptr<CVtrPk_BlockOp> Block(const std::string& name, int row, int col, int rows,
                                        int cols, int type = 2) {
    return testing_support::BlockPacket(name, type, row, col, rows, cols, -1, -1);
  }
  // Sends only a grid name; the geometry in the returned packet is filled in by the handler.
  std::shared_ptr<CVtrPk_AccWndSet> WindowFrom(const std::string& name) {
    auto packet = std::make_shared<CVtrPk_AccWndSet>();
    packet->m_GridName = name;
    return Send(packet, AccWndSet);
  }
};

// SetUp clears the window and MakeGrid restores one only if it was set, so these requests run with
// none in force. AccWndGet has no window to report and gets the same code.
TEST_F(DataRequestsTest, EveryCellRequestNeedsAWindow) {
  MakeGrid(Abs("g"), FloatSpec());
  auto write = std::make_shared<CVtrPk_GridOp>();
  write->m_GridName = "g";
  write->m_GrdDataFLT.assign(20, 1.0f);
  auto block_write = Block("g", 0, 0, 1, 1);
  block_write->m_BlkDataFLT = {5.0f};
  const std::pair<const char*, ErrorCode> results[] = {
      {"GridLoad", Load("g")->m_ErrorCode},
      {"GridWrite", Send(write, GridWrite)->m_ErrorCode},
      {"BlockLoad", Send(Block("g", 0, 0, 2, 2), BlockLoad)->m_ErrorCode},
      {"BlockWrite", Send(block_write, BlockWrite)->m_ErrorCode},
      {"AccWndGet", Send(std::make_shared<CVtrPk_AccWndGet>(), AccWndGet)->m_ErrorCode},
  };
  for (const auto& [name, code] : results) EXPECT_EQ(code, ErrGridNoAccessWindow) << name;
  // This looks at the packet that was sent, not at a separate answer: the handler empties the
  // request's own array.
  EXPECT_TRUE(write->m_GrdDataFLT.empty());  // a failed response carries no cells
}

TEST_F(DataRequestsTest, GridLoadReplacesMissingCellsInTheWindowGeometry) {
  MakeGrid(Abs("f"), FloatSpec());
  MakeGrid(Abs("i"), IntSpec());
  // Two rows taller and two columns wider than the grids, same lower-left corner.
  GridSpec window = FloatSpec();
  // MakeWindow reads only the geometry, so the spec's 20 floats need not match 6 x 7.
  window.rows = 6;
  window.cols = 7;
  ASSERT_EQ(MakeWindow(window), ErrNone);

  auto f = Load("f", 0, -9999.0f);
  ASSERT_EQ(f->m_ErrorCode, ErrNone);
  EXPECT_EQ(f->m_GridName, Abs("f"));
  EXPECT_EQ(f->m_GrdCountY, 6);
  EXPECT_EQ(f->m_GrdCountX, 7);
  EXPECT_DOUBLE_EQ(f->m_CoordXLL, 1000);
  EXPECT_DOUBLE_EQ(f->m_CoordYLL, 2000);
  EXPECT_EQ(f->m_GrdCellType, 2);
  // Cells run row by row from the north. With a shared lower-left corner, the window's two extra
  // rows come first, so grid cell (r, c) is at (r + 2) * 7 + c: cell (3, 4) is at 39 and holds
  // 304. Cells outside the grid get the same replacement as missing ones.
  ASSERT_EQ(f->m_GrdDataFLT.size(), 42u);
  EXPECT_FLOAT_EQ(f->m_GrdDataFLT[0], -9999.0f);           // north of the grid
  EXPECT_FLOAT_EQ(f->m_GrdDataFLT[2 * 7 + 0], 0.0f);       // grid cell (0, 0)
  EXPECT_FLOAT_EQ(f->m_GrdDataFLT[3 * 7 + 1], -9999.0f);   // grid cell (1, 1), missing
  EXPECT_FLOAT_EQ(f->m_GrdDataFLT[5 * 7 + 4], 304.0f);     // grid cell (3, 4)
  EXPECT_FLOAT_EQ(f->m_GrdDataFLT[5 * 7 + 6], -9999.0f);   // east of the grid

  auto i = std::make_shared<CVtrPk_GridOp>();
  i->m_GridName = "i";
  i->m_MissingINT = 0;
  i->m_GrdDataFLT = {1.5f, 2.5f};  // the other array comes back as sent
  // The answer is kept apart from its decoded copy, because the log summaries of both are compared
  // below.
  const auto answered = Send(i, GridLoad);
  i = Received(answered);
  ASSERT_EQ(i->m_ErrorCode, ErrNone);
  // The logged summary counts the cells that go out, also when they were lent to the answer.
  std::stringstream logged, received;
  answered->DumpLine("", &logged);
  i->DumpLine("", &received);
  EXPECT_EQ(logged.str(), received.str());
  EXPECT_NE(logged.str().find("INT: 42 , FLT: 2"), std::string::npos) << logged.str();
  EXPECT_EQ(i->m_GrdCellType, 1);
  ASSERT_EQ(i->m_GrdDataINT.size(), 42u);
  EXPECT_EQ(i->m_GrdDataINT[2 * 7 + 2], 0);   // grid cell (0, 2), missing
  EXPECT_EQ(i->m_GrdDataINT[2 * 7 + 1], 1);
  EXPECT_EQ(i->m_GrdDataINT[5 * 7 + 4], 34);
  EXPECT_EQ(i->m_GrdDataINT[0], 0);
  EXPECT_EQ(i->m_GrdDataFLT, (FloatCells{1.5f, 2.5f}));
}

TEST_F(DataRequestsTest, AGridReplacedByAnotherProgramIsLoadedAgain) {
  MakeGrid(Abs("g"), FloatSpec());
  ASSERT_EQ(MakeWindow(FloatSpec()), ErrNone);
  ASSERT_FLOAT_EQ(Load("g")->m_GrdDataFLT[0], 0.0f);
  EXPECT_FLOAT_EQ(Load("g")->m_GrdDataFLT[0], 0.0f);

  fs::remove_all(Abs("g"));  // another program replaces the stored grid
  GridSpec changed = FloatSpec();
  changed.floats.assign(20, 7.0f);
  MakeGrid(Abs("g"), changed);
  // Nothing drops the layer by hand here, so the load itself has to notice that the stored grid
  // changed.
  EXPECT_FLOAT_EQ(Load("g")->m_GrdDataFLT[0], 7.0f);
}

TEST_F(DataRequestsTest, ModeOneKeepsTheFirstWindow) {
  MakeGrid(Abs("g"), FloatSpec());
  GridSpec first = FloatSpec();
  first.rows = 8;
  ASSERT_EQ(MakeWindow(first), ErrNone);

  // The fixture's mode is 1. A second AccWndMake still answers ErrNone, but its 3 x 3 geometry is
  // overwritten with the window in force, 8 x 5 with cell size 10.
  auto make = std::make_shared<CVtrPk_AccWndMake>();
  make->m_GrdCountY = 3;
  make->m_GrdCountX = 3;
  make->m_CellSize = 1;
  make = Send(make, AccWndMake);
  EXPECT_EQ(make->m_ErrorCode, ErrNone);
  EXPECT_EQ(make->m_GrdCountY, 8);
  EXPECT_EQ(make->m_GrdCountX, 5);
  EXPECT_DOUBLE_EQ(make->m_CellSize, 10);
  EXPECT_FALSE(make->m_BlockOnly);

  // Unlike AccWndMake, AccWndSet reports that a window exists, yet it also returns that window: 8
  // rows, not the 4 of g.
  auto set = WindowFrom("g");
  EXPECT_EQ(set->m_ErrorCode, ErrGridAccessWindowExists);
  EXPECT_EQ(set->m_GridName, Abs("g"));
  EXPECT_EQ(set->m_GrdCountY, 8);
  EXPECT_DOUBLE_EQ(set->m_CoordYLL, 2000);

  auto get = std::make_shared<CVtrPk_AccWndGet>();
  // A name is sent only to show that the answer clears it.
  get->m_GridName = "sent";
  get = Send(get, AccWndGet);
  EXPECT_EQ(get->m_ErrorCode, ErrNone);
  EXPECT_EQ(get->m_GridName, "");
  EXPECT_EQ(get->m_GrdCountY, 8);
  EXPECT_DOUBLE_EQ(get->m_CoordXLL, 1000);
}

TEST_F(DataRequestsTest, AWindowFromAMissingGridIsNoWindow) {
  auto set = std::make_shared<CVtrPk_AccWndSet>();
  set->m_GridName = "absent";
  set->m_GrdCountY = 42;
  set = Send(set, AccWndSet);
  EXPECT_EQ(set->m_ErrorCode, ErrGridNoAccessWindow);
  EXPECT_EQ(set->m_GridName, "absent");
  EXPECT_EQ(set->m_GrdCountY, 42);

  // The failed setup must not have left a window behind: in mode 1 the next AccWndSet would then
  // get ErrGridAccessWindowExists.
  MakeGrid(Abs("g"), FloatSpec());
  auto ok = WindowFrom("g");
  EXPECT_EQ(ok->m_ErrorCode, ErrNone);
  EXPECT_EQ(ok->m_GrdCountY, 4);
  EXPECT_EQ(ok->m_GrdCountX, 5);
}

TEST_F(DataRequestsTest, BlockWriteAnswersWithoutCellsAndLoadsSeeTheCells) {
  MakeGrid(Abs("g"), FloatSpec());
  ASSERT_EQ(MakeWindow(FloatSpec()), ErrNone);
  auto write = Block("g", 1, 1, 2, 2);
  write->m_BlkDataFLT = {-1.0f, 11.0f, 12.0f, 13.0f};
  // The block is of floats. Three stray integers, which do not fit 2 x 2, neither fail the write
  // nor come back in the answer.
  write->m_BlkDataINT = {1, 2, 3};
  write = Send(write, BlockWrite);
  EXPECT_EQ(write->m_ErrorCode, ErrNone);
  EXPECT_TRUE(write->m_BlkDataFLT.empty());
  EXPECT_TRUE(write->m_BlkDataINT.empty());
  EXPECT_EQ(write->m_GridName, Abs("g"));
  EXPECT_DOUBLE_EQ(write->m_CellSize, 10);

  auto read = Send(Block("g", 1, 1, 2, 2), BlockLoad);
  ASSERT_EQ(read->m_ErrorCode, ErrNone);
  EXPECT_EQ(read->m_GridName, Abs("g"));
  EXPECT_EQ(read->m_BlkDataFLT, (FloatCells{-1.0f, 11.0f, 12.0f, 13.0f}));
  CLayerCache::DropLayer("g");  // and it reached the stored grid
  EXPECT_EQ(Send(Block("g", 1, 1, 2, 2), BlockLoad)->m_BlkDataFLT,
            (FloatCells{-1.0f, 11.0f, 12.0f, 13.0f}));

  // A failed write must drop its cells from the answer too; which error it gives is left open.
  auto absent = Block("absent", 0, 0, 1, 1);
  absent->m_BlkDataFLT = {1.0f};
  absent = Send(absent, BlockWrite);
  EXPECT_NE(absent->m_ErrorCode, ErrNone);
  EXPECT_TRUE(absent->m_BlkDataFLT.empty());
}

TEST_F(DataRequestsTest, RequestsServedBeforeABlockWritesAnswerIsSentSeeItsCells) {
  // A block with no missing cell is stored first and merged into the cached layer later: a
  // request served before the write's answer has gone (another connection's) sees its cells,
  // and so does the stored grid once the answer is sent.
  MakeGrid(Abs("g"), FloatSpec());
  ASSERT_EQ(MakeWindow(FloatSpec()), ErrNone);
  // True while the cached layer of g still owes a merge. It is also false when g is not cached or
  // not solid, so the reads below compare cells as well.
  const auto pending = [] {
    const auto entry = CLayerCache::Entries().find("g");
    if (entry == CLayerCache::Entries().end()) return false;
    const auto* solid = dynamic_cast<const CVtrMemGrid_Solid*>(entry->second.get());
    return solid != nullptr && solid->MergePending();
  };
  // Writes six consecutive values, none of them missing, and does not call AnswerSent, so the
  // merge is still owed on return.
  const auto write = [&](float first) {
    auto block = Block("g", 1, 1, 2, 3);
    block->m_BlkDataFLT = {first, first + 1, first + 2, first + 3, first + 4, first + 5};
    return Send(block, BlockWrite)->m_ErrorCode;
  };
  using Read = std::function<FloatCells()>;
  const std::pair<const char*, Read> reads[] = {
      {"BlockLoad", [&] { return Send(Block("g", 1, 1, 2, 3), BlockLoad)->m_BlkDataFLT; }},
      {"GridLoad",
       [&] {
         // The window is 4 x 5, so rows 1 and 2, columns 1 to 3 of the block are cells 1 * 5 + 1 =
         // 6 to 8 and 2 * 5 + 1 = 11 to 13.
         const auto all = Load("g", 0, -1.0f)->m_GrdDataFLT;
         FloatCells block;
         for (const int k : {6, 7, 8, 11, 12, 13}) block.push_back(all.at(k));
         return block;
       }},
  };
  float first = 10.0f;
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    // Each round writes new values, from 20 and then from 30, so a read cannot pass on cells left
    // by the round before.
    first += 10.0f;
    ASSERT_EQ(write(first), ErrNone);
    EXPECT_TRUE(pending());
    EXPECT_EQ(read(), (FloatCells{first, first + 1, first + 2, first + 3, first + 4, first + 5}));
    EXPECT_FALSE(pending());
  }
  ASSERT_EQ(write(90.0f), ErrNone);
  EXPECT_TRUE(pending());
  // Stands for the connection having sent the answer; the merge must then happen without any read
  // asking for it.
  m_IO->AnswerSent();
  EXPECT_FALSE(pending());
  EXPECT_EQ(Send(Block("g", 1, 1, 2, 3), BlockLoad)->m_BlkDataFLT,
            (FloatCells{90.0f, 91.0f, 92.0f, 93.0f, 94.0f, 95.0f}));
  CLayerCache::DropLayer("g");  // and the stored grid holds them
  EXPECT_EQ(Send(Block("g", 1, 1, 2, 3), BlockLoad)->m_BlkDataFLT,
            (FloatCells{90.0f, 91.0f, 92.0f, 93.0f, 94.0f, 95.0f}));
}

TEST_F(DataRequestsTest, AFailedWholeGridWriteLeavesTheCache) {
  MakeGrid(Abs("g"), FloatSpec());
  ASSERT_EQ(MakeWindow(FloatSpec()), ErrNone);
  ASSERT_EQ(Load("g")->m_ErrorCode, ErrNone);

  auto write = std::make_shared<CVtrPk_GridOp>();
  write->m_GridName = " g ";
  write->m_GrdCellType = 2;
  // 2 x 10 also makes 20 cells, so the array fits the packet's own shape and only the difference
  // from the 4 x 5 window is at fault.
  write->m_GrdCountY = 2;  // not the window's geometry
  write->m_GrdCountX = 10;
  write->m_CoordXLL = 1000;
  write->m_CoordYLL = 2000;
  write->m_CellSize = 10;
  write->m_GrdDataFLT.assign(20, 55.0f);
  EXPECT_EQ(Send(write, GridWrite)->m_ErrorCode, ErrGridBadDimensions);

  auto again = Load("g");
  ASSERT_EQ(again->m_ErrorCode, ErrNone);
  EXPECT_EQ(again->m_GrdCountY, 4);
  EXPECT_FLOAT_EQ(again->m_GrdDataFLT[2], 2.0f);  // the stored cells, not the failed write's
}

TEST_F(DataRequestsTest, AFailedBlockWriteLeavesTheCache) {
  MakeGrid(Abs("g"), FloatSpec());
  ASSERT_EQ(MakeWindow(FloatSpec()), ErrNone);
  ASSERT_EQ(Load("g")->m_ErrorCode, ErrNone);
  if (!Freeze(Abs("g"))) GTEST_SKIP() << "cannot make a folder immutable here";

  auto write = Block("g", 0, 0, 1, 2);
  write->m_BlkDataFLT = {77.0f, 78.0f};
  EXPECT_NE(Send(write, BlockWrite)->m_ErrorCode, ErrNone);
  // The layer itself must go from the cache, so that the next load reads the stored 0 and 1 rather
  // than the 77 and 78 that were never stored.
  EXPECT_EQ(CLayerCache::Entries().count("g"), 0u);

  // TearDown also clears the attribute, which covers a test that ends before this line.
  SetImmutable(Abs("g"), false);
  EXPECT_EQ(Send(Block("g", 0, 0, 1, 2), BlockLoad)->m_BlkDataFLT, (FloatCells{0.0f, 1.0f}));
}

TEST_F(DataRequestsTest, HollowModeRefusesWholeGridsButMovesBlocks) {
  MakeGrid(Abs("g"), FloatSpec());
  // The source has to report no memory before the window is set, since setting the window is what
  // chooses the mode. TearDown removes the source, and the next SetUp brings the cache back to
  // solid mode.
  CLayerCache::SetAvailableRamSource([] { return 0u; });
  ASSERT_EQ(MakeWindow(FloatSpec()), ErrNone);
  ASSERT_TRUE(CLayerCache::IsHollowMode());
  auto get = Send(std::make_shared<CVtrPk_AccWndGet>(), AccWndGet);
  EXPECT_TRUE(get->m_BlockOnly);

  // Refused before the packet is even looked at: wrong class, or not a request.
  auto wrong_class = std::make_shared<CVtrPk_GridDescribe>();
  wrong_class->m_GridName = "g";
  EXPECT_EQ(Send(wrong_class, GridLoad)->m_ErrorCode, ErrGridTooBig);
  auto as_response = std::make_shared<CVtrPk_GridOp>();
  as_response->m_ActionID = GridWrite;
  as_response->m_ActionType = atResponse;
  std::string error;
  // Send would turn the packet back into a request, so this one goes to ProcessRequest directly.
  EXPECT_EQ(m_IO->ProcessRequest(as_response, &error)->m_ErrorCode, ErrGridTooBig);
  EXPECT_EQ(Load("g")->m_ErrorCode, ErrGridTooBig);

  auto write = Block("g", 3, 3, 1, 2);
  write->m_BlkDataFLT = {33.0f, 34.0f};
  EXPECT_EQ(Send(write, BlockWrite)->m_ErrorCode, ErrNone);
  // The grid's last column is 4, so columns 3 and 4 return the cells just written and column 5
  // lies outside.
  auto read = Send(Block("g", 3, 3, 1, 3), BlockLoad);
  ASSERT_EQ(read->m_ErrorCode, ErrNone);
  EXPECT_EQ(read->m_BlkDataFLT, (FloatCells{33.0f, 34.0f, -1.0f}));  // the last is outside
}

// Repeats the fixture in mode 2. SetUp calls IOMode when it builds the CVtrIO, after construction,
// so this override takes effect.
class ModeTwoTest : public DataRequestsTest {
 protected:
  int32_t IOMode() const override { return 2; }
};

TEST_F(ModeTwoTest, WindowSetupsReplaceTheWindow) {
  ASSERT_EQ(MakeWindow(FloatSpec()), ErrNone);
  GridSpec second = FloatSpec();
  second.rows = 9;
  second.cell_size = 5;
  // Mode 1 would answer ErrNone here as well, so only the window read back below shows that it was
  // replaced.
  ASSERT_EQ(MakeWindow(second), ErrNone);
  auto get = Send(std::make_shared<CVtrPk_AccWndGet>(), AccWndGet);
  EXPECT_EQ(get->m_GrdCountY, 9);
  EXPECT_DOUBLE_EQ(get->m_CellSize, 5);
}

}  // namespace
}  // namespace requests_test
}  // namespace vantrel
