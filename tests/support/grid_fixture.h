#pragma once
// For tests (and benchmarks) that make stored grids themselves through the raster library, as
// loaded by the storage facade: the library's access window set together with the facade's
// current window, and a grid created and written row by row.

#include <string>

namespace vantrel {
namespace testing_support {

// Sets the library's access window to `rows` x `cols` cells of `cell_size` from (x_ll, y_ll)
// and copies the window it took into the facade's current window. The library's answer
// (negative when it refuses the window).
int SetGridWindow(int rows, int cols, double x_ll, double y_ll, double cell_size);

// Creates a grid of `cell_type` (1 integer, 2 float) at `path` over `box` with cells of
// `cell_size`, and writes `rows` window rows of `cols` cells from `cells` (row-major, four bytes
// a cell) through the library's window in force. Empty on success, else what failed.
std::string WriteLibraryGrid(const std::string& path, int cell_type, double cell_size,
                             const double* box, int rows, int cols, const void* cells);

}  // namespace testing_support
}  // namespace vantrel
