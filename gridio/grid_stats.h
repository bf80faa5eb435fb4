#pragma once
// Statistics of a grid's valid cells (minimum, maximum, mean, population standard deviation),
// computed once and kept beside the grid: in a sidecar file in the library's own grid folders
// (whose figures are kept in memory as well once read), in memory for grids whose folder the
// library does not write (ArcInfo grids). A kept result is
// used only while the grid keeps the identity it had when they were computed (its data file's
// device, inode, size, modification and change times: grid_identity.h), and figures of a grid
// whose identity was not settled yet are not kept.

#include <string>

namespace corvane_gridio {

struct GridStats {
  double min = 0.0, max = 0.0, mean = 0.0, std_dev = 0.0;
  long long count = 0;  // valid cells; all four figures are 0 when there are none
};

// The statistics of the grid in `folder`, computed when no kept result is current.
bool GetGridStats(const std::string& folder, GridStats* out);

// Forgets kept statistics of `folder` (its cells changed).
void InvalidateStats(const std::string& folder);

}  // namespace corvane_gridio
