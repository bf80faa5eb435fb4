// The process-wide access window: how a box becomes whole cells, and what is refused.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gridio/gridio.h"

namespace {

// The box holds the low x, low y, high x and high y. Columns come from the x span and rows from
// the y span, so the first case, 10 wide and 5 high, expects rows 5 and cols 10.
struct RoundingCase {
  const char* what;
  double box[4];
  double cell_size;
  int rows, cols;
};

TEST(AccessWindowSet, RoundsToNearestWithinOneMillionthElseUpKeepingLowerLeft) {
  // The 1e-7 cases lie within the tolerance: 10.0000001 cells count as 10, while 10.4 count as 11.
  // The tolerance also matters for 0.1 / 0.025, which floating point may not give as exactly 4.
  const RoundingCase cases[] = {
      {"whole cells", {100.0, 200.0, 110.0, 205.0}, 1.0, 5, 10},
      {"1e-7 of a cell short", {100.0, 200.0, 110.0 - 1e-7, 205.0 - 1e-7}, 1.0, 5, 10},
      {"1e-7 of a cell over", {100.0, 200.0, 110.0 + 1e-7, 205.0 + 1e-7}, 1.0, 5, 10},
      {"0.4 of a cell over rounds up", {100.0, 200.0, 110.4, 205.4}, 1.0, 6, 11},
      {"0.6 of a cell short rounds up", {0.0, 0.0, 2.4, 1.4}, 1.0, 2, 3},
      {"fractional cell size", {-76.4, 6.9, -76.3, 7.0}, 0.025, 4, 4},
      {"single cell", {5.0, 5.0, 5.3, 5.3}, 1.0, 1, 1},
  };
  for (const RoundingCase& c : cases) {
    SCOPED_TRACE(c.what);
    double out[4] = {0, 0, 0, 0};
    ASSERT_GT(AccessWindowSet(c.box, c.cell_size, out), 0);
    EXPECT_EQ(WindowRows(), c.rows);
    EXPECT_EQ(WindowCols(), c.cols);
    // The lower left corner is the anchor; the upper right one is recomputed from the cell count,
    // so 110.4 comes back as 111.
    EXPECT_DOUBLE_EQ(out[0], c.box[0]);
    EXPECT_DOUBLE_EQ(out[1], c.box[1]);
    EXPECT_NEAR(out[2], c.box[0] + c.cols * c.cell_size, 1e-9);
    EXPECT_NEAR(out[3], c.box[1] + c.rows * c.cell_size, 1e-9);
    // The stored window must be the rounded box handed back, not the one asked for.
    double kept[4];
    ASSERT_GT(WindowBox(kept), 0);
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(kept[i], out[i]);
  }
}

TEST(AccessWindowSet, OutputMayBeTheInputBox) {
  // Input and output share one array: 2.5 columns become 3 and 1.2 rows become 2, which moves the
  // upper corner to 13 and 22.
  double box[4] = {10.0, 20.0, 12.5, 21.2};
  ASSERT_GT(AccessWindowSet(box, 1.0, box), 0);
  EXPECT_EQ(WindowCols(), 3);
  EXPECT_EQ(WindowRows(), 2);
  EXPECT_DOUBLE_EQ(box[0], 10.0);
  EXPECT_DOUBLE_EQ(box[1], 20.0);
  EXPECT_DOUBLE_EQ(box[2], 13.0);
  EXPECT_DOUBLE_EQ(box[3], 22.0);
}

TEST(AccessWindowSet, RefusesEmptyBoxesAndBadCellSizesLeavingTheWindow) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Bad {
    const char* what;
    double box[4];
    double cell_size;
  } cases[] = {
      {"zero cell size", {0, 0, 10, 10}, 0.0},
      {"negative cell size", {0, 0, 10, 10}, -1.0},
      {"NaN cell size", {0, 0, 10, 10}, nan},
      {"infinite cell size", {0, 0, 10, 10}, inf},
      {"zero width", {0, 0, 0, 10}, 1.0},
      {"inverted height", {0, 10, 10, 0}, 1.0},
      {"NaN corner", {nan, 0, 10, 10}, 1.0},
      {"more columns than an int holds", {0, 0, 1e12, 1}, 1e-3},
  };
  // A valid window of 3 rows and 7 columns is set first, so that a refused call that changed or
  // cleared it would show.
  double good[4] = {0, 0, 7, 3};
  ASSERT_GT(AccessWindowSet(good, 1.0, good), 0);
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    double out[4] = {-1, -1, -1, -1};
    EXPECT_LT(AccessWindowSet(c.box, c.cell_size, out), 0);
    EXPECT_EQ(WindowRows(), 3);
    EXPECT_EQ(WindowCols(), 7);
  }
  EXPECT_LT(AccessWindowSet(nullptr, 1.0, nullptr), 0);
}

TEST(AccessWindowClear, EmptiesTheWindow) {
  double box[4] = {0, 0, 4, 4};
  ASSERT_GT(AccessWindowSet(box, 1.0, box), 0);
  EXPECT_GT(AccessWindowClear(), 0);
  EXPECT_EQ(WindowRows(), 0);
  EXPECT_EQ(WindowCols(), 0);
  // Left unset because the call must fail: a cleared window has no box to give.
  double out[4];
  EXPECT_LT(WindowBox(out), 0);
}

TEST(XY2WindowColRow, CountsRowsFromTheNorthernEdge) {
  double box[4] = {100, 50, 110, 55};
  ASSERT_GT(AccessWindowSet(box, 1.0, box), 0);
  // Neither start value is a valid index, so a result of 0 proves that the call wrote it.
  int col = -1, row = -1;
  ASSERT_GT(XY2WindowColRow(100.5, 54.5, &col, &row), 0);
  EXPECT_EQ(col, 0);
  EXPECT_EQ(row, 0);
  // Rows count down from y = 55: 55 - 50.1 = 4.9 lies in row 4, and 109.9 - 100 = 9.9 in column 9.
  ASSERT_GT(XY2WindowColRow(109.9, 50.1, &col, &row), 0);
  EXPECT_EQ(col, 9);
  EXPECT_EQ(row, 4);
  // Points 0.1 beyond the west and north edges are refused, not clamped to the nearest cell.
  EXPECT_LT(XY2WindowColRow(99.9, 52, &col, &row), 0);
  EXPECT_LT(XY2WindowColRow(105, 55.1, &col, &row), 0);
}

}  // namespace
