#pragma once
// `corvane render GRID OUT.png`: a picture of a grid as the server sees it through the access
// window, for a quick look at a grid without a GIS.

#include <string>
#include <vector>

#include "client/cli_commands.h"

namespace vantrel {
namespace cli {

// Fetches the grid (the whole access window, set from the grid when none is set, or one block
// with --block ROW COL ROWS COLS), maps its valid cells from their minimum to their maximum
// through a colour ramp (--ramp terrain|gray, terrain by default), optionally multiplies the
// colours by a hillshade computed from the cell size (--hillshade), and writes an RGBA PNG in
// which missing cells are fully transparent. Exit codes as for every subcommand; a PNG that
// cannot be written exits with kExitServerError after saying why.
int RunRender(const CliContext& context, const std::vector<std::string>& args);

}  // namespace cli
}  // namespace vantrel
