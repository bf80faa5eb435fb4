/*
 * Creates one synthetic grid by driving the raster library through a fixed sequence: set-up,
 * access window, new layer, rows from the top index down, close, window cleared. The access window
 * covers the whole grid, so each row goes out complete from one reused buffer.
 */
#include "bench/perf/grids.h"

#include <vector>

#include "gridio/gridio.h"

namespace vantrel {
namespace perf {

bool WriteFloatGrid(const std::string& path, int side, std::string* error) {
  if (GridIOSetup() <= 0) return *error = "raster library set-up failed", false;
  const double box[4] = {0, 0, static_cast<double>(side), static_cast<double>(side)};
  double out_box[4];
  if (AccessWindowSet(box, 1.0, out_box) < 0) return *error = "window refused", false;
  const int handle = CellLayerCreate(path.c_str(), 2, 1, 2, 1.0, box);
  if (handle < 0) return *error = "cannot create " + path, false;
  float missing = 0;
  GetMissingFloat(&missing);
  std::vector<float> row(static_cast<std::size_t>(side));
  bool ok = true;
  for (int r = 0; r < side && ok; ++r) {
    for (int c = 0; c < side; ++c) {
      // The index runs on across rows, so missing cells shift sideways: at side 4096, row 0 has
      // one at column 0 and row 1 at column 75 (4171 = 43 x 97).
      const long long k = static_cast<long long>(r) * side + c;
      row[c] = k % 97 == 0 ? missing : r * 0.5f + c * 0.25f;
    }
    // A failed row ends the loop, but the layer is still closed and the window cleared below.
    ok = PutWindowRow(handle, r, row.data()) > 0;
  }
  // Closing publishes the cells to the file.
  if (CellLyrClose(handle) < 0) ok = false;
  AccessWindowClear();
  if (!ok) *error = "cannot write the rows of " + path;
  return ok;
}

}  // namespace perf
}  // namespace vantrel
