#pragma once
// Stored grids for the benchmark, written through the project's raster library (linked
// directly), so that the servers find complete grid folders under their root when they start.

#include <string>

namespace vantrel {
namespace perf {

// Writes a `side` x `side` float grid with cell size 1 and its lower-left corner at (0, 0)
// into the grid folder `path`: cell (row, column) holds row * 0.5 + column * 0.25, and every
// 97th cell is missing. False (with the reason in *error) when the library fails.
bool WriteFloatGrid(const std::string& path, int side, std::string* error);

}  // namespace perf
}  // namespace vantrel
