/*
 * Turns a requested box and cell size into whole rows and columns, and holds the one window the
 * process shares; MakeWindow stores its result only where the caller points it.
 */
#include "gridio/window.h"

#include <climits>
#include <cmath>

namespace corvane_gridio {

long long CellCount(double extent, double cell_size) {
  if (!(cell_size > 0.0) || !(extent > 0.0) || !std::isfinite(extent) ||
      !std::isfinite(cell_size)) {
    return -1;
  }
  const double cells = extent / cell_size;
  if (!(cells < static_cast<double>(INT_MAX))) return -1;
  const double nearest = std::round(cells);
  // An extent of 10 with cells of 3 gives 3.33 and so 4 cells, while 3.0000001 counts as 3 and not
  // 4.
  const double count = std::fabs(cells - nearest) <= 1e-6 ? nearest : std::ceil(cells);
  if (count < 1.0) return -1;
  return static_cast<long long>(count);
}

bool MakeWindow(const double* box, double cell_size, Window* out) {
  if (box == nullptr || out == nullptr) return false;
  // Copy first: the caller may pass the same array as input and output box.
  const double x_min = box[0], y_min = box[1], x_max = box[2], y_max = box[3];
  const long long cols = CellCount(x_max - x_min, cell_size);
  const long long rows = CellCount(y_max - y_min, cell_size);
  if (cols < 0 || rows < 0) return false;
  // Nothing is stored until both counts have passed; `generation` is left for the caller to
  // change.
  out->cell_size = cell_size;
  out->rows = static_cast<int>(rows);
  out->cols = static_cast<int>(cols);
  out->box[0] = x_min;
  out->box[1] = y_min;
  out->box[2] = x_min + static_cast<double>(cols) * cell_size;
  out->box[3] = y_min + static_cast<double>(rows) * cell_size;
  return true;
}

Window& CurrentWindow() {
  static Window window;
  return window;
}

}  // namespace corvane_gridio
