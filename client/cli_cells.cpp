// corvane block, pull, push: the movement of cells between the server and local raster files. Whole grids move in one request while the server holds layers
// in memory, and in bands of rows through block requests when it works block by block.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/cli_commands.h"
#include "client/cli_output.h"
#include "client/cli_window.h"
#include "client/geotiff_file.h"
#include "protocol/packets.h"

namespace vantrel {
namespace cli {
namespace {

// Shared by the help entry and the usage errors below, so both show the same synopsis.
constexpr const char* kBlockUsage =
    "block load GRID ROW COL ROWS COLS [--type int|float] [--out FILE.tif | --print]\n"
    "       corvane block write GRID ROW COL FILE.tif [--transparency N]";
const Help kBlock = {
    "block", kBlockUsage,
    "Reads or writes a rectangle of cells addressed in access-window rows and columns.\n"
    "--type          cell type to receive (default: the grid's own)\n"
    "--out FILE.tif  also write the block as a GeoTIFF\n"
    "--print         print every cell (* for a missing one), floats with every digit\n"
    "--transparency  0 replace (default), 1 keep cells where the file has none, 2 add"};
const Help kPull = {
    "pull", "pull GRID FILE.tif [--a_srs SRS]",
    "Writes the grid, as seen through the access window (set from the grid when none\n"
    "is set), to a GeoTIFF whose nodata value marks missing cells. A grid wholly\n"
    "outside the window in force is refused, rather than written as a file of missing\n"
    "cells.\n"
    "--a_srs SRS  the coordinate system to assign to the file (the server keeps none):\n"
    "             EPSG:4326, a WKT or PROJ text, or a file that holds one"};
const Help kPush = {
    "push", "push FILE.tif GRID [--overwrite]",
    "Creates GRID on the server from any raster file GDAL reads (band 1). When no\n"
    "access window is set, one is made from the file's geometry; a window already in\n"
    "force must match the file's rows, columns, corner and cell size.\n"
    "--overwrite  replace GRID when it exists (otherwise an existing grid is an error)"};
constexpr std::size_t kBandCells = 8u << 20;  // cells per block request when moving whole grids

// A local raster's geometry, to compare with the window's.
Window GeometryOf(const RasterCells& raster) {
  // Only the geometry is taken, no cells. RunPush uses the result three ways: to make a window
  // when none is set, to compare with the one in force, and to print bounds.
  Window w;
  w.rows = raster.rows;
  w.cols = raster.cols;
  w.x_ll = raster.x_ll;
  w.y_ll = raster.y_ll;
  w.cell_size = raster.cell_size;
  return w;
}

// Rows per band so that one block request stays near kBandCells cells.
int32_t BandRows(int32_t cols) {
  // 8u << 20 is 8388608 cells. With 10000 columns that gives 838 rows; with 1000 columns 8388 is
  // cut to 4096. A grid wider than 8388608 columns still moves one row at a time, and a column
  // count of 0 is divided as 1.
  return static_cast<int32_t>(std::clamp<std::size_t>(kBandCells / std::max(cols, 1), 1, 4096));
}

// Reads every window row of `grid` through block requests into `raster` (geometry from `w`).
int PullBands(const CliContext& context, const std::string& grid, const Window& w,
              RasterCells* raster) {
  // Corner and cell size are not set here; RunPull puts them into `raster` before the call.
  raster->rows = w.rows;
  raster->cols = w.cols;
  const std::size_t width = static_cast<std::size_t>(w.cols);
  const int32_t band = BandRows(w.cols);
  int32_t type = 0;  // the first band settles the grid's own cell type
  Progress progress(context, "pull");
  for (int32_t row = 0; row < w.rows; row += band) {
    // The last band takes what is left: 10000 rows in bands of 838 make 11 full bands (9218 rows)
    // and one of 782.
    const int32_t rows = std::min(band, w.rows - row);
    std::shared_ptr<CVtrPk_BlockOp> r;
    int code =
        Exchange(context, "pull", BlockRequest(grid, row, 0, rows, w.cols, type), BlockLoad, &r);
    if (code != kExitOk) return code;
    // The first request carries type 0, the grid's own. The type of its answer is sent with each
    // later request, so that all bands fit the one vector sized here for the whole window. A type
    // other than 1 is handled as float.
    if (type == 0) {
      type = raster->cell_type = r->m_GrdCellType == 1 ? 1 : 2;
      if (type == 1)
        raster->ints.resize(width * w.rows);
      else
        raster->floats.resize(width * w.rows);
    }
    // Cells lie row after row, so a band starts at row * width. The product is formed in size_t
    // because it can pass the 32-bit range: row 50000 of a grid 50000 wide starts at 2500000000.
    const std::size_t offset = static_cast<std::size_t>(row) * width;
    if (type == 1)
      std::copy(r->m_BlkDataINT.begin(), r->m_BlkDataINT.end(), raster->ints.begin() + offset);
    else
      std::copy(r->m_BlkDataFLT.begin(), r->m_BlkDataFLT.end(), raster->floats.begin() + offset);
    progress.Update(row + rows, w.rows);
  }
  return kExitOk;
}

// Writes every row of `raster` into `grid` through block requests.
int PushBands(const CliContext& context, const std::string& grid, const RasterCells& raster) {
  const std::size_t width = static_cast<std::size_t>(raster.cols);
  const int32_t band = BandRows(raster.cols);
  Progress progress(context, "push");
  for (int32_t row = 0; row < raster.rows; row += band) {
    const int32_t rows = std::min(band, raster.rows - row);
    // Each band spans the full width from column 0, which makes it one unbroken slice of the
    // raster: with 838 rows of 10000 cells, the second band is cells 8380000 to 16759999.
    auto request = BlockRequest(grid, row, 0, rows, raster.cols, raster.cell_type);
    const std::size_t begin = static_cast<std::size_t>(row) * width;
    const std::size_t end = begin + static_cast<std::size_t>(rows) * width;
    if (raster.cell_type == 1)
      request->m_BlkDataINT.assign(raster.ints.begin() + begin, raster.ints.begin() + end);
    else
      request->m_BlkDataFLT.assign(raster.floats.begin() + begin, raster.floats.begin() + end);
    std::shared_ptr<CVtrPk_BlockOp> r;
    int code = Exchange(context, "push", request, BlockWrite, &r);
    // Nothing here undoes the bands sent before a failure. A caller that must keep the old cells
    // has to aim at another grid, as ReplaceByBlocks does.
    if (code != kExitOk) return code;
    progress.Update(row + rows, raster.rows);
  }
  return kExitOk;
}

// Fetches the block with one request, writes the file if --out asks for it, then scans the cells
// once to build the summary for both output forms. A failed file write ends the command before any
// summary is printed.
int BlockLoadCommand(const CliContext& context, const ParsedArgs& parsed) {
  const auto& p = parsed.positional;
  int32_t row, col, rows, cols;
  // The word "load" is itself positional 0, so the grid is p[1] and the full count is six.
  if (p.size() != 6 || !ParseInt(p[2], &row) || !ParseInt(p[3], &col) || !ParseInt(p[4], &rows) ||
      !ParseInt(p[5], &cols)) {
    return UsageError("block", kBlockUsage, "block load needs GRID ROW COL ROWS COLS (integers)");
  }
  int32_t type = 0;
  // ParseCellType answers 0 for a text it does not know, and 0 also stands for the grid's own type
  // in the request. The option is therefore tested for being given first; otherwise leaving it out
  // would look like a bad value.
  if (!parsed.Value("--type").empty() && (type = ParseCellType(parsed.Value("--type"))) == 0) {
    return UsageError("block", kBlockUsage, "--type is int or float");
  }
  std::shared_ptr<CVtrPk_BlockOp> r;
  int code =
      Exchange(context, "block", BlockRequest(p[1], row, col, rows, cols, type), BlockLoad, &r);
  if (code != kExitOk) return code;
  RasterCells block;
  block.cell_type = r->m_GrdCellType == 1 ? 1 : 2;
  block.rows = rows;
  block.cols = cols;
  block.cell_size = r->m_CellSize;
  // Only the cells leave the answer; its m_GridName is still read for the output. The scan below
  // reads the one vector that matches cell_type.
  block.ints = std::move(r->m_BlkDataINT);
  block.floats = std::move(r->m_BlkDataFLT);

  // The window is asked for only when a file is wanted, since the summary needs no map position.
  if (!parsed.Value("--out").empty()) {
    Window w;
    bool have = false;
    if ((code = GetWindow(context, "block", &w, &have)) != kExitOk) return code;
    block.x_ll = w.x_ll + col * w.cell_size;
    // Row 0 is the northernmost row while y_ll is the southern edge, so the rows below the block
    // are counted. In a window of 100 rows with cell size 30, a block of 20 rows from row 10 has
    // 70 rows below it and starts 2100 above the window's y_ll.
    block.y_ll = w.y_ll + static_cast<double>(w.rows - row - rows) * w.cell_size;
    std::string error;
    if (!WriteGeoTiff(parsed.Value("--out"), block, &error)) {
      return Fail(kExitServerError, "block", error);
    }
  }
  // Summary (and with --print every cell, "*" or null for a missing one). A NaN cell is a
  // missing one, as the server stores it.
  std::size_t missing = 0;
  // Infinities let the first valid cell replace both limits. They remain when no cell is valid, so
  // `any` must be checked before either is printed.
  double low = INFINITY, high = -INFINITY;
  std::vector<std::string> texts;
  Json cells = Json::array();
  const std::size_t count = static_cast<std::size_t>(rows) * cols;
  for (std::size_t i = 0; i < count; ++i) {
    const bool is_missing = block.cell_type == 1 ? block.ints[i] == kMissingInt
                                                 : block.floats[i] == kMissingFloat ||
                                                       std::isnan(block.floats[i]);
    // Both sides double: the common type of int and float would round large integers.
    const double v = block.cell_type == 1 ? static_cast<double>(block.ints[i])
                                          : static_cast<double>(block.floats[i]);
    if (is_missing)
      ++missing;
    else
      low = std::min(low, v), high = std::max(high, v);
    // Without --print both lists stay empty, which also makes the cell loop of the text output
    // print nothing.
    if (!parsed.Has("--print")) continue;
    // An empty text marks a missing cell in `texts`; the text output turns it into "*". The JSON
    // list gets null in the same position, so both lists keep one entry per cell.
    texts.push_back(is_missing ? "" : CellText(block.cell_type, v));
    cells.push_back(is_missing ? Json() : CellJson(block.cell_type, v));
  }
  const bool any = missing < count;
  if (context.json) {
    JsonObject json;
    // The name comes from the server's answer, not from the command line, so it can differ from
    // what the user typed.
    json.Add("grid", r->m_GridName)
        .Add("row", row)
        .Add("col", col)
        .Add("rows", rows)
        .Add("cols", cols)
        .Add("cell_type", CellTypeText(block.cell_type))
        .Add("missing", Json(static_cast<uint64_t>(missing)))
        .Add("min", any ? CellJson(block.cell_type, low) : Json())
        .Add("max", any ? CellJson(block.cell_type, high) : Json());
    if (parsed.Has("--print")) json.Add("cells", std::move(cells));
    EmitResult(json);
    return kExitOk;
  }
  std::cout << "block " << rows << " x " << cols << " at row " << row << ", column " << col
            << " of " << r->m_GridName << " (" << CellTypeText(block.cell_type) << "): " << missing
            << " missing";
  if (any) {
    std::cout << ", min " << CellText(block.cell_type, low) << ", max "
              << CellText(block.cell_type, high);
  } else if (count > 0) {
    std::cout << ", no valid cells";
  }
  std::cout << "\n";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The break comes after the last column: with 3 columns, after entries 2 and 5. A zero `cols`
    // never reaches the remainder, because then there are no texts.
    std::cout << (texts[i].empty() ? "*" : texts[i]) << ((i + 1) % cols == 0 ? "\n" : " ");
  }
  return kExitOk;
}

// The block's size and cell type come from the file, and its place from ROW and COL alone. The
// corner and cell size stored in the file play no part.
int BlockWriteCommand(const CliContext& context, const ParsedArgs& parsed) {
  const auto& p = parsed.positional;
  int32_t row, col, transparency = 0;
  if (p.size() != 5 || !ParseInt(p[2], &row) || !ParseInt(p[3], &col)) {
    return UsageError("block", kBlockUsage, "block write needs GRID ROW COL FILE.tif");
  }
  if (!parsed.Value("--transparency").empty() &&
      !ParseInt(parsed.Value("--transparency"), &transparency)) {
    return UsageError("block", kBlockUsage,
                      "--transparency is an integer (0 replace, 1 transparent, 2 add)");
  }
  RasterCells raster;
  std::string error;
  if (!ReadRaster(p[4], &raster, &error)) return Fail(kExitUsage, "block", error);
  // The counts go into the request before the cells are moved out; raster.rows and raster.cols
  // keep their values for the report at the end.
  auto request = BlockRequest(p[1], row, col, raster.rows, raster.cols, raster.cell_type);
  request->m_Transparency = transparency;
  request->m_BlkDataINT = std::move(raster.ints);
  request->m_BlkDataFLT = std::move(raster.floats);
  std::shared_ptr<CVtrPk_BlockOp> r;
  int code = Exchange(context, "block", request, BlockWrite, &r);
  if (code != kExitOk) return code;
  if (context.json) {
    EmitResult(JsonObject()
                   .Add("grid", r->m_GridName)
                   .Add("row", row)
                   .Add("col", col)
                   .Add("rows", raster.rows)
                   .Add("cols", raster.cols));
  } else {
    std::cout << "wrote " << raster.rows << " x " << raster.cols << " cells at row " << row
              << ", column " << col << " of " << r->m_GridName << "\n";
  }
  return kExitOk;
}

}  // namespace

int RunBlock(const CliContext& context, const std::vector<std::string>& args) {
  // The options of both subcommands are known to this one split, because the subcommand is only
  // found among the positionals it returns.
  const ParsedArgs parsed = ParseArgs(args, {"--type", "--out", "--transparency"}, {"--print"});
  // One to six positionals covers both forms; the exact count, six for load and five for write, is
  // checked by each command.
  if (int done = CheckArgs(kBlock, parsed, 1, 6); done >= 0) return done;
  const auto& p = parsed.positional;
  if (!p.empty() && p[0] == "load") return BlockLoadCommand(context, parsed);
  if (!p.empty() && p[0] == "write") return BlockWriteCommand(context, parsed);
  return UsageError("block", kBlockUsage, "expected load or write");
}

// Tries one whole-grid request unless the window says the server works by blocks, and falls back
// to PullBands when the server finds the grid too big. The local file is written last, after all
// cells have arrived, so a failed transfer does not touch it.
int RunPull(const CliContext& context, const std::vector<std::string>& args) {
  const ParsedArgs parsed = ParseArgs(args, {"--a_srs"});
  if (int done = CheckArgs(kPull, parsed, 2, 2); done >= 0) return done;
  const std::string& grid = parsed.positional[0];
  const std::string& file = parsed.positional[1];
  std::string wkt, error;
  // The coordinate system is resolved before the first request, so a bad one costs no transfer.
  // Testing for the key rather than for text sends an explicitly empty --a_srs to SrsToWkt too,
  // instead of passing it over.
  if (parsed.values.count("--a_srs") != 0 && !SrsToWkt(parsed.Value("--a_srs"), &wkt, &error)) {
    return UsageError(kPull.name, kPull.usage, error);
  }

  Window w;
  int code = WindowForGrid(context, "pull", grid, &w);
  if (code != kExitOk) return code;

  RasterCells raster;
  // PullBands sets only rows, columns and cells, so the window's placement has to be in the raster
  // beforehand. A whole-grid answer replaces it with its own.
  raster.x_ll = w.x_ll;
  raster.y_ll = w.y_ll;
  raster.cell_size = w.cell_size;
  bool by_blocks = w.block_only;
  if (!by_blocks) {
    auto request = std::make_shared<CVtrPk_GridOp>();
    request->m_GridName = grid;
    request->m_MissingINT = kMissingInt;
    request->m_MissingFLT = kMissingFloat;
    std::shared_ptr<CVtrPk_GridOp> r;
    Progress progress(context, "pull");
    ExchangeHow how;
    how.window_cells = WindowCells(w);
    how.progress = progress.Of(true);
    // ErrGridTooBig is passed as an accepted code: Exchange then returns kExitOk for it, and
    // m_ErrorCode must be looked at before the cells are used.
    code = Exchange(context, "pull", request, GridLoad, &r, {ErrGridTooBig}, how);
    if (code != kExitOk) return code;
    by_blocks = r->m_ErrorCode == ErrGridTooBig;
    if (!by_blocks) {
      raster.cell_type = r->m_GrdCellType == 1 ? 1 : 2;
      raster.rows = r->m_GrdCountY;
      raster.cols = r->m_GrdCountX;
      raster.x_ll = r->m_CoordXLL;
      raster.y_ll = r->m_CoordYLL;
      raster.cell_size = r->m_CellSize;
      raster.ints = std::move(r->m_GrdDataINT);
      raster.floats = std::move(r->m_GrdDataFLT);
    }
  }
  // Reached either straight from the window's block_only flag or after a whole-grid request that
  // was answered with ErrGridTooBig.
  if (by_blocks && (code = PullBands(context, grid, w, &raster)) != kExitOk) return code;

  if (!WriteGeoTiff(file, raster, &error, wkt)) return Fail(kExitServerError, "pull", error);
  if (context.json) {
    EmitResult(JsonObject()
                   .Add("grid", grid)
                   .Add("file", file)
                   .Add("rows", raster.rows)
                   .Add("cols", raster.cols)
                   .Add("cell_type", CellTypeText(raster.cell_type))
                   .Add("by_blocks", by_blocks)
                   .Add("srs", !wkt.empty()));
  } else {
    std::cout << "pulled " << grid << " (" << raster.rows << " x " << raster.cols << ", "
              << CellTypeText(raster.cell_type) << (by_blocks ? ", by blocks" : "") << ") to "
              << file << "\n";
  }
  return kExitOk;
}

namespace {

// One whole-grid write of `raster` into `grid` in the window `w`; `*too_big` when the server
// works block by block. The grid's full path goes to `*path`.
int WriteWhole(const CliContext& context, const std::string& grid, const Window& w,
               const RasterCells& raster, bool* too_big, std::string* path) {
  // The window's own numbers, so that the server sees exactly its geometry.
  auto request = std::make_shared<CVtrPk_GridOp>();
  request->m_GridName = grid;
  request->m_GrdCellType = raster.cell_type;
  // RunPush has already compared the window with the file, so these counts also describe the cells
  // attached below.
  request->m_GrdCountY = w.rows;
  request->m_GrdCountX = w.cols;
  request->m_CoordXLL = w.x_ll;
  request->m_CoordYLL = w.y_ll;
  request->m_CellSize = w.cell_size;
  request->m_MissingINT = kMissingInt;
  request->m_MissingFLT = kMissingFloat;
  // The cells are copied, not moved: if the server answers ErrGridTooBig, RunPush sends the same
  // raster again in bands.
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
  // On ErrGridTooBig `*path` is left alone, and the caller keeps the name it got from creating the
  // grid.
  if (!*too_big) *path = r->m_GridName;
  return kExitOk;
}

// A code listed in `accepted` comes back as kExitOk with the code in the answer's m_ErrorCode.
// RunPush lists ErrGridAlreadyExists to learn whether the grid was there; ReplaceByBlocks lists
// nothing, so a staging grid that exists already is a failure.
int Create(const CliContext& context, const std::string& grid, int32_t cell_type,
           const std::set<int32_t>& accepted, std::shared_ptr<CVtrPk_GridCreate>* answer) {
  auto create = std::make_shared<CVtrPk_GridCreate>();
  create->m_GridName = grid;
  create->m_GrdCellType = cell_type;
  return Exchange(context, "push", create, GridCreate, answer, accepted);
}

// For operations where only success matters: request and answer share the packet type, the answer
// is dropped, and no error code is accepted.
template <class T>
int Simple(const CliContext& context, std::shared_ptr<T> request, ActionID id) {
  std::shared_ptr<T> answer;
  return Exchange(context, "push", request, id, &answer);
}

// Replaces an existing grid block by block: the cells go into a grid of their own first, which
// then takes the old grid's place, so that a failure on the way leaves the old grid whole.
int ReplaceByBlocks(const CliContext& context, const std::string& grid,
                    const RasterCells& raster) {
  // For grid "dem" and process 4242 this is "dem.push-4242". The process id keeps two pushes
  // running on one machine from sharing a staging grid.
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
    // The result of this clean-up is ignored, so that the caller sees the code of the failure that
    // came first.
    kill(staging);
    return code;
  }
  // The old grid is removed only now, with all new cells stored under the staging name. If the
  // removal fails, the staging grid is dropped and the push ends.
  if ((code = kill(grid)) != kExitOk) {
    kill(staging);
    return code;
  }
  auto copy = std::make_shared<CVtrPk_GridCopy>();
  copy->m_SrcGridName = staging;
  copy->m_DstGridName = grid;
  if ((code = Simple(context, copy, GridCopy)) != kExitOk) {
    // The old grid is gone at this point and the staging grid holds the pushed cells, so it is not
    // removed; the message names it so that the user can recover them.
    return Fail(code, "push", "the new cells are kept in grid '" + staging + "'");
  }
  // The new grid is in place by now, but a failure to remove the staging grid still becomes the
  // command's exit code.
  return kill(staging);
}

}  // namespace

// Settles the window first, then creates the grid, then sends the cells whole or in bands. Each
// check that can refuse the file runs before the grid is created, so a mismatch changes no grid on
// the server.
int RunPush(const CliContext& context, const std::vector<std::string>& args) {
  const ParsedArgs parsed = ParseArgs(args, {}, {"--overwrite"});
  if (int done = CheckArgs(kPush, parsed, 2, 2); done >= 0) return done;
  const std::string& file = parsed.positional[0];
  const std::string& grid = parsed.positional[1];
  const bool overwrite = parsed.Has("--overwrite");

  RasterCells raster;
  std::string error;
  // Read before the server is contacted: an unreadable file neither sets a window nor creates a
  // grid.
  if (!ReadRaster(file, &raster, &error)) return Fail(kExitServerError, "push", error);
  Window w;
  bool have = false;
  int code = GetWindow(context, "push", &w, &have);
  // A window is made from the file only when none is in force. One that exists is never replaced
  // here, and the comparison below decides whether the file fits it.
  if (code == kExitOk && !have) code = MakeWindow(context, "push", GeometryOf(raster), &w);
  if (code != kExitOk) return code;
  if (!w.SameGeometry(GeometryOf(raster))) {
    return Fail(kExitServerError, "push",
                "the server's access window (" + std::to_string(w.rows) + " x " +
                    std::to_string(w.cols) + ", west, south, east, north " + BoundsText(w) +
                    ") does not match " + file + " (" + std::to_string(raster.rows) + " x " +
                    std::to_string(raster.cols) + ", " + BoundsText(GeometryOf(raster)) +
                    "). " + kFixedWindowHelp);
  }

  std::shared_ptr<CVtrPk_GridCreate> created;
  // Creating the grid doubles as the test for an existing one, which saves a separate query.
  code = Create(context, grid, raster.cell_type, {ErrGridAlreadyExists}, &created);
  if (code != kExitOk) return code;
  const bool replaced = created->m_ErrorCode == ErrGridAlreadyExists;
  // Exchange let the code through as accepted, so the refusal has to be worded here. Nothing has
  // been written to the existing grid yet.
  if (replaced && !overwrite) {
    const Subject subject{grid, "", false};
    return Fail(kExitServerError, "push",
                RefusalText(GridCreate, ErrGridAlreadyExists, subject) +
                    "; pass --overwrite to replace it",
                RefusalFields(ErrGridAlreadyExists, subject));
  }
  std::string path = created->m_GridName;
  bool by_blocks = w.block_only;
  // WriteWhole may set by_blocks through its pointer, which sends the push on to the block branch
  // below. When it succeeds, the cells are stored and that branch is skipped.
  if (!by_blocks && (code = WriteWhole(context, grid, w, raster, &by_blocks, &path)) != kExitOk) {
    return code;
  }
  if (by_blocks) {
    // A grid created just now holds nothing worth keeping and is filled directly; an existing one
    // goes through the staging grid.
    code = replaced ? ReplaceByBlocks(context, grid, raster) : PushBands(context, grid, raster);
    if (code != kExitOk) return code;
  }

  if (context.json) {
    EmitResult(JsonObject()
                   .Add("file", file)
                   .Add("grid", path)
                   .Add("rows", raster.rows)
                   .Add("cols", raster.cols)
                   .Add("cell_type", CellTypeText(raster.cell_type))
                   .Add("by_blocks", by_blocks)
                   .Add("replaced", replaced));
  } else {
    std::cout << "pushed " << file << " to " << path << " (" << raster.rows << " x "
              << raster.cols << ", " << CellTypeText(raster.cell_type)
              << (by_blocks ? ", by blocks" : "") << (replaced ? ", replacing the old grid" : "")
              << ")\n";
  }
  return kExitOk;
}

}  // namespace cli
}  // namespace vantrel
