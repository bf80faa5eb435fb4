// corvane window, block, pull, push: the access window and the movement of cells between the
// server and local raster files. Whole grids move in one request while the server holds layers
// in memory, and in bands of rows through block requests when it works block by block.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "client/cli_commands.h"
#include "client/cli_output.h"
#include "client/geotiff_file.h"
#include "protocol/packets.h"

namespace vantrel {
namespace cli {
namespace {

constexpr const char* kWindowUsage = "window get | set GRID | make ROWS COLS XLL YLL CELLSIZE";
constexpr const char* kBlockUsage =
    "block load GRID ROW COL ROWS COLS [--type int|float] [--out FILE.tif | --print]\n"
    "       corvane block write GRID ROW COL FILE.tif [--transparency N]";
const Help kWindow = {
    "window", kWindowUsage,
    "Reports, sets from a grid, or makes the server's access window. The window is\n"
    "shared by every client; once set, a server normally keeps it."};
const Help kBlock = {
    "block", kBlockUsage,
    "Reads or writes a rectangle of cells addressed in access-window rows and columns.\n"
    "--type          cell type to receive (default: the grid's own)\n"
    "--out FILE.tif  also write the block as a GeoTIFF\n"
    "--print         print every cell (* for a missing one)\n"
    "--transparency  0 replace (default), 1 keep cells where the file has none, 2 add"};
const Help kPull = {
    "pull", "pull GRID FILE.tif",
    "Writes the grid, as seen through the access window (set from the grid when none\n"
    "is set), to a GeoTIFF whose nodata value marks missing cells."};
const Help kPush = {
    "push", "push FILE.tif GRID",
    "Creates GRID on the server from any raster file GDAL reads (band 1). When no\n"
    "access window is set, one is made from the file's geometry; a window already in\n"
    "force must match the file's rows, columns, corner and cell size."};
constexpr std::size_t kAnyCount = static_cast<std::size_t>(-1);
constexpr std::size_t kBandCells = 8u << 20;  // cells per block request when moving whole grids

// The server's access window as a window packet reports it.
struct Window {
  int32_t rows = 0;
  int32_t cols = 0;
  double x_ll = 0;
  double y_ll = 0;
  double cell_size = 0;
  bool block_only = false;
};

template <class T>
Window WindowOf(const T& packet) {
  return {packet.m_GrdCountY, packet.m_GrdCountX, packet.m_CoordXLL,
          packet.m_CoordYLL,  packet.m_CellSize,  packet.m_BlockOnly};
}

void PrintWindow(const CliContext& context, const Window& w) {
  if (context.json) {
    std::cout << JsonObject()
                     .Add("rows", w.rows)
                     .Add("cols", w.cols)
                     .Add("x_ll", w.x_ll)
                     .Add("y_ll", w.y_ll)
                     .Add("cell_size", w.cell_size)
                     .Add("block_only", w.block_only)
                     .str()
              << "\n";
    return;
  }
  std::cout << "size       " << w.rows << " rows x " << w.cols << " columns\n"
            << "lower-left " << CoordText(w.x_ll) << ", " << CoordText(w.y_ll) << "\n"
            << "cell size  " << CoordText(w.cell_size) << "\n"
            << "mode       " << (w.block_only ? "blocks only" : "whole grids and blocks") << "\n";
}

// AccWndGet. kExitOk with *have false when no window is set.
int GetWindow(const CliContext& context, const char* name, Window* window, bool* have) {
  std::shared_ptr<CVtrPk_AccWndGet> r;
  int code = Exchange(context, name, std::make_shared<CVtrPk_AccWndGet>(), AccWndGet, &r,
                      {ErrGridNoAccessWindow});
  if (code != kExitOk) return code;
  *have = r->m_ErrorCode == ErrNone;
  if (*have) *window = WindowOf(*r);
  return kExitOk;
}

// AccWndSet from `grid`; a window already in force is accepted and reported.
int SetWindowFromGrid(const CliContext& context, const char* name, const std::string& grid,
                      Window* window, bool* kept) {
  auto request = std::make_shared<CVtrPk_AccWndSet>();
  request->m_GridName = grid;
  std::shared_ptr<CVtrPk_AccWndSet> r;
  int code = Exchange(context, name, request, AccWndSet, &r, {ErrGridAccessWindowExists});
  if (code != kExitOk) return code;
  *kept = r->m_ErrorCode == ErrGridAccessWindowExists;
  *window = WindowOf(*r);
  return kExitOk;
}

// AccWndMake; the answer is the window in force, which may not be the one asked for.
int MakeWindow(const CliContext& context, const char* name, const Window& asked, Window* window) {
  auto request = std::make_shared<CVtrPk_AccWndMake>();
  request->m_GrdCountY = asked.rows;
  request->m_GrdCountX = asked.cols;
  request->m_CoordXLL = asked.x_ll;
  request->m_CoordYLL = asked.y_ll;
  request->m_CellSize = asked.cell_size;
  std::shared_ptr<CVtrPk_AccWndMake> r;
  int code = Exchange(context, name, request, AccWndMake, &r);
  if (code != kExitOk) return code;
  *window = WindowOf(*r);
  return kExitOk;
}

bool SameGeometry(const Window& a, const RasterCells& b) {
  const double tolerance = 1e-6 * b.cell_size;
  return a.rows == b.rows && a.cols == b.cols &&
         std::fabs(a.cell_size - b.cell_size) <= 1e-9 * b.cell_size &&
         std::fabs(a.x_ll - b.x_ll) <= tolerance && std::fabs(a.y_ll - b.y_ll) <= tolerance;
}

// One block request stamped with the server's missing values.
std::shared_ptr<CVtrPk_BlockOp> BlockRequest(const std::string& grid, int32_t row, int32_t col,
                                             int32_t rows, int32_t cols, int32_t type) {
  auto request = std::make_shared<CVtrPk_BlockOp>();
  request->m_GridName = grid;
  request->m_BlkMinY = row;
  request->m_BlkMaxX = col;
  request->m_GrdCountY = rows;
  request->m_GrdCountX = cols;
  request->m_GrdCellType = type;
  request->m_MissingINT = kMissingInt;
  request->m_MissingFLT = kMissingFloat;
  return request;
}

// Rows per band so that one block request stays near kBandCells cells.
int32_t BandRows(int32_t cols) {
  return static_cast<int32_t>(std::clamp<std::size_t>(kBandCells / std::max(cols, 1), 1, 4096));
}

// Reads every window row of `grid` through block requests into `raster` (geometry from `w`).
int PullBands(const CliContext& context, const std::string& grid, const Window& w,
              RasterCells* raster) {
  raster->rows = w.rows;
  raster->cols = w.cols;
  const std::size_t width = static_cast<std::size_t>(w.cols);
  const int32_t band = BandRows(w.cols);
  int32_t type = 0;  // the first band settles the grid's own cell type
  Progress progress("pull", w.rows);
  for (int32_t row = 0; row < w.rows; row += band) {
    const int32_t rows = std::min(band, w.rows - row);
    std::shared_ptr<CVtrPk_BlockOp> r;
    int code =
        Exchange(context, "pull", BlockRequest(grid, row, 0, rows, w.cols, type), BlockLoad, &r);
    if (code != kExitOk) return code;
    if (type == 0) {
      type = raster->cell_type = r->m_GrdCellType == 1 ? 1 : 2;
      if (type == 1)
        raster->ints.resize(width * w.rows);
      else
        raster->floats.resize(width * w.rows);
    }
    const std::size_t offset = static_cast<std::size_t>(row) * width;
    if (type == 1)
      std::copy(r->m_BlkDataINT.begin(), r->m_BlkDataINT.end(), raster->ints.begin() + offset);
    else
      std::copy(r->m_BlkDataFLT.begin(), r->m_BlkDataFLT.end(), raster->floats.begin() + offset);
    progress.Update(row + rows);
  }
  return kExitOk;
}

// Writes every row of `raster` into `grid` through block requests.
int PushBands(const CliContext& context, const std::string& grid, const RasterCells& raster) {
  const std::size_t width = static_cast<std::size_t>(raster.cols);
  const int32_t band = BandRows(raster.cols);
  Progress progress("push", raster.rows);
  for (int32_t row = 0; row < raster.rows; row += band) {
    const int32_t rows = std::min(band, raster.rows - row);
    auto request = BlockRequest(grid, row, 0, rows, raster.cols, raster.cell_type);
    const std::size_t begin = static_cast<std::size_t>(row) * width;
    const std::size_t end = begin + static_cast<std::size_t>(rows) * width;
    if (raster.cell_type == 1)
      request->m_BlkDataINT.assign(raster.ints.begin() + begin, raster.ints.begin() + end);
    else
      request->m_BlkDataFLT.assign(raster.floats.begin() + begin, raster.floats.begin() + end);
    std::shared_ptr<CVtrPk_BlockOp> r;
    int code = Exchange(context, "push", request, BlockWrite, &r);
    if (code != kExitOk) return code;
    progress.Update(row + rows);
  }
  return kExitOk;
}

int BlockLoadCommand(const CliContext& context, const ParsedArgs& parsed) {
  const auto& p = parsed.positional;
  int32_t row, col, rows, cols;
  if (p.size() != 6 || !ParseInt(p[2], &row) || !ParseInt(p[3], &col) || !ParseInt(p[4], &rows) ||
      !ParseInt(p[5], &cols)) {
    return UsageError("block", kBlockUsage, "block load needs GRID ROW COL ROWS COLS (integers)");
  }
  int32_t type = 0;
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
  block.ints = std::move(r->m_BlkDataINT);
  block.floats = std::move(r->m_BlkDataFLT);

  if (!parsed.Value("--out").empty()) {
    Window w;
    bool have = false;
    if ((code = GetWindow(context, "block", &w, &have)) != kExitOk) return code;
    block.x_ll = w.x_ll + col * w.cell_size;
    block.y_ll = w.y_ll + static_cast<double>(w.rows - row - rows) * w.cell_size;
    std::string error;
    if (!WriteGeoTiff(parsed.Value("--out"), block, &error)) {
      std::cerr << "corvane block: " << error << "\n";
      return kExitServerError;
    }
  }
  // Summary (and with --print every cell, "*" or null for a missing one).
  std::size_t missing = 0;
  double low = INFINITY, high = -INFINITY;
  std::vector<std::string> texts;
  const std::size_t count = static_cast<std::size_t>(rows) * cols;
  for (std::size_t i = 0; i < count; ++i) {
    const bool is_missing =
        block.cell_type == 1 ? block.ints[i] == kMissingInt : block.floats[i] == kMissingFloat;
    const double v = block.cell_type == 1 ? block.ints[i] : block.floats[i];
    if (is_missing)
      ++missing;
    else
      low = std::min(low, v), high = std::max(high, v);
    if (parsed.Has("--print")) {
      std::ostringstream os;
      os << v;
      texts.push_back(is_missing ? "" : os.str());
    }
  }
  if (context.json) {
    JsonObject json;
    json.Add("grid", r->m_GridName)
        .Add("row", row)
        .Add("col", col)
        .Add("rows", rows)
        .Add("cols", cols)
        .Add("cell_type", CellTypeText(block.cell_type))
        .Add("missing", static_cast<double>(missing))
        .Add("min", low)
        .Add("max", high);
    if (parsed.Has("--print")) {
      std::string cells = "[";
      for (std::size_t i = 0; i < texts.size(); ++i)
        cells += (i ? "," : "") + (texts[i].empty() ? "null" : texts[i]);
      json.Raw("cells", cells + "]");
    }
    std::cout << json.str() << "\n";
    return kExitOk;
  }
  std::cout << "block " << rows << " x " << cols << " at row " << row << ", column " << col
            << " of " << r->m_GridName << " (" << CellTypeText(block.cell_type) << "): " << missing
            << " missing";
  if (missing < count) std::cout << ", min " << low << ", max " << high;
  std::cout << "\n";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::cout << (texts[i].empty() ? "*" : texts[i]) << ((i + 1) % cols == 0 ? "\n" : " ");
  }
  return kExitOk;
}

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
  if (!ReadRaster(p[4], &raster, &error)) {
    std::cerr << "corvane block: " << error << "\n";
    return kExitUsage;
  }
  auto request = BlockRequest(p[1], row, col, raster.rows, raster.cols, raster.cell_type);
  request->m_Transparency = transparency;
  request->m_BlkDataINT = std::move(raster.ints);
  request->m_BlkDataFLT = std::move(raster.floats);
  std::shared_ptr<CVtrPk_BlockOp> r;
  int code = Exchange(context, "block", request, BlockWrite, &r);
  if (code != kExitOk) return code;
  if (context.json) {
    std::cout << JsonObject()
                     .Add("grid", r->m_GridName)
                     .Add("row", row)
                     .Add("col", col)
                     .Add("rows", raster.rows)
                     .Add("cols", raster.cols)
                     .str()
              << "\n";
  } else {
    std::cout << "wrote " << raster.rows << " x " << raster.cols << " cells at row " << row
              << ", column " << col << " of " << r->m_GridName << "\n";
  }
  return kExitOk;
}

}  // namespace

int RunWindow(const CliContext& context, const std::vector<std::string>& args) {
  const ParsedArgs parsed = ParseArgs(args, {});
  if (int done = CheckArgs(kWindow, parsed, 0, kAnyCount); done >= 0) return done;
  const auto& p = parsed.positional;
  Window window;
  int code;
  if (p.size() == 1 && p[0] == "get") {
    bool have = false;
    if ((code = GetWindow(context, "window", &window, &have)) != kExitOk) return code;
    if (!have) {
      std::cerr << "corvane window: no access window is set\n";
      return kExitServerError;
    }
  } else if (p.size() == 2 && p[0] == "set") {
    bool kept = false;
    if ((code = SetWindowFromGrid(context, "window", p[1], &window, &kept)) != kExitOk) return code;
    if (kept) {
      std::cerr << "corvane window: an access window was already set; it stays in force\n";
      PrintWindow(context, window);
      return kExitServerError;
    }
  } else if (p.size() == 6 && p[0] == "make") {
    Window asked;
    if (!ParseInt(p[1], &asked.rows) || !ParseInt(p[2], &asked.cols) ||
        !ParseDouble(p[3], &asked.x_ll) || !ParseDouble(p[4], &asked.y_ll) ||
        !ParseDouble(p[5], &asked.cell_size)) {
      return UsageError("window", kWindowUsage, "make needs ROWS COLS (integers) XLL YLL CELLSIZE");
    }
    if ((code = MakeWindow(context, "window", asked, &window)) != kExitOk) return code;
    if (window.rows != asked.rows || window.cols != asked.cols || window.x_ll != asked.x_ll ||
        window.y_ll != asked.y_ll || window.cell_size != asked.cell_size) {
      std::cerr << "corvane window: the server reports a window other than the one asked for\n";
    }
  } else {
    return UsageError("window", kWindowUsage,
                      "expected get, set GRID or make ROWS COLS XLL YLL CELLSIZE");
  }
  PrintWindow(context, window);
  return kExitOk;
}

int RunBlock(const CliContext& context, const std::vector<std::string>& args) {
  const ParsedArgs parsed = ParseArgs(args, {"--type", "--out", "--transparency"}, {"--print"});
  if (int done = CheckArgs(kBlock, parsed, 0, kAnyCount); done >= 0) return done;
  const auto& p = parsed.positional;
  if (!p.empty() && p[0] == "load") return BlockLoadCommand(context, parsed);
  if (!p.empty() && p[0] == "write") return BlockWriteCommand(context, parsed);
  return UsageError("block", kBlockUsage, "expected load or write");
}

int RunPull(const CliContext& context, const std::vector<std::string>& args) {
  const ParsedArgs parsed = ParseArgs(args, {});
  if (int done = CheckArgs(kPull, parsed, 2, 2); done >= 0) return done;
  const std::string& grid = parsed.positional[0];
  const std::string& file = parsed.positional[1];

  Window w;
  bool have = false, kept = false;
  int code = GetWindow(context, "pull", &w, &have);
  if (code == kExitOk && !have) code = SetWindowFromGrid(context, "pull", grid, &w, &kept);
  if (code != kExitOk) return code;

  RasterCells raster;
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
    code = Exchange(context, "pull", request, GridLoad, &r, {ErrGridTooBig});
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
  if (by_blocks && (code = PullBands(context, grid, w, &raster)) != kExitOk) return code;

  std::string error;
  if (!WriteGeoTiff(file, raster, &error)) {
    std::cerr << "corvane pull: " << error << "\n";
    return kExitServerError;
  }
  if (context.json) {
    std::cout << JsonObject()
                     .Add("grid", grid)
                     .Add("file", file)
                     .Add("rows", raster.rows)
                     .Add("cols", raster.cols)
                     .Add("cell_type", CellTypeText(raster.cell_type))
                     .Add("by_blocks", by_blocks)
                     .str()
              << "\n";
  } else {
    std::cout << "pulled " << grid << " (" << raster.rows << " x " << raster.cols << ", "
              << CellTypeText(raster.cell_type) << (by_blocks ? ", by blocks" : "") << ") to "
              << file << "\n";
  }
  return kExitOk;
}

int RunPush(const CliContext& context, const std::vector<std::string>& args) {
  const ParsedArgs parsed = ParseArgs(args, {});
  if (int done = CheckArgs(kPush, parsed, 2, 2); done >= 0) return done;
  const std::string& file = parsed.positional[0];
  const std::string& grid = parsed.positional[1];

  RasterCells raster;
  std::string error;
  if (!ReadRaster(file, &raster, &error)) {
    std::cerr << "corvane push: " << error << "\n";
    return kExitUsage;
  }
  Window w;
  bool have = false;
  int code = GetWindow(context, "push", &w, &have);
  if (code == kExitOk && !have) {
    const Window asked{raster.rows, raster.cols, raster.x_ll, raster.y_ll, raster.cell_size, false};
    code = MakeWindow(context, "push", asked, &w);
  }
  if (code != kExitOk) return code;
  if (!SameGeometry(w, raster)) {
    std::cerr << "corvane push: the server's access window (" << w.rows << " x " << w.cols << " at "
              << CoordText(w.x_ll) << ", " << CoordText(w.y_ll) << ", cell " << w.cell_size << ") does not match " << file
              << " (" << raster.rows << " x " << raster.cols << " at " << raster.x_ll << ", "
              << raster.y_ll << ", cell " << raster.cell_size << ")\n";
    return kExitServerError;
  }

  auto create = std::make_shared<CVtrPk_GridCreate>();
  create->m_GridName = grid;
  create->m_GrdCellType = raster.cell_type;
  std::shared_ptr<CVtrPk_GridCreate> created;
  if ((code = Exchange(context, "push", create, GridCreate, &created)) != kExitOk) return code;

  bool by_blocks = w.block_only;
  if (!by_blocks) {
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
    code = Exchange(context, "push", request, GridWrite, &r, {ErrGridTooBig});
    if (code != kExitOk) return code;
    by_blocks = r->m_ErrorCode == ErrGridTooBig;
  }
  if (by_blocks && (code = PushBands(context, grid, raster)) != kExitOk) return code;

  if (context.json) {
    std::cout << JsonObject()
                     .Add("file", file)
                     .Add("grid", created->m_GridName)
                     .Add("rows", raster.rows)
                     .Add("cols", raster.cols)
                     .Add("cell_type", CellTypeText(raster.cell_type))
                     .Add("by_blocks", by_blocks)
                     .str()
              << "\n";
  } else {
    std::cout << "pushed " << file << " to " << created->m_GridName << " (" << raster.rows << " x "
              << raster.cols << ", " << CellTypeText(raster.cell_type)
              << (by_blocks ? ", by blocks" : "") << ")\n";
  }
  return kExitOk;
}

}  // namespace cli
}  // namespace vantrel
