#pragma once
// The process-wide access window: a rectangle and a square cell size through which every grid
// is read and written. Row 0 is the northern edge; the lower-left corner of the requested box is
// kept when the box is widened to a whole number of cells.

#include <cstdint>

namespace corvane_gridio {

struct Window {
  double cell_size = 0.0;
  int rows = 0;
  int cols = 0;
  double box[4] = {0.0, 0.0, 0.0, 0.0};  // x-min, y-min, x-max, y-max
  // Changes on every set or clear, so layers know when their column mapping is stale.
  std::uint64_t generation = 0;
  bool IsSet() const { return rows > 0 && cols > 0 && cell_size > 0.0; }
};

// Whole cells spanning `extent`: the nearest whole number when within 1e-6 of it, else rounded
// up. Negative when the extent or the cell size is not positive, NaN, or the count exceeds int.
long long CellCount(double extent, double cell_size);

// Computes the window for `box` and `cell_size` into `out`; false (out untouched) when the cell
// size or the box is empty, NaN or too large.
bool MakeWindow(const double* box, double cell_size, Window* out);

// The process-wide window (callers hold the library lock).
Window& CurrentWindow();

}  // namespace corvane_gridio
