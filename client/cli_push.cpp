// corvane push: a local raster file into a grid. It moves in one request while the server holds
// layers in memory, in bands of rows through block requests when it works block by block.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <set>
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

const Help kPush = {
    "push", "push FILE.tif GRID [--overwrite]",
    "Creates GRID on the server from any raster file GDAL reads (band 1). When no\n"
    "access window is set, one is made from the file's geometry; a window already in\n"
    "force must match the file's rows, columns, corner and cell size.\n"
    "--overwrite  replace GRID when it exists (otherwise an existing grid is an error)"};

// A local raster's geometry, to compare with the window's.
Window GeometryOf(const RasterCells& raster) {
  Window w;
  w.rows = raster.rows;
  w.cols = raster.cols;
  w.x_ll = raster.x_ll;
  w.y_ll = raster.y_ll;
  w.cell_size = raster.cell_size;
  return w;
}

// The window the file goes through: the one in force, made from the file when none is; one
// that does not match the file fails.
int WindowForFile(const CliContext& context, const std::string& file, const RasterCells& raster,
                  Window* w) {
  bool have = false;
  int code = GetWindow(context, "push", w, &have);
  if (code == kExitOk && !have) code = MakeWindow(context, "push", GeometryOf(raster), w);
  if (code != kExitOk || w->SameGeometry(GeometryOf(raster))) return code;
  return Fail(kExitServerError, "push",
              "the server's access window (" + std::to_string(w->rows) + " x " +
                  std::to_string(w->cols) + ", west, south, east, north " + BoundsText(*w) +
                  ") does not match " + file + " (" + std::to_string(raster.rows) + " x " +
                  std::to_string(raster.cols) + ", " + BoundsText(GeometryOf(raster)) + "). " +
                  kFixedWindowHelp);
}

int Create(const CliContext& context, const std::string& grid, int32_t cell_type,
           const std::set<int32_t>& accepted, std::shared_ptr<CVtrPk_GridCreate>* answer) {
  auto create = std::make_shared<CVtrPk_GridCreate>();
  create->m_GridName = grid;
  create->m_GrdCellType = cell_type;
  return Exchange(context, "push", create, GridCreate, answer, accepted);
}

// Creates `grid`; `*replaced` when it existed already, which only --overwrite allows. The
// grid's full path goes to `*path`.
int CreateTarget(const CliContext& context, const std::string& grid, int32_t cell_type,
                 bool overwrite, bool* replaced, std::string* path) {
  std::shared_ptr<CVtrPk_GridCreate> created;
  int code = Create(context, grid, cell_type, {ErrGridAlreadyExists}, &created);
  if (code != kExitOk) return code;
  *replaced = created->m_ErrorCode == ErrGridAlreadyExists;
  *path = created->m_GridName;
  if (!*replaced || overwrite) return kExitOk;
  const Subject subject{grid, "", false};
  return Fail(kExitServerError, "push",
              RefusalText(GridCreate, ErrGridAlreadyExists, subject) +
                  "; pass --overwrite to replace it",
              RefusalFields(ErrGridAlreadyExists, subject));
}

// One whole-grid write of `raster` into `grid` in the window `w`; `*too_big` when the server
// works block by block. The grid's full path goes to `*path`.
int WriteWhole(const CliContext& context, const std::string& grid, const Window& w,
               const RasterCells& raster, bool* too_big, std::string* path) {
  // The window's own numbers, so that the server sees exactly its geometry.
  auto request = std::make_shared<CVtrPk_GridOp>();
  request->m_GridName = grid;
  request->m_GrdCellType = raster.cell_type;
  request->m_GrdCountY = w.rows;
  request->m_GrdCountX = w.cols;
  request->m_CoordXLL = w.x_ll;
  request->m_CoordYLL = w.y_ll;
  request->m_CellSize = w.cell_size;
  request->m_MissingINT = kMissingInt;
  request->m_MissingFLT = kMissingFloat;
  if (raster.cell_type == 1)
    request->m_GrdDataINT = raster.ints;
  else
    request->m_GrdDataFLT = raster.floats;
  std::shared_ptr<CVtrPk_GridOp> r;
  Progress progress(context, "push");
  ExchangeHow how;
  how.progress = progress.Of(false);
  const int code = Exchange(context, "push", request, GridWrite, &r, {ErrGridTooBig}, how);
  if (code != kExitOk) return code;
  *too_big = r->m_ErrorCode == ErrGridTooBig;
  if (!*too_big) *path = r->m_GridName;
  return kExitOk;
}

template <class T>
int Simple(const CliContext& context, std::shared_ptr<T> request, ActionID id) {
  std::shared_ptr<T> answer;
  return Exchange(context, "push", request, id, &answer);
}

// Replaces an existing grid block by block: the cells go into a grid of their own first, which
// then takes the old grid's place, so that a failure on the way leaves the old grid whole.
int ReplaceByBlocks(const CliContext& context, const std::string& grid,
                    const RasterCells& raster) {
  const std::string staging = grid + ".push-" + std::to_string(getpid());
  std::shared_ptr<CVtrPk_GridCreate> created;
  int code = Create(context, staging, raster.cell_type, {}, &created);
  if (code == kExitOk) code = PushBands(context, staging, raster);
  auto kill = [&](const std::string& name) {
    auto request = std::make_shared<CVtrPk_GridKill>();
    request->m_GridName = name;
    return Simple(context, request, GridKill);
  };
  if (code != kExitOk) {
    kill(staging);
    return code;
  }
  if ((code = kill(grid)) != kExitOk) {
    kill(staging);
    return code;
  }
  auto copy = std::make_shared<CVtrPk_GridCopy>();
  copy->m_SrcGridName = staging;
  copy->m_DstGridName = grid;
  if ((code = Simple(context, copy, GridCopy)) != kExitOk) {
    return Fail(code, "push", "the new cells are kept in grid '" + staging + "'");
  }
  return kill(staging);
}

// What was pushed: the file, the grid's full path, and how.
struct Pushed {
  std::string file, path;
  bool by_blocks = false, replaced = false;
};

void Print(const Pushed& p, const RasterCells& raster) {
  if (JsonOutput()) {
    EmitResult(JsonObject()
                   .Add("file", p.file)
                   .Add("grid", p.path)
                   .Add("rows", raster.rows)
                   .Add("cols", raster.cols)
                   .Add("cell_type", CellTypeText(raster.cell_type))
                   .Add("by_blocks", p.by_blocks)
                   .Add("replaced", p.replaced));
  } else {
    std::cout << "pushed " << p.file << " to " << p.path << " (" << raster.rows << " x "
              << raster.cols << ", " << CellTypeText(raster.cell_type)
              << (p.by_blocks ? ", by blocks" : "")
              << (p.replaced ? ", replacing the old grid" : "") << ")\n";
  }
}

}  // namespace

int RunPush(const CliContext& context, const std::vector<std::string>& args) {
  const ParsedArgs parsed = ParseArgs(args, {}, {"--overwrite"});
  if (int done = CheckArgs(kPush, parsed, 2, 2); done >= 0) return done;
  Pushed p;
  p.file = parsed.positional[0];
  const std::string& grid = parsed.positional[1];
  RasterCells raster;
  std::string error;
  if (!ReadRaster(p.file, &raster, &error)) return Fail(kExitServerError, "push", error);
  Window w;
  int code = WindowForFile(context, p.file, raster, &w);
  if (code == kExitOk) {
    code = CreateTarget(context, grid, raster.cell_type, parsed.Has("--overwrite"), &p.replaced,
                        &p.path);
  }
  if (code != kExitOk) return code;
  p.by_blocks = w.block_only;
  if (!p.by_blocks &&
      (code = WriteWhole(context, grid, w, raster, &p.by_blocks, &p.path)) != kExitOk) {
    return code;
  }
  if (p.by_blocks) {
    code = p.replaced ? ReplaceByBlocks(context, grid, raster) : PushBands(context, grid, raster);
    if (code != kExitOk) return code;
  }
  Print(p, raster);
  return kExitOk;
}

}  // namespace cli
}  // namespace vantrel
