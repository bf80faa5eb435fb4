#pragma once
// The server's access window as the `corvane` subcommands see it: asking for it, setting it,
// making it, and choosing it for one grid (set from the grid when none is set; refused when the
// grid lies wholly outside the window in force).

#include <cstdint>
#include <string>

#include "client/cli_commands.h"
#include "client/cli_report.h"
#include "client/grid_geometry.h"

namespace vantrel {
namespace cli {

// Rows, columns, lower-left corner and cell size, of a window or of a stored grid.
using Window = ::vantrel::GridGeometry;

// "W, S, E, N" with every digit a double carries.
std::string BoundsText(const Window& w);

// The window's fields for the JSON object.
JsonObject WindowFields(const Window& w);

// AccWndGet. kExitOk with *have false when no window is set.
int GetWindow(const CliContext& context, const char* name, Window* window, bool* have);

// AccWndMake; the answer is the window in force, which may not be the one asked for.
int MakeWindow(const CliContext& context, const char* name, const Window& asked, Window* window);

// AccWndSet from `grid`; a window already in force is accepted and reported (`*kept`).
int SetWindowFromGrid(const CliContext& context, const char* name, const std::string& grid,
                      Window* window, bool* kept);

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
