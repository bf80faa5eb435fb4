// The solid layer: loading, cell reads, block merges and whole-grid writes, checked against what
// the raster library then reads back from the stored grid.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "memgrid/mem_grid_solid.h"
#include "shell/multi_log.h"
#include "storage/gio.h"
#include "tests/memgrid/layer_fixture.h"

namespace vantrel {
namespace memgrid_test {
namespace {

// Checks a solid layer's loads and writes against a small stored integer grid in which a cell
// holds its own index, so a cell put in the wrong place shows up as a wrong number. The tests
// build a layer on that grid's path, usually load it, hand it a block or a whole grid, and read
// the grid back through the raster library. Refused writes must leave the stored grid as it was,
// and several tests compare the layer's cells in memory as well. The access window must be set
// before a load, since the layer takes its extent from it.
class SolidTest : public LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the grid
    // would still be made.
    if (IsSkipped()) return;
    m_Path = GridPath("g");
    for (int k = 0; k < kRows * kCols; ++k) m_Cells.push_back(k);
    // With 5 columns, index 7 is row 1, column 2 (1 * 5 + 2).
    m_Cells[7] = CGIO::MissingInt();
    MakeIntGrid(m_Path, m_Cells);
  }
  std::string m_Path;
  std::vector<int32_t> m_Cells;
};

TEST_F(SolidTest, LoadHoldsTheWindowAndLogsTheOpen) {
  CRecordingLog log;
  CVtrMemGrid_Solid layer(m_Path, &log);
  ASSERT_EQ(layer.Load(""), ErrNone);
  EXPECT_EQ(layer.m_Path, m_Path);
  EXPECT_EQ(layer.m_GrdCellType, 1);
  EXPECT_EQ(layer.m_GrdCountY, kRows);
  EXPECT_EQ(layer.m_GrdCountX, kCols);
  EXPECT_EQ(layer.m_CoordXLL, 100);
  EXPECT_EQ(layer.m_CoordYLL, 200);
  EXPECT_EQ(layer.m_CellSize, 10);
  EXPECT_EQ(std::vector<int32_t>(layer.IntCells().begin(), layer.IntCells().end()), m_Cells);
  EXPECT_TRUE(layer.FloatCells().empty());
  ASSERT_EQ(log.m_Lines.size(), 1u);
  // rfind with position 0 tests for a prefix, which leaves the handle number after it free to
  // vary.
  EXPECT_EQ(log.m_Lines[0].rfind("Successfully opened layer: " + m_Path + " with handle ", 0), 0u);
  // Cell reads: outside gives missing, a missing cell stays missing in the other type.
  EXPECT_EQ(layer.CellInt(0, 3), 3);
  EXPECT_EQ(layer.CellInt(-1, 0), CGIO::MissingInt());
  // Row 0, column 5 would be flat index 5, the first cell of row 1, if only the index were checked
  // and not the column.
  EXPECT_EQ(layer.CellInt(0, kCols), CGIO::MissingInt());
  EXPECT_EQ(layer.CellFloat(1, 2), CGIO::MissingFloat());
  EXPECT_EQ(layer.CellFloat(3, 4), 19.0f);
}

TEST_F(SolidTest, FailedLoadsResetTheLayerAndNoWindowChangesNothing) {
  // The log may be null: loads then run, and fail, without logging.
  CVtrMemGrid_Solid missing(GridPath("nothing_here"), nullptr);
  EXPECT_EQ(missing.Load(""), ErrGridCannotFind);
  EXPECT_EQ(missing.m_Path, "");
  EXPECT_EQ(missing.m_GrdCountY, 0);
  EXPECT_EQ(missing.m_Status, ErrGridCannotFind);

  CVtrMemGrid_Solid layer(m_Path, nullptr);
  ASSERT_EQ(layer.Load(""), ErrNone);
  // Unlike a failed open, a load without a window is refused before the layer is reset, so the
  // path and cells held from the earlier load survive.
  ClearWindow();
  EXPECT_EQ(layer.Load(""), ErrGridNoAccessWindow);
  EXPECT_EQ(layer.m_Path, m_Path);
  EXPECT_EQ(layer.IntCells().size(), m_Cells.size());
}

TEST_F(SolidTest, AWindowTooLargeToHoldIsLoggedAndAnswersMemAlloc) {
  // Rows x columns far beyond what can be allocated (and beyond 32 bits).
  CGridWindow& window = CGIO::AccessWindow();
  // AccessWindow returns a reference, so this changes the window the load will use: 4e18 cells.
  window.m_Rows = 2000000000;
  window.m_Cols = 2000000000;
  CRecordingLog log;
  CVtrMemGrid_Solid layer(m_Path, &log);
  EXPECT_EQ(layer.Load(""), ErrGridMemAlloc);
  EXPECT_EQ(layer.m_Path, "");
  EXPECT_TRUE(layer.IntCells().empty());
  ASSERT_EQ(log.m_Lines.size(), 2u);
  EXPECT_EQ(log.m_Lines[1].rfind("Exception thrown while allocating memory for layer: " + m_Path +
                                     " [",
                                 0),
            0u);
}

TEST_F(SolidTest, PutBlockMergesSharedCellsAndStoresThem) {
  // What a shared cell holding a value becomes: 'v' the incoming value, 'M' missing, 'k' kept,
  // '+' the sum; and what the shared missing cell (1, 2) becomes.
  struct Case {
    int32_t transparency;
    int32_t incoming;  // every block cell; -9999 is the block's missing value
    char on_value;
    int32_t on_missing_cell;
  };
  const int32_t M = CGIO::MissingInt();
  // Transparency 0 lets missing block cells overwrite, while 1 and 2 skip them. With 2, a missing
  // layer cell takes the incoming 5 as it is, having nothing to add to. A value outside these,
  // such as 7, keeps every cell, yet PutBlock still answers ErrNone.
  const Case cases[] = {
      {0, 5, 'v', 5}, {0, -9999, 'M', M}, {1, 5, 'v', 5}, {1, -9999, 'k', M},
      {2, 5, '+', 5}, {2, -9999, 'k', M}, {7, 5, 'k', M},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "transparency " << c.transparency << " incoming "
                                      << c.incoming);
    // The previous case stored its merge, so the grid is made afresh; otherwise the sums would
    // start from already changed cells.
    MakeIntGrid(m_Path, m_Cells);
    CVtrMemGrid_Solid layer(m_Path, nullptr);
    ASSERT_EQ(layer.Load(""), ErrNone);
    // Rows -1..1, columns 2..6: the shared cells are rows 0-1, columns 2-4.
    auto p = BlockRequest(1, -1, 2, 3, 5);
    p->m_Transparency = c.transparency;
    p->m_BlkDataINT.assign(15, c.incoming);
    ASSERT_EQ(layer.PutBlock(p.get()), ErrNone);
    std::vector<int32_t> expected = m_Cells;
    // These are the shared cells apart from 7, which is set on its own below. With transparency 2
    // and incoming 5, cell 8 becomes 13 and cell 7 becomes 5. Comparing whole grids also catches
    // block columns 5 and 6 wrapping into the next row.
    for (const int k : {2, 3, 4, 8, 9}) {
      const int32_t old = m_Cells[k];
      expected[k] = c.on_value == 'v' ? c.incoming
                    : c.on_value == 'M' ? M
                    : c.on_value == '+' ? old + c.incoming
                                        : old;
    }
    expected[7] = c.on_missing_cell;
    EXPECT_EQ(ReadIntGrid(m_Path), expected);
    EXPECT_EQ(std::vector<int32_t>(layer.IntCells().begin(), layer.IntCells().end()), expected);
  }
}

TEST_F(SolidTest, FloatBlockIntoIntegerLayerUsesTheBlocksMissingValues) {
  CVtrMemGrid_Solid layer(m_Path, nullptr);
  ASSERT_EQ(layer.Load(""), ErrNone);
  auto p = BlockRequest(2, 0, 0, 1, 4);
  p->m_Transparency = 0;
  // Conversion cuts toward zero: 2.9 gives 2 and -2.9 gives -2, where rounding would give 3 and
  // -3.
  p->m_BlkDataFLT = {2.9f, -2.9f, -9999.5f, 12.0f};
  ASSERT_EQ(layer.PutBlock(p.get()), ErrNone);
  const std::vector<int32_t> stored = ReadIntGrid(m_Path);
  ASSERT_EQ(stored.size(), m_Cells.size());
  EXPECT_EQ(stored[0], 2);
  EXPECT_EQ(stored[1], -2);
  EXPECT_EQ(stored[2], CGIO::MissingInt());  // the block's missing float, then replace
  EXPECT_EQ(stored[3], 12);
  EXPECT_EQ(stored[4], m_Cells[4]);
}

TEST_F(SolidTest, ShortOrHugeBlockWritesChangeNothing) {
  struct Case {
    int32_t type, rows, cols;
    std::size_t ints, floats;
    ErrorCode expected;
  };
  // Negative or huge dimensions answer ErrGridMemAlloc, not ErrGridBadDimensions. The last case
  // matters because 2147483647 squared wraps to 1 in 32 bits, so six cells would then seem enough.
  const Case cases[] = {
      {1, 2, 3, 5, 0, ErrGridBadDimensions},   // one integer cell short
      {2, 2, 3, 0, 5, ErrGridBadDimensions},   // one float cell short
      {2, 2, 3, 6, 0, ErrGridBadDimensions},   // the cells are in the array not in use
      {0, 2, 3, 0, 0, ErrGridBadDimensions},   // type 0 reads the float array
      {1, -2, 3, 6, 0, ErrGridMemAlloc},
      {1, 2147483647, 2147483647, 6, 0, ErrGridMemAlloc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " " << c.rows << "x" << c.cols);
    CVtrMemGrid_Solid layer(m_Path, nullptr);
    ASSERT_EQ(layer.Load(""), ErrNone);
    auto p = BlockRequest(c.type, 0, 0, c.rows, c.cols);
    // The grid's indexes stop at 19, so a stray 42 is easy to spot.
    p->m_BlkDataINT.assign(c.ints, 42);
    p->m_BlkDataFLT.assign(c.floats, 42.0f);
    EXPECT_EQ(layer.PutBlock(p.get()), c.expected);
    EXPECT_EQ(std::vector<int32_t>(layer.IntCells().begin(), layer.IntCells().end()), m_Cells);
    EXPECT_EQ(layer.m_Path, m_Path);
    EXPECT_EQ(ReadIntGrid(m_Path), m_Cells);
  }
}

class PutGridTest : public SolidTest {
 protected:
  // A whole-grid packet with every geometry field -1 and `cells` integer cells.
  static std::unique_ptr<CVtrPk_GridOp> GridPacket(std::size_t cells) {
    auto p = std::make_unique<CVtrPk_GridOp>();
    p->m_GrdCellType = 1;
    // In a geometry field -1 means "take the window's value", so a test sets only the field it is
    // about.
    p->m_GrdCountY = -1;
    p->m_GrdCountX = -1;
    p->m_CoordXLL = -1;
    p->m_CoordYLL = -1;
    p->m_CellSize = -1;
    // Here -1 is no such default: it is the cell value that counts as missing in this packet.
    p->m_MissingINT = -1;
    for (std::size_t k = 0; k < cells; ++k) p->m_GrdDataINT.push_back(static_cast<int32_t>(100 + k));
    return p;
  }
};

TEST_F(PutGridTest, GeometryOfMinusOneTakesTheWindows) {
  CVtrMemGrid_Solid layer(m_Path, nullptr);
  ASSERT_EQ(layer.Load(""), ErrNone);
  auto p = GridPacket(kRows * kCols);
  p->m_GrdDataINT[5] = -1;  // the packet's missing value
  ASSERT_EQ(layer.PutGrid(p.get()), ErrNone);
  // A successful write takes the cells out of the packet, so the same packet cannot be put twice.
  EXPECT_TRUE(p->m_GrdDataINT.empty());
  EXPECT_EQ(layer.m_GrdCountY, kRows);
  EXPECT_EQ(layer.m_CellSize, 10);
  std::vector<int32_t> expected;
  for (int k = 0; k < kRows * kCols; ++k) expected.push_back(100 + k);
  expected[5] = CGIO::MissingInt();
  EXPECT_EQ(ReadIntGrid(m_Path), expected);
}

TEST_F(PutGridTest, GeometryOffByTheLastBitFails) {
  CVtrMemGrid_Solid layer(m_Path, nullptr);
  ASSERT_EQ(layer.Load(""), ErrNone);
  auto p = GridPacket(kRows * kCols);
  // The next double above 10 is about 1.8e-15 away, so geometry is compared exactly, with no
  // tolerance.
  p->m_CellSize = std::nextafter(10.0, 11.0);
  EXPECT_EQ(layer.PutGrid(p.get()), ErrGridBadDimensions);
  EXPECT_EQ(ReadIntGrid(m_Path), m_Cells);
  p = GridPacket(kRows * kCols);
  p->m_CoordXLL = std::nextafter(100.0, 0.0);
  EXPECT_EQ(layer.PutGrid(p.get()), ErrGridBadDimensions);
  EXPECT_EQ(ReadIntGrid(m_Path), m_Cells);
}

TEST_F(PutGridTest, ArraysOfTheWrongLengthChangeNothing) {
  // The window needs 20 cells; 0, 19 and 21 are all refused, so an empty array is an error and not
  // a write of nothing.
  for (const std::size_t cells : {std::size_t{0}, std::size_t{kRows * kCols - 1},
                                  std::size_t{kRows * kCols + 1}}) {
    SCOPED_TRACE(cells);
    CVtrMemGrid_Solid layer(m_Path, nullptr);
    ASSERT_EQ(layer.Load(""), ErrNone);
    auto p = GridPacket(cells);
    EXPECT_EQ(layer.PutGrid(p.get()), ErrGridBadDimensions);
    // The length is checked before the cells are taken, so a refused packet keeps its array.
    EXPECT_EQ(p->m_GrdDataINT.size(), cells);  // not moved out
    EXPECT_EQ(std::vector<int32_t>(layer.IntCells().begin(), layer.IntCells().end()), m_Cells);
    EXPECT_EQ(ReadIntGrid(m_Path), m_Cells);
  }
  // Explicit geometry that matches the window but an array sized for another one.
  CVtrMemGrid_Solid layer(m_Path, nullptr);
  ASSERT_EQ(layer.Load(""), ErrNone);
  auto p = GridPacket(kRows * kCols);
  p->m_GrdCountY = kRows;
  // Six columns against the window's five: the packet declares 24 cells and carries 20.
  p->m_GrdCountX = kCols + 1;
  EXPECT_EQ(layer.PutGrid(p.get()), ErrGridBadDimensions);
  EXPECT_EQ(ReadIntGrid(m_Path), m_Cells);
}

TEST_F(PutGridTest, FloatGridWithItsOwnMissingValue) {
  CVtrMemGrid_Solid layer(m_Path, nullptr);
  // The layer is not loaded first: PutGrid works from the path and the window alone, and replaces
  // the stored integer grid with a float one.
  auto p = GridPacket(0);
  p->m_GrdCellType = 2;
  p->m_MissingFLT = -1.5f;
  for (int k = 0; k < kRows * kCols; ++k) p->m_GrdDataFLT.push_back(k + 0.5f);
  // The other cells run from 0.5 to 19.5, so only this one equals the packet's missing value, and
  // it must be stored as the library's own.
  p->m_GrdDataFLT[3] = -1.5f;
  ASSERT_EQ(layer.PutGrid(p.get()), ErrNone);
  const std::vector<float> stored = ReadFloatGrid(m_Path);
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kRows * kCols));
  EXPECT_EQ(stored[2], 2.5f);
  EXPECT_EQ(stored[3], CGIO::MissingFloat());
}

}  // namespace
}  // namespace memgrid_test
}  // namespace vantrel
