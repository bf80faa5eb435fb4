// corvane pull: a whole grid, as seen through the access window, into a local GeoTIFF. It moves
// in one request while the server holds layers in memory, in bands of rows through block
// requests when it works block by block.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "client/cli_bands.h"
#include "client/cli_commands.h"
#include "client/cli_exchange.h"
#include "client/cli_help.h"
#include "client/cli_numbers.h"
#include "client/cli_progress.h"
#include "client/cli_window.h"
#include "client/geotiff_file.h"
#include "protocol/packets.h"

namespace vantrel {
namespace cli {
namespace {

const Help kPull = {
    "pull", "pull GRID FILE.tif [--a_srs SRS]",
    "Writes the grid, as seen through the access window (set from the grid when none\n"
    "is set), to a GeoTIFF whose nodata value marks missing cells. A grid wholly\n"
    "outside the window in force is refused, rather than written as a file of missing\n"
    "cells.\n"
    "--a_srs SRS  the coordinate system to assign to the file (the server keeps none):\n"
    "             EPSG:4326, a WKT or PROJ text, or a file that holds one"};

struct PullArgs {
  std::string grid, file;
  std::string wkt;  // --a_srs, as WKT
};

// -1 to go on, else the exit code to end with.
int Parse(const std::vector<std::string>& args, PullArgs* a) {
  const ParsedArgs parsed = ParseArgs(args, {"--a_srs"});
  if (int done = CheckArgs(kPull, parsed, 2, 2); done >= 0) return done;
  a->grid = parsed.positional[0];
  a->file = parsed.positional[1];
  std::string error;
  if (parsed.Given("--a_srs") && !SrsToWkt(parsed.Value("--a_srs"), &a->wkt, &error)) {
    return UsageError(kPull, error);
  }
  return -1;
}

// One GridLoad of the whole window into `*raster`; `*too_big` when the server works block by
// block (and `*raster` is left as it was).
int LoadWhole(const CliContext& context, const std::string& grid, const Window& w,
              RasterCells* raster, bool* too_big) {
  auto request = std::make_shared<CVtrPk_GridOp>();
  request->m_GridName = grid;
  request->m_MissingINT = kMissingInt;
  request->m_MissingFLT = kMissingFloat;
  std::shared_ptr<CVtrPk_GridOp> r;
  Progress progress(context, "pull");
  ExchangeHow how;
  how.window_cells = WindowCells(w);
  how.progress = progress.Of(true);
  const int code = Exchange(context, "pull", request, GridLoad, &r, {ErrGridTooBig}, how);
  if (code != kExitOk) return code;
  *too_big = r->m_ErrorCode == ErrGridTooBig;
  if (*too_big) return kExitOk;
  const bool ints = r->m_GrdCellType == 1;
  if (int bad = CheckCells(context, "pull", ints ? r->m_GrdDataINT.size() : r->m_GrdDataFLT.size(),
                           r->m_GrdCountY, r->m_GrdCountX);
      bad != kExitOk) {
    return bad;
  }
  raster->cell_type = ints ? 1 : 2;
  raster->rows = r->m_GrdCountY;
  raster->cols = r->m_GrdCountX;
  raster->x_ll = r->m_CoordXLL;
  raster->y_ll = r->m_CoordYLL;
  raster->cell_size = r->m_CellSize;
  raster->ints = std::move(r->m_GrdDataINT);
  raster->floats = std::move(r->m_GrdDataFLT);
  return kExitOk;
}

void Print(const PullArgs& a, const RasterCells& raster, bool by_blocks) {
  if (JsonOutput()) {
    EmitResult(JsonObject()
                   .Add("grid", a.grid)
                   .Add("file", a.file)
                   .Add("rows", raster.rows)
                   .Add("cols", raster.cols)
                   .Add("cell_type", CellTypeText(raster.cell_type))
                   .Add("by_blocks", by_blocks)
                   .Add("srs", !a.wkt.empty()));
  } else {
    std::cout << "pulled " << a.grid << " (" << raster.rows << " x " << raster.cols << ", "
              << CellTypeText(raster.cell_type) << (by_blocks ? ", by blocks" : "") << ") to "
              << a.file << "\n";
  }
}

}  // namespace

int RunPull(const CliContext& context, const std::vector<std::string>& args) {
  PullArgs a;
  if (int done = Parse(args, &a); done >= 0) return done;
  Window w;
  int code = WindowForGrid(context, "pull", a.grid, &w);
  if (code != kExitOk) return code;
  RasterCells raster;
  raster.x_ll = w.x_ll;
  raster.y_ll = w.y_ll;
  raster.cell_size = w.cell_size;
  bool by_blocks = w.block_only;
  if (!by_blocks && (code = LoadWhole(context, a.grid, w, &raster, &by_blocks)) != kExitOk) {
    return code;
  }
  if (by_blocks && (code = PullBands(context, a.grid, w, &raster)) != kExitOk) return code;
  std::string error;
  if (!WriteGeoTiff(a.file, raster, &error, a.wkt)) return Fail(kExitServerError, "pull", error);
  Print(a, raster, by_blocks);
  return kExitOk;
}

}  // namespace cli
}  // namespace vantrel
