#pragma once
// The server's access window as the `corvane` subcommands see it: asking for it, setting it,
// and choosing it for one grid (set from the grid when none is set; refused when the grid lies
// wholly outside the window in force).

#include <cstdint>
#include <string>

#include "client/cli_commands.h"

namespace vantrel {
namespace cli {

// Rows, columns, lower-left corner and cell size, of a window or of a stored grid.
struct Window {
  int32_t rows = 0;
  int32_t cols = 0;
  double x_ll = 0;
  double y_ll = 0;
  double cell_size = 0;
  bool block_only = false;  // a window's mode: whole-grid requests refused
  int32_t cell_type = 0;    // a grid's cell type (1 integer, 2 float); 0 for a window

  double East() const { return x_ll + cols * cell_size; }
  double North() const { return y_ll + rows * cell_size; }
  bool SameGeometry(const Window& other) const;
  // True when the two rectangles share an area; touching edges do not count.
  bool Overlaps(const Window& other) const;
  // "W, S, E, N" with every digit a double carries.
  std::string BoundsText() const;
};

// AccWndGet. kExitOk with *have false when no window is set.
int GetWindow(const CliContext& context, const char* name, Window* window, bool* have);

// AccWndMake; the answer is the window in force, which may not be the one asked for.
int MakeWindow(const CliContext& context, const char* name, const Window& asked, Window* window);

// GridDescribe: the stored grid's own geometry and cell type.
int DescribeGrid(const CliContext& context, const char* name, const std::string& grid,
                 Window* geometry);

// The window in which `grid` is read: the one in force, or one set from the grid when the
// server has none. A grid wholly outside the window in force fails (kExitServerError) with a
// message that says so and how to work with another geometry. `*geometry` (may be null) gets
// the grid's own geometry.
int WindowForGrid(const CliContext& context, const char* name, const std::string& grid,
                  Window* window, Window* geometry = nullptr);

}  // namespace cli
}  // namespace vantrel
