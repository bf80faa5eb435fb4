// Entry points of the process-wide access window. Private (per-layer) windows are not offered:
// their entry points resolve and answer a negative result.

#include <cmath>

#include "gridio/exported.h"
#include "gridio/library_state.h"
#include "gridio/window.h"

using namespace corvane_gridio;

namespace {

constexpr int kNotOffered = -1;

// The generation after the current window's: every window set or cleared here takes the next
// one, so the current window always holds the last one given.
std::uint64_t NextGeneration() { return CurrentWindow().generation + 1; }

}  // namespace

extern "C" {

int AccessWindowSet(const double* box, double cell_size, double* out_box) {
  GRIDIO_ENTER();
  // Built in a local first, so that when MakeWindow refuses the input the current window and its
  // generation stay as they were.
  Window w;
  if (!MakeWindow(box, cell_size, &w)) return -1;
  w.generation = NextGeneration();
  CurrentWindow() = w;
  if (out_box != nullptr) {
    for (int i = 0; i < 4; ++i) out_box[i] = w.box[i];
  }
  return 1;
}

int WindowRows(void) {
  GRIDIO_ENTER();
  return CurrentWindow().rows;
}

int WindowCols(void) {
  GRIDIO_ENTER();
  return CurrentWindow().cols;
}

int WindowBox(double* box) {
  GRIDIO_ENTER();
  const Window& w = CurrentWindow();
  if (box == nullptr || !w.IsSet()) return -1;
  for (int i = 0; i < 4; ++i) box[i] = w.box[i];
  return 1;
}

int XY2WindowColRow(double x, double y, int* col, int* row) {
  GRIDIO_ENTER();
  const Window& w = CurrentWindow();
  if (!w.IsSet() || col == nullptr || row == nullptr) return -1;
  // Columns count from x-min and rows downward from y-max: with x-min 0, y-max 100 and cell size
  // 10, the point (25, 95) gives column 2, row 0.
  const double c = std::floor((x - w.box[0]) / w.cell_size);
  const double r = std::floor((w.box[3] - y) / w.cell_size);
  // Range-checked as doubles before the casts, and negated so that a NaN fails too; c equal to
  // cols is already outside. On failure col and row stay unwritten.
  if (!(c >= 0.0 && c < w.cols && r >= 0.0 && r < w.rows)) return -1;
  *col = static_cast<int>(c);
  *row = static_cast<int>(r);
  return 1;
}

int AccessWindowClear(void) {
  GRIDIO_ENTER();
  Window cleared;
  cleared.generation = NextGeneration();
  CurrentWindow() = cleared;
  return 1;
}

// The private entry points ignore their arguments, so output buffers keep their old contents.
int PrivateAccessWindowSet(int, const double*, double, double*) { return kNotOffered; }
int PrivateWindowCols(int) { return kNotOffered; }
int PrivateWindowRows(int) { return kNotOffered; }
int PrivateWindowBox(int, double*) { return kNotOffered; }
int XY2PrivateWindowColRow(int, double, double, int*, int*) { return kNotOffered; }
int PrivateAccessWindowClear(int) { return kNotOffered; }

}  // extern "C"
