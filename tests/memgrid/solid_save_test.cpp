// Saving a solid layer never loses the stored grid: a save cut short by a failing row write
// leaves the old grid readable with its old cells and nothing behind; a grid whose name only
// looks like a temporary one is never touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "memgrid/grid_writer.h"
#include "memgrid/mem_grid_solid.h"
#include "storage/gio.h"
#include "tests/memgrid/layer_fixture.h"

namespace vantrel {
namespace memgrid_test {
namespace {

// Every file and folder under `folder`, relative to it, sorted.
std::vector<std::string> Tree(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class SolidSaveTest : public LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    if (IsSkipped()) return;
    m_Path = GridPath("g");
    for (int k = 0; k < kRows * kCols; ++k) m_Old.push_back(k * 3);
    MakeIntGrid(m_Path, m_Old);
  }
  // A block that sets every cell of the layer to 555.
  static std::shared_ptr<CVtrPk_BlockOp> WholeBlock() {
    auto p = BlockRequest(1, 0, 0, kRows, kCols);
    p->m_BlkDataINT.assign(kRows * kCols, 555);
    return p;
  }
  std::string m_Path;
  std::vector<int32_t> m_Old;
};

TEST_F(SolidSaveTest, AFailingWriteOfTheChangedCellsLeavesTheOldGrid) {
  if (!FaultsAvailable()) GTEST_SKIP() << "the raster library with a failing row write is not built";
  // The changed cells go to the stored grid in place, in one rectangle. A block whose merge
  // gives its own cells is stored before it is merged: a failure leaves the layer as it was.
  // Any other block is merged first: the layer keeps its merged cells and a later save
  // stores them.
  struct Case {
    const char* name;
    int32_t first_cell;  // the block's cell 0 (-9999 is its missing value)
    int32_t layer_cell;  // the layer's cell 0 after the failed write
    int32_t saved_cell;  // and the stored grid's cell 1 after a later save
  };
  const Case cases[] = {
      {"stored first", 555, 0, 3},
      {"merged first", -9999, CGIO::MissingInt(), 555},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CVtrMemGrid_Solid layer(m_Path, nullptr);
    ASSERT_EQ(layer.Load(""), ErrNone);
    auto block = WholeBlock();
    block->m_BlkDataINT[0] = c.first_cell;
    {
      CPutRowFault fault(1);
      EXPECT_EQ(layer.PutBlock(block.get()), ErrGridCannotWrite);
      EXPECT_EQ(fault.Calls(), 1);
    }
    EXPECT_EQ(ReadIntGrid(m_Path), m_Old);
    EXPECT_EQ(Tree(m_Dir.path()), (std::vector<std::string>{"g", "g/grid.tif"}));
    EXPECT_EQ(layer.m_Path, m_Path);
    EXPECT_EQ(layer.IntCells()[0], c.layer_cell);
    EXPECT_EQ(layer.IntCells()[1], c.saved_cell);
    ASSERT_EQ(layer.Save(""), ErrNone);
    EXPECT_EQ(ReadIntGrid(m_Path)[1], c.saved_cell);
    EXPECT_EQ(ReadIntGrid(m_Path), std::vector<int32_t>(layer.IntCells().begin(),
                                                        layer.IntCells().end()));
  }
}

TEST_F(SolidSaveTest, WholeGridWriteFailingHalfWayLeavesTheOldGrid) {
  if (!FaultsAvailable()) GTEST_SKIP() << "the raster library with a failing row write is not built";
  // A whole grid goes to the library in bands of about 4 MiB: the small grid in one, the
  // 8 MiB one in two, whose second fails after the first is stored in the new file.
  struct Case {
    int32_t rows, cols;
    int failing_write;
  };
  for (const Case c : {Case{kRows, kCols, 1}, Case{2048, 1024, 2}}) {
    SCOPED_TRACE(c.rows);
    SetWindow(c.rows, c.cols, 100, 200, 10);
    std::vector<int32_t> old;
    for (int k = 0; k < c.rows * c.cols; ++k) old.push_back(k * 3);
    MakeIntGrid(m_Path, old);
    CVtrMemGrid_Solid layer(m_Path, nullptr);
    auto p = std::make_unique<CVtrPk_GridOp>();
    p->m_GrdCellType = 1;
    p->m_GrdCountY = c.rows;
    p->m_GrdCountX = c.cols;
    p->m_CoordXLL = 100;
    p->m_CoordYLL = 200;
    p->m_CellSize = 10;
    p->m_MissingINT = 9;
    p->m_GrdDataINT.assign(static_cast<std::size_t>(c.rows) * c.cols, 8);
    p->m_GrdDataINT.back() = 9;
    {
      CPutRowFault fault(c.failing_write);
      EXPECT_EQ(layer.PutGrid(p.get()), ErrGridCannotWrite);
      EXPECT_EQ(fault.Calls(), c.failing_write);
    }
    EXPECT_EQ(ReadIntGrid(m_Path), old);
    EXPECT_EQ(Tree(m_Dir.path()), (std::vector<std::string>{"g", "g/grid.tif"}));
    // The layer holds the packet's cells with its missing ones mapped, also those the save
    // did not reach.
    EXPECT_EQ(layer.IntCells().front(), 8);
    EXPECT_EQ(layer.IntCells().back(), CGIO::MissingInt());
  }
}

TEST_F(SolidSaveTest, AGridNamedLikeATemporaryOneSurvivesSavesOfTheOther) {
  const std::vector<int32_t> theirs(kRows * kCols, -4);
  for (const char* name : {"g.saving", "g.tmp", "g~"}) MakeIntGrid(GridPath(name), theirs);
  CVtrMemGrid_Solid layer(m_Path, nullptr);
  ASSERT_EQ(layer.Load(""), ErrNone);
  ASSERT_EQ(layer.PutBlock(WholeBlock().get()), ErrNone);
  ASSERT_EQ(layer.Save(""), ErrNone);
  EXPECT_EQ(ReadIntGrid(m_Path), std::vector<int32_t>(kRows * kCols, 555));
  for (const char* name : {"g.saving", "g.tmp", "g~"}) {
    EXPECT_EQ(ReadIntGrid(GridPath(name)), theirs) << name;
  }
}

TEST_F(SolidSaveTest, SaveUnderAnotherPathLeavesTheFirstGrid) {
  CVtrMemGrid_Solid layer(m_Path, nullptr);
  ASSERT_EQ(layer.Load(""), ErrNone);
  const std::string other = GridPath("copy");
  ASSERT_EQ(layer.Save(other), ErrNone);
  EXPECT_EQ(layer.m_Path, other);
  EXPECT_EQ(ReadIntGrid(other), m_Old);
  EXPECT_EQ(ReadIntGrid(m_Path), m_Old);
}

TEST_F(SolidSaveTest, SaveWithoutWindowOrWithOtherGeometryWritesNothing) {
  CVtrMemGrid_Solid layer(m_Path, nullptr);
  ASSERT_EQ(layer.Load(""), ErrNone);
  layer.IntCells().assign(kRows * kCols, 1);
  SetWindow(kRows, kCols + 1, 100, 200, 10);
  EXPECT_EQ(layer.Save(""), ErrGridBadDimensions);
  ClearWindow();
  EXPECT_EQ(layer.Save(""), ErrGridNoAccessWindow);
  SetWindow(kRows, kCols, 100, 200, 10);
  EXPECT_EQ(ReadIntGrid(m_Path), m_Old);
  EXPECT_EQ(layer.m_Path, m_Path);
}

}  // namespace
}  // namespace memgrid_test
}  // namespace vantrel
