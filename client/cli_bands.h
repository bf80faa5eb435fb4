#pragma once
// Whole grids moved through block requests, in bands of rows of about 8 Mi cells each, for
// servers that work block by block (pull and push).

#include <string>

#include "client/cli_commands.h"
#include "client/cli_window.h"
#include "client/geotiff_file.h"

namespace vantrel {
namespace cli {

// Reads every row of window `w` of `grid` into `*raster` (rows, columns and cells; the first
// band settles the cell type, the grid's own). A progress bar labelled "pull" follows the rows.
int PullBands(const CliContext& context, const std::string& grid, const Window& w,
              RasterCells* raster);

// Writes every row of `raster` into `grid` from window row 0, column 0. A progress bar labelled
// "push" follows the rows.
int PushBands(const CliContext& context, const std::string& grid, const RasterCells& raster);

}  // namespace cli
}  // namespace vantrel
