// How the access window falls on one grid, worked out from the grid's shape and the window
// alone: aligned windows shift by whole cells, others take the grid cell under each window
// cell's centre (a centre on a cell edge goes east or south), and a mapping is built once per
// window.

#include <gdal.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "gridio/grid_shape.h"
#include "gridio/window.h"
#include "gridio/window_mapping.h"

namespace gridio_test {
namespace {

using corvane_gridio::GridShape;
using corvane_gridio::Window;
using corvane_gridio::WindowMapping;

// The shape of a grid `cols` x `rows` of `cell` cells whose north-west corner is (x0, y1).
GridShape ShapeOf(int cols, int rows, double cell, double x0, double y1) {
  GDALAllRegister();
  GDALDatasetH ds =
      GDALCreate(GDALGetDriverByName("MEM"), "", cols, rows, 1, GDT_Float32, nullptr);
  double geo[6] = {x0, cell, 0.0, y1, 0.0, -cell};
  GDALSetGeoTransform(ds, geo);
  const std::optional<GridShape> shape = GridShape::Read(ds);
  GDALClose(ds);
  EXPECT_TRUE(shape.has_value());
  return shape.value_or(GridShape());
}

Window WindowOf(double x0, double y0, double cell, int cols, int rows, std::uint64_t generation) {
  Window w;
  w.cell_size = cell;
  w.cols = cols;
  w.rows = rows;
  w.box[0] = x0;
  w.box[1] = y0;
  w.box[2] = x0 + cols * cell;
  w.box[3] = y0 + rows * cell;
  w.generation = generation;
  return w;
}

TEST(WindowMappingTest, AlignedWindowsShiftByWholeCellsOthersTakeTheCellUnderTheCentre) {
  // A grid of 4 x 4 cells of side 10 from (0, 0) to (40, 40).
  const GridShape grid = ShapeOf(4, 4, 10.0, 0.0, 40.0);
  struct Case {
    const char* what;
    Window window;
    bool aligned;
    long long row_offset, col_offset;      // aligned
    std::vector<int> columns, rows;        // nearest: grid column / row per window one
  };
  const Case cases[] = {
      {"the grid itself", WindowOf(0, 0, 10, 4, 4, 1), true, 0, 0, {}, {}},
      {"shifted by whole cells, partly outside", WindowOf(-20, 10, 10, 3, 2, 2), true, 1, -2,
       {}, {}},
      {"shifted by a millionth of a cell still aligned", WindowOf(1e-6, 0, 10, 4, 4, 3), true,
       0, 0, {}, {}},
      {"half a cell off: the centre on an edge goes east and south",
       WindowOf(-5, -5, 10, 5, 5, 4), false, 0, 0, {0, 1, 2, 3, -1}, {0, 1, 2, 3, -1}},
      {"cells twice as fine", WindowOf(0, 20, 5, 4, 4, 5), false, 0, 0, {0, 0, 1, 1},
       {0, 0, 1, 1}},
      {"wholly outside the grid", WindowOf(100, 100, 5, 2, 2, 6), false, 0, 0, {-1, -1},
       {-1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WindowMapping map;
    EXPECT_TRUE(map.Update(grid, c.window));
    ASSERT_EQ(map.aligned(), c.aligned);
    if (c.aligned) {
      EXPECT_EQ(map.row_offset(), c.row_offset);
      EXPECT_EQ(map.col_offset(), c.col_offset);
      continue;
    }
    std::vector<int> columns, rows;
    int first = 1 << 30, last = -1;
    for (int i = 0; i < c.window.cols; ++i) {
      columns.push_back(map.GridColumn(i));
      if (columns.back() >= 0) {
        first = std::min(first, columns.back());
        last = std::max(last, columns.back());
      }
    }
    for (int i = 0; i < c.window.rows; ++i) rows.push_back(map.GridRow(i));
    EXPECT_EQ(columns, c.columns);
    EXPECT_EQ(rows, c.rows);
    // The columns the window touches, and none when it touches no column.
    EXPECT_EQ(map.last_column() < map.first_column(), last < 0);
    if (last >= 0) {
      EXPECT_EQ(map.first_column(), first);
      EXPECT_EQ(map.last_column(), last);
    }
  }
}

TEST(WindowMappingTest, IsBuiltOncePerWindowAndAgainWhenForgotten) {
  const GridShape grid = ShapeOf(4, 4, 10.0, 0.0, 40.0);
  WindowMapping map;
  const Window first = WindowOf(0, 0, 10, 4, 4, 7);
  EXPECT_TRUE(map.Update(grid, first));
  EXPECT_FALSE(map.Update(grid, first));
  // Another window (a new generation) is mapped anew.
  const Window again = WindowOf(-5, -5, 10, 5, 5, 8);
  EXPECT_TRUE(map.Update(grid, again));
  EXPECT_FALSE(map.aligned());
  map.Forget();
  EXPECT_TRUE(map.Update(grid, again));
  EXPECT_FALSE(map.Update(grid, again));
}

}  // namespace
}  // namespace gridio_test
