// corvane block load | write: a rectangle of cells addressed in access-window rows and columns.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "client/cli_commands.h"
#include "client/cli_exchange.h"
#include "client/cli_help.h"
#include "client/cli_numbers.h"
#include "client/cli_window.h"
#include "client/geotiff_file.h"
#include "protocol/packets.h"

namespace vantrel {
namespace cli {
namespace {

const Help kBlock = {
    "block",
    "block load GRID ROW COL ROWS COLS [--type int|float] [--out FILE.tif | --print]\n"
    "       corvane block write GRID ROW COL FILE.tif [--transparency N]",
    "Reads or writes a rectangle of cells addressed in access-window rows and columns.\n"
    "--type          cell type to receive (default: the grid's own)\n"
    "--out FILE.tif  also write the block as a GeoTIFF\n"
    "--print         print every cell (* for a missing one), floats with every digit\n"
    "--transparency  0 replace (default), 1 keep cells where the file has none, 2 add"};

// What `block load` asks for.
struct LoadArgs {
  std::string grid;
  int32_t row = 0, col = 0, rows = 0, cols = 0;
  int32_t type = 0;  // 0: the grid's own
  std::string out;   // --out
  bool print = false;
};

// What a loaded block holds: its cells, and with --print each of them, as text ("" when
// missing) and for JSON (null when missing).
struct Summary {
  std::size_t count = 0;
  std::size_t missing = 0;
  double low = INFINITY, high = -INFINITY;  // of the valid cells
  std::vector<std::string> texts;
  Json cells = Json::array();
  bool any() const { return missing < count; }  // a valid cell
};

// A cell as a JSON number that prints as CellText does: integers as integers, floats with the
// digits that give the very same float back.
Json CellJson(int32_t cell_type, double value) {
  if (cell_type == 1) return Json(static_cast<int64_t>(value));
  return Number(std::strtod(CellText(static_cast<float>(value)).c_str(), nullptr));
}

// -1 to go on, else the exit code to end with.
int ParseLoad(const ParsedArgs& parsed, LoadArgs* a) {
  const auto& p = parsed.positional;
  if (p.size() != 6 || !ParseInt(p[2], &a->row) || !ParseInt(p[3], &a->col) ||
      !ParseInt(p[4], &a->rows) || !ParseInt(p[5], &a->cols)) {
    return UsageError(kBlock, "block load needs GRID ROW COL ROWS COLS (integers)");
  }
  if (!parsed.Value("--type").empty() && (a->type = ParseCellType(parsed.Value("--type"))) == 0) {
    return UsageError(kBlock, "--type is int or float");
  }
  a->grid = p[1];
  a->out = parsed.Value("--out");
  a->print = parsed.Has("--print");
  return -1;
}

// BlockLoad of the block into `*block`; the grid's full path goes to `*path`.
int Load(const CliContext& context, const LoadArgs& a, RasterCells* block, std::string* path) {
  std::shared_ptr<CVtrPk_BlockOp> r;
  int code = Exchange(context, "block", BlockRequest(a.grid, a.row, a.col, a.rows, a.cols, a.type),
                      BlockLoad, &r);
  if (code != kExitOk) return code;
  const bool ints = r->m_GrdCellType == 1;
  code = CheckCells(context, "block", ints ? r->m_BlkDataINT.size() : r->m_BlkDataFLT.size(),
                    a.rows, a.cols);
  if (code != kExitOk) return code;
  block->cell_type = ints ? 1 : 2;
  block->rows = a.rows;
  block->cols = a.cols;
  block->cell_size = r->m_CellSize;
  block->ints = std::move(r->m_BlkDataINT);
  block->floats = std::move(r->m_BlkDataFLT);
  *path = r->m_GridName;
  return kExitOk;
}

// --out: the block as a GeoTIFF, placed by the access window's corner.
int WriteBlockFile(const CliContext& context, const LoadArgs& a, RasterCells* block) {
  Window w;
  bool have = false;
  if (int code = GetWindow(context, "block", &w, &have); code != kExitOk) return code;
  block->x_ll = w.x_ll + a.col * w.cell_size;
  block->y_ll = w.y_ll + static_cast<double>(w.rows - a.row - a.rows) * w.cell_size;
  std::string error;
  if (!WriteGeoTiff(a.out, *block, &error)) return Fail(kExitServerError, "block", error);
  return kExitOk;
}

// A NaN cell is a missing one, as the server stores it.
Summary Summarise(const RasterCells& block, bool print) {
  Summary s;
  s.count = static_cast<std::size_t>(block.rows) * block.cols;
  const bool ints = block.cell_type == 1;
  for (std::size_t i = 0; i < s.count; ++i) {
    const bool is_missing = ints ? block.ints[i] == kMissingInt
                                 : block.floats[i] == kMissingFloat || std::isnan(block.floats[i]);
    // Both sides double: the common type of int and float would round large integers.
    const double v =
        ints ? static_cast<double>(block.ints[i]) : static_cast<double>(block.floats[i]);
    if (is_missing)
      ++s.missing;
    else
      s.low = std::min(s.low, v), s.high = std::max(s.high, v);
    if (!print) continue;
    s.texts.push_back(is_missing ? "" : CellText(block.cell_type, v));
    s.cells.push_back(is_missing ? Json() : CellJson(block.cell_type, v));
  }
  return s;
}

// With --print every cell, null for a missing one.
void PrintLoadJson(const LoadArgs& a, const std::string& path, int32_t type, Summary s) {
  JsonObject json;
  json.Add("grid", path)
      .Add("row", a.row)
      .Add("col", a.col)
      .Add("rows", a.rows)
      .Add("cols", a.cols)
      .Add("cell_type", CellTypeText(type))
      .Add("missing", Json(static_cast<uint64_t>(s.missing)))
      .Add("min", s.any() ? CellJson(type, s.low) : Json())
      .Add("max", s.any() ? CellJson(type, s.high) : Json());
  if (a.print) json.Add("cells", std::move(s.cells));
  EmitResult(json);
}

// With --print every cell, "*" for a missing one, a line per row.
void PrintLoadText(const LoadArgs& a, const std::string& path, int32_t type, const Summary& s) {
  std::cout << "block " << a.rows << " x " << a.cols << " at row " << a.row << ", column " << a.col
            << " of " << path << " (" << CellTypeText(type) << "): " << s.missing << " missing";
  if (s.any()) {
    std::cout << ", min " << CellText(type, s.low) << ", max " << CellText(type, s.high);
  } else if (s.count > 0) {
    std::cout << ", no valid cells";
  }
  std::cout << "\n";
  for (std::size_t i = 0; i < s.texts.size(); ++i) {
    std::cout << (s.texts[i].empty() ? "*" : s.texts[i]) << ((i + 1) % a.cols == 0 ? "\n" : " ");
  }
}

int LoadCommand(const CliContext& context, const ParsedArgs& parsed) {
  LoadArgs a;
  if (int done = ParseLoad(parsed, &a); done >= 0) return done;
  RasterCells block;
  std::string path;
  if (int code = Load(context, a, &block, &path); code != kExitOk) return code;
  if (!a.out.empty()) {
    if (int code = WriteBlockFile(context, a, &block); code != kExitOk) return code;
  }
  Summary summary = Summarise(block, a.print);
  if (context.json) {
    PrintLoadJson(a, path, block.cell_type, std::move(summary));
  } else {
    PrintLoadText(a, path, block.cell_type, summary);
  }
  return kExitOk;
}

int WriteCommand(const CliContext& context, const ParsedArgs& parsed) {
  const auto& p = parsed.positional;
  int32_t row, col, transparency = 0;
  if (p.size() != 5 || !ParseInt(p[2], &row) || !ParseInt(p[3], &col)) {
    return UsageError(kBlock, "block write needs GRID ROW COL FILE.tif");
  }
  if (!parsed.Value("--transparency").empty() &&
      !ParseInt(parsed.Value("--transparency"), &transparency)) {
    return UsageError(kBlock, "--transparency is an integer (0 replace, 1 transparent, 2 add)");
  }
  RasterCells raster;
  std::string error;
  if (!ReadRaster(p[4], &raster, &error)) return Fail(kExitUsage, "block", error);
  auto request = BlockRequest(p[1], row, col, raster.rows, raster.cols, raster.cell_type);
  request->m_Transparency = transparency;
  request->m_BlkDataINT = std::move(raster.ints);
  request->m_BlkDataFLT = std::move(raster.floats);
  std::shared_ptr<CVtrPk_BlockOp> r;
  if (int code = Exchange(context, "block", request, BlockWrite, &r); code != kExitOk) return code;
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
  const ParsedArgs parsed = ParseArgs(args, {"--type", "--out", "--transparency"}, {"--print"});
  if (int done = CheckArgs(kBlock, parsed, 1, 6); done >= 0) return done;
  const auto& p = parsed.positional;
  if (!p.empty() && p[0] == "load") return LoadCommand(context, parsed);
  if (!p.empty() && p[0] == "write") return WriteCommand(context, parsed);
  return UsageError(kBlock, "expected load or write");
}

}  // namespace cli
}  // namespace vantrel
