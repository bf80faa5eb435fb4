// A solid layer on a grid on an object store (a local folder standing in for it): it trusts the
// stamp of the version it loaded and of its own commits, so that blocks are stored straight and
// nothing is loaded again, and it loads the grid again once another server's commit has come.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gridio/gridio.h"
#include "memgrid/grid_writer.h"
#include "memgrid/mem_grid_solid.h"
#include "storage/gio.h"
#include "tests/memgrid/layer_fixture.h"

namespace vantrel {
namespace memgrid_test {
namespace {

class SolidStoreGridTest : public LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    if (IsSkipped()) return;
    ::setenv("VTR_STORE_FOLDER", m_Dir.Sub("store").c_str(), 1);
    ::setenv("VTR_STORE_CACHE", m_Dir.Sub("cache").c_str(), 1);
    // A bucket of this test's own: the library keeps each bucket's store for the process.
    m_Path = "/vsis3/b" + std::to_string(::getpid()) + "-" + std::to_string(++s_Count) + "/g";
  }

  std::string m_Path;
  static int s_Count;
};

int SolidStoreGridTest::s_Count = 0;

// Loads of the grid the layer logged.
long Loads(const CRecordingLog& log) {
  return std::count_if(log.m_Lines.begin(), log.m_Lines.end(), [](const std::string& line) {
    return line.find("Successfully opened layer") != std::string::npos;
  });
}

std::shared_ptr<CVtrPk_BlockOp> IntBlock(int32_t row, int32_t col, int32_t value) {
  auto block = BlockRequest(1, row, col, 2, 2);
  block->m_BlkDataINT.assign(4, value);
  return block;
}

// Another server's commit of one cell at (row, col).
void OtherServerWrites(const std::string& path, int row, int col, int32_t value) {
  int type = 0;
  double size = 0;
  CLayerHandle other(
      CGIO::CellLayerOpen(path, CGridAccess::kReadWrite, CLayerIo::kCells, &type, &size));
  ASSERT_GE(other.get(), 0);
  ASSERT_EQ(CGIO::PutWindowRectangleStride(other.get(), row, col, 1, 1, 1, &value), 1);
  ASSERT_EQ(other.Close(), 1);
}

TEST_F(SolidStoreGridTest, TrustsItsOwnCommitsAndLoadsAgainAfterAnotherServers) {
  MakeGridWithAMissingCell(m_Path, 1);
  CRecordingLog log;
  CVtrMemGrid_Solid layer(m_Path, &log);
  ASSERT_EQ(layer.Load(""), ErrNone);
  ASSERT_EQ(Loads(log), 1);
  // The stamp read with the cells is the version loaded: the block is stored straight.
  auto first = IntBlock(0, 0, 700);
  ASSERT_EQ(layer.PutBlock(first.get()), ErrNone);
  EXPECT_TRUE(layer.MergePending());
  EXPECT_EQ(layer.CellInt(0, 0), 700);
  // Its own commit was made from the version it compared: trusted, so straight again.
  auto second = IntBlock(2, 2, 800);
  ASSERT_EQ(layer.PutBlock(second.get()), ErrNone);
  EXPECT_TRUE(layer.MergePending());
  EXPECT_EQ(layer.CellInt(2, 2), 800);
  EXPECT_EQ(Loads(log), 1);  // never loaded again

  // Another server writes a cell the layer does not hold.
  std::vector<int32_t> row = ReadIntGrid(m_Path);
  ASSERT_EQ(row.size(), static_cast<std::size_t>(kRows * kCols));
  row.erase(row.begin(), row.begin() + 3 * kCols);  // the last row
  row[4] = 900;
  {
    int type = 0;
    double size = 0;
    CLayerHandle other(
        CGIO::CellLayerOpen(m_Path, CGridAccess::kReadWrite, CLayerIo::kCells, &type, &size));
    ASSERT_GE(other.get(), 0);
    ASSERT_EQ(CGIO::PutWindowRow(other.get(), 3, row.data()), 1);
    ASSERT_EQ(other.Close(), 1);
  }
  ASSERT_EQ(layer.Refresh(), ErrNone);
  EXPECT_EQ(Loads(log), 2);
  EXPECT_EQ(layer.CellInt(3, 4), 900);
  EXPECT_EQ(layer.CellInt(0, 0), 700);
  EXPECT_EQ(layer.CellInt(2, 2), 800);
  const std::vector<int32_t> stored = ReadIntGrid(m_Path);
  EXPECT_EQ(stored[3 * kCols + 4], 900);
  EXPECT_EQ(stored[0], 700);
  EXPECT_EQ(stored[2 * kCols + 3], 800);
}

// A block's own cells, stored in place after another server committed since the layer's stamp
// was taken (its refresh and its store are two looks at a store no hold keeps others from): they
// go onto the newer version, so both servers' cells are there, rather than the layer having to
// replace the grid whole with its older cells. Cells read from the layer still need the stamp.
TEST_F(SolidStoreGridTest, ABlocksOwnCellsLandOverAnotherServersNewerCommit) {
  MakeGridWithAMissingCell(m_Path, 1);
  const CGridStamp compared = StampOf(m_Path);
  ASSERT_EQ(compared[0], GRIDIO_STORE_DEVICE);
  {
    int type = 0;
    double size = 0;
    CLayerHandle other(
        CGIO::CellLayerOpen(m_Path, CGridAccess::kReadWrite, CLayerIo::kCells, &type, &size));
    ASSERT_GE(other.get(), 0);
    const int32_t cell = 900;
    ASSERT_EQ(CGIO::PutWindowRectangleStride(other.get(), 3, 4, 1, 1, 1, &cell), 1);
    ASSERT_EQ(other.Close(), 1);
  }
  const std::vector<int32_t> block(4, 700);
  CChangedCells rectangle;
  rectangle.Add(0, 2, 0, 2);
  ErrorCode code = ErrUnknown;
  EXPECT_FALSE(WriteCellsInPlace(m_Path, CConstCellPtr(block.data()), 2, rectangle, compared,
                                 &code));
  ASSERT_TRUE(WriteCellsInPlace(m_Path, CConstCellPtr(block.data()), 2, rectangle, compared,
                                &code, /*own_cells=*/true));
  EXPECT_EQ(code, ErrNone);
  const std::vector<int32_t> stored = ReadIntGrid(m_Path);
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kRows * kCols));
  EXPECT_EQ(stored[0], 700);
  EXPECT_EQ(stored[kCols + 1], 700);
  EXPECT_EQ(stored[3 * kCols + 4], 900);
  // The version left was not made from the one compared: the stamp is not to be trusted.
  EXPECT_EQ(StampAfterOwnWrite(compared, StampOf(m_Path)), CGridStamp{});
}

// Cells merged from the layer's version, saved after another server committed since (here a
// merge waiting in memory; in a block write, a commit between its refresh and its store): the
// save replaces only the version the cells came from, so it fails and the other server's cell
// stays, where replacing the grid whole would lose it. Loaded again, the layer saves both.
TEST_F(SolidStoreGridTest, MergedCellsNeverReplaceAVersionNewerThanTheirOwn) {
  MakeGridWithAMissingCell(m_Path, 1);
  CVtrMemGrid_Solid layer(m_Path, nullptr);
  ASSERT_EQ(layer.Load(""), ErrNone);
  auto block = IntBlock(0, 0, 700);
  block->m_Transparency = 2;  // added to the layer's cells: the merge reads them
  ASSERT_EQ(layer.MergeBlock(block.get()), ErrNone);
  OtherServerWrites(m_Path, 3, 4, 900);
  EXPECT_EQ(layer.Save(""), ErrGridCannotWrite);
  std::vector<int32_t> stored = ReadIntGrid(m_Path);
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kRows * kCols));
  EXPECT_EQ(stored[3 * kCols + 4], 900);
  EXPECT_NE(stored[0], layer.CellInt(0, 0));  // nothing of the failed save was stored

  // A block write merges onto the version there now, and the replacement of it lands.
  ASSERT_EQ(layer.Refresh(), ErrNone);
  const int32_t before = layer.CellInt(1, 1);
  ASSERT_EQ(layer.PutBlock(block.get()), ErrNone);
  stored = ReadIntGrid(m_Path);
  EXPECT_EQ(stored[3 * kCols + 4], 900);
  EXPECT_EQ(stored[kCols + 1], before == CGIO::MissingInt() ? 700 : before + 700);
}

// The replacement of a given version: refused once another version is the head, stored while
// that version is.
TEST_F(SolidStoreGridTest, AReplacementOfAVersionFailsOnceAnotherIsTheHead) {
  MakeGridWithAMissingCell(m_Path, 1);
  const CGridStamp seen = StampOf(m_Path);
  const CGridWindow& window = CGIO::AccessWindow();
  std::vector<int32_t> cells(static_cast<std::size_t>(window.m_Rows) * window.m_Cols, 5);
  OtherServerWrites(m_Path, 3, 4, 900);
  CMissingSwap none;
  EXPECT_EQ(ReplaceStoredGrid(m_Path, CCellPtr(cells.data()), window, &none, seen),
            ErrGridCannotWrite);
  EXPECT_EQ(ReadIntGrid(m_Path)[3 * kCols + 4], 900);
  EXPECT_EQ(ReplaceStoredGrid(m_Path, CCellPtr(cells.data()), window, &none, StampOf(m_Path)),
            ErrNone);
  EXPECT_EQ(ReadIntGrid(m_Path)[3 * kCols + 4], 5);
}

}  // namespace
}  // namespace memgrid_test
}  // namespace vantrel
