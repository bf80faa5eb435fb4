// corvane render: fetch cells through the client library, then let GDAL draw them.
#include "client/cli_render.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/cli_output.h"
#include "client/cli_palette.h"
#include "client/cli_picture.h"
#include "client/cli_window.h"
#include "client/geotiff_file.h"
#include "protocol/packets.h"

namespace vantrel {
namespace cli {
namespace {

constexpr const char* kUsage =
    "render GRID OUT.png [--block ROW COL ROWS COLS] [--ramp terrain|gray | --color-file FILE]\n"
    "       [--min V] [--max V] [--continuous] [--hillshade] [--scale S] [--a_srs SRS]\n"
    "       [--width W] [--height H | --outsize W H] [--legend FILE]";
const char* const kHelp =
    "Writes a PNG of the grid as seen through the access window (set from the grid when\n"
    "none is set), or of one block of it; missing cells are transparent. A grid wholly\n"
    "outside the window in force is refused.\n"
    "Colours: float grids (and integer grids of more than 256 values, or with\n"
    "--continuous) through a ramp from --min to --max (default: the smallest and the\n"
    "largest valid cell); integer grids of up to 256 values get one exact colour per\n"
    "class, listed as a legend. --color-file takes a colour file as GDAL's DEM colour\n"
    "relief does (\"value red green blue [alpha]\" lines, \"nv\" for missing, percentages);\n"
    "classes take their entry's colour (the nearest entry for a value it does not list).\n"
    "--legend FILE writes the colours used, in that format.\n"
    "--hillshade  shades the colours by the relief, lit from the north-west at 45 degrees.\n"
    "--scale S    ground units per elevation unit for the hillshade; default 111120 for\n"
    "             cells in degrees (from --a_srs when given, else when the extent fits\n"
    "             longitude and latitude and cells are under a degree), else 1\n"
    "--width W, --height H  the picture's size (one alone keeps the aspect); or\n"
    "--outsize W H          as gdal_translate's, 0 for the side that keeps the aspect";
constexpr int64_t kBlockCells = 1 << 20;  // cells per block request when fetching by blocks
const float kNoCell = std::numeric_limits<float>::quiet_NaN();  // missing cells while rendering
// The server's own integer missing value: asking for it keeps every valid integer cell apart.
constexpr int32_t kServerMissingInt = -2147483647;
// Integer grids with at most this many distinct values are drawn as classes.
constexpr std::size_t kMaxClasses = 256;
// Ground units per degree for the hillshade of grids in degrees, as GDAL's tools advise.
constexpr double kMetresPerDegree = 111120;

// One whole-grid load; `*too_big` when the server only serves blocks.
int LoadWhole(const CliContext& context, const std::string& grid, const Window& window, Cells* c,
              bool* too_big) {
  auto request = std::make_shared<CVtrPk_GridOp>();
  request->m_GridName = grid;
  request->m_MissingINT = kServerMissingInt;
  request->m_MissingFLT = kNoCell;
  std::shared_ptr<CVtrPk_GridOp> r;
  ExchangeHow how;
  how.window_cells = WindowCells(window);
  const int code = Exchange(context, "render", request, GridLoad, &r, {ErrGridTooBig}, how);
  if (code != kExitOk) return code;
  *too_big = r->m_ErrorCode == ErrGridTooBig;
  if (*too_big) return kExitOk;
  const std::size_t n = static_cast<std::size_t>(std::max(0, r->m_GrdCountY)) *
                        static_cast<std::size_t>(std::max(0, r->m_GrdCountX));
  const bool ints = r->m_GrdCellType == 1;
  if ((ints ? r->m_GrdDataINT.size() : r->m_GrdDataFLT.size()) != n) {
    return Fail(kExitServerError, "render", "the server sent a grid of the wrong size");
  }
  c->rows = r->m_GrdCountY;
  c->cols = r->m_GrdCountX;
  c->values.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!ints) {
      c->values[i] = r->m_GrdDataFLT[i];
    } else {
      const int32_t v = r->m_GrdDataINT[i];
      c->values[i] = v == request->m_MissingINT ? kNoCell : static_cast<float>(v);
    }
  }
  return kExitOk;
}

// The block of `c->rows` x `c->cols` cells at window row `row`, column `col`, in bands of
// rows as float cells; cells outside the window come back missing.
int LoadBlocks(const CliContext& context, const std::string& grid, int32_t row, int32_t col,
               Cells* c) {
  c->values.assign(static_cast<std::size_t>(c->rows) * c->cols, kNoCell);
  const int32_t band = static_cast<int32_t>(std::max<int64_t>(1, kBlockCells / std::max(1, c->cols)));
  for (int32_t r0 = 0; r0 < c->rows; r0 += band) {
    auto request = std::make_shared<CVtrPk_BlockOp>();
    request->m_GridName = grid;
    request->m_GrdCellType = 2;
    request->m_GrdCountY = std::min(band, c->rows - r0);
    request->m_GrdCountX = c->cols;
    request->m_BlkMinY = row + r0;
    request->m_BlkMaxX = col;
    request->m_MissingINT = kServerMissingInt;
    request->m_MissingFLT = kNoCell;
    std::shared_ptr<CVtrPk_BlockOp> answer;
    const int code = Exchange(context, "render", request, BlockLoad, &answer);
    if (code != kExitOk) return code;
    const std::size_t n = static_cast<std::size_t>(request->m_GrdCountY) * c->cols;
    if (answer->m_BlkDataFLT.size() != n) {
      return Fail(kExitServerError, "render", "the server sent a block of the wrong size");
    }
    std::copy(answer->m_BlkDataFLT.begin(), answer->m_BlkDataFLT.end(),
              c->values.begin() + static_cast<std::ptrdiff_t>(r0) * c->cols);
  }
  return kExitOk;
}

// Takes "--block ROW COL ROWS COLS" out of `args`.
// Takes `option` and its `count` integers out of `args` (the last use when given twice).
bool TakeInts(std::vector<std::string>* args, const std::string& option, int count,
              const char* names, bool* present, int32_t* values, std::string* error) {
  auto it = std::find(args->begin(), args->end(), option);
  *present = it != args->end();
  if (!*present) return true;
  if (args->end() - it <= count) return *error = option + " needs " + names, false;
  for (int i = 0; i < count; ++i) {
    if (!ParseInt(*(it + 1 + i), &values[i])) {
      return *error = option + " needs " + names + " (integers)", false;
    }
  }
  args->erase(it, it + 1 + count);
  return true;
}


struct Request {
  std::string grid, file;
  bool has_block = false;
  int32_t block[4] = {0, 0, 0, 0};
  std::string ramp = "terrain", colour_path, legend, wkt;
  bool has_min = false, has_max = false, has_scale = false;
  double min = 0, max = 0, scale = 1;
  bool continuous = false, hillshade = false;
  int32_t width = 0, height = 0;
};

// Parses the command line into `*r`; -1 to go on, else the exit code to end with.
int Parse(const std::vector<std::string>& raw_args, Request* r) {
  std::vector<std::string> args = raw_args;
  std::string error;
  bool has_outsize = false;
  int32_t outsize[2] = {0, 0};
  if (!TakeInts(&args, "--block", 4, "ROW COL ROWS COLS", &r->has_block, r->block, &error) ||
      !TakeInts(&args, "--outsize", 2, "WIDTH HEIGHT", &has_outsize, outsize, &error)) {
    return UsageError("render", kUsage, error);
  }
  if (r->has_block && (r->block[2] <= 0 || r->block[3] <= 0)) {
    return UsageError("render", kUsage, "--block needs positive ROWS and COLS");
  }
  if (has_outsize && (outsize[0] < 0 || outsize[1] < 0 || outsize[0] + outsize[1] == 0)) {
    return UsageError("render", kUsage, "--outsize needs WIDTH HEIGHT (0 for one keeps the aspect)");
  }
  const ParsedArgs parsed = ParseArgs(
      args, {"--ramp", "--color-file", "--min", "--max", "--scale", "--a_srs", "--width",
             "--height", "--legend"},
      {"--hillshade", "--continuous"});
  const Help help = {"render", kUsage, kHelp};
  if (int done = CheckArgs(help, parsed, 2, 2); done >= 0) return done;
  r->grid = parsed.positional[0];
  r->file = parsed.positional[1];
  r->ramp = parsed.Value("--ramp", "terrain");
  r->colour_path = parsed.Value("--color-file");
  r->legend = parsed.Value("--legend");
  r->hillshade = parsed.Has("--hillshade");
  r->continuous = parsed.Has("--continuous");
  if (!KnownRamp(r->ramp)) return UsageError("render", kUsage, "unknown ramp " + r->ramp);
  if (parsed.values.count("--ramp") != 0 && !r->colour_path.empty()) {
    return UsageError("render", kUsage, "--ramp and --color-file exclude each other");
  }
  if (!r->colour_path.empty() && !std::ifstream(r->colour_path)) {
    return UsageError("render", kUsage, "cannot read colour file " + r->colour_path);
  }
  if (!r->legend.empty() && !r->colour_path.empty()) {
    return UsageError("render", kUsage, "--legend writes generated colours, not a --color-file");
  }
  struct Number {
    const char* option;
    bool* has;
    double* value;
  };
  for (const Number& n : {Number{"--min", &r->has_min, &r->min},
                          Number{"--max", &r->has_max, &r->max},
                          Number{"--scale", &r->has_scale, &r->scale}}) {
    *n.has = parsed.values.count(n.option) != 0;
    if (*n.has && !ParseDouble(parsed.Value(n.option), n.value)) {
      return UsageError("render", kUsage, std::string(n.option) + " needs a number");
    }
  }
  if (r->has_scale && !(r->scale > 0)) return UsageError("render", kUsage, "--scale must be positive");
  if (r->has_min && r->has_max && !(r->min < r->max)) {
    return UsageError("render", kUsage, "--min must be less than --max");
  }
  for (auto [option, value] : {std::make_pair("--width", &r->width),
                               std::make_pair("--height", &r->height)}) {
    if (parsed.values.count(option) != 0 &&
        (!ParseInt(parsed.Value(option), value) || *value <= 0 || *value > 32768)) {
      return UsageError("render", kUsage, std::string(option) + " is a size from 1 to 32768");
    }
  }
  if (has_outsize) {
    if (parsed.values.count("--width") != 0 || parsed.values.count("--height") != 0) {
      return UsageError("render", kUsage, "--outsize and --width/--height exclude each other");
    }
    r->width = outsize[0];
    r->height = outsize[1];
  }
  if (r->width > 32768 || r->height > 32768) {
    return UsageError("render", kUsage, "--outsize is at most 32768 x 32768");
  }
  if (parsed.values.count("--a_srs") != 0 && !SrsToWkt(parsed.Value("--a_srs"), &r->wkt, &error)) {
    return UsageError("render", kUsage, error);
  }
  return -1;
}

// Whether the cells are in degrees: from the coordinate system when one was given, else when
// the extent fits longitude and latitude and the cells are smaller than a degree.
bool InDegrees(const Request& r, const Window& area, std::string* why) {
  if (!r.wkt.empty()) {
    *why = "from --a_srs";
    return IsGeographicWkt(r.wkt);
  }
  *why = "from the extent and cell size";
  return area.cell_size < 1 && area.x_ll >= -180 && area.East() <= 360 && area.y_ll >= -90 &&
         area.North() <= 90;
}

bool WriteText(const std::string& path, const std::string& text, std::string* error) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  file.close();
  if (!file) *error = "cannot write " + path;
  return static_cast<bool>(file);
}

// Valid cells by value, when they are few enough to be classes; empty otherwise.
std::map<float, int64_t> Classes(const Cells& cells) {
  std::map<float, int64_t> counts;
  for (float v : cells.values) {
    if (std::isnan(v)) continue;
    if (++counts[v] == 1 && counts.size() > kMaxClasses) return {};
  }
  return counts;
}

}  // namespace

int RunRender(const CliContext& context, const std::vector<std::string>& args) {
  Request r;
  if (int done = Parse(args, &r); done >= 0) return done;

  Window window, geometry;
  int code = WindowForGrid(context, "render", r.grid, &window, &geometry);
  if (code != kExitOk) return code;
  Cells cells;
  bool by_blocks = r.has_block || window.block_only;
  if (!by_blocks && (code = LoadWhole(context, r.grid, window, &cells, &by_blocks)) != kExitOk) {
    return code;
  }
  if (by_blocks) {
    cells.rows = r.has_block ? r.block[2] : window.rows;
    cells.cols = r.has_block ? r.block[3] : window.cols;
    if ((code = LoadBlocks(context, r.grid, r.block[0], r.block[1], &cells)) != kExitOk) return code;
  }
  if (cells.rows <= 0 || cells.cols <= 0) {
    return Fail(kExitServerError, "render",
                "nothing to draw (" + std::to_string(cells.rows) + " x " +
                    std::to_string(cells.cols) + ")");
  }
  // The drawn area: the window, or the block inside it.
  Window area = window;
  area.rows = cells.rows;
  area.cols = cells.cols;
  area.x_ll = window.x_ll + r.block[1] * window.cell_size;
  area.y_ll = window.North() - static_cast<double>(r.block[0] + cells.rows) * window.cell_size;
  const double transform[6] = {area.x_ll, area.cell_size, 0, area.North(), 0, -area.cell_size};
  std::copy(transform, transform + 6, cells.transform);

  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (float v : cells.values) {
    if (!std::isnan(v)) low = std::min(low, double{v}), high = std::max(high, double{v});
  }
  const bool any = low <= high;
  const std::map<float, int64_t> counts =
      geometry.cell_type == 1 && !r.continuous ? Classes(cells) : std::map<float, int64_t>();
  const bool classes = !counts.empty();

  PictureOptions picture;
  std::vector<ClassColour> legend;
  if (r.has_min) low = r.min;
  if (r.has_max) high = r.max;
  if (!r.colour_path.empty()) {
    picture.colour_file = "@" + r.colour_path;
    picture.classes = classes;
  } else if (classes) {
    legend = ClassPalette(std::vector<std::pair<double, int64_t>>(counts.begin(), counts.end()));
    picture.colour_file = ClassColourFile(legend);
    picture.classes = true;
  } else {
    picture.colour_file = RampColourFile(r.ramp, any || r.has_min ? low : 0, any || r.has_max ? high : 1);
  }
  std::string degrees_why;
  const bool degrees = InDegrees(r, area, &degrees_why);
  picture.hillshade = r.hillshade;
  picture.scale = r.has_scale ? r.scale : degrees ? kMetresPerDegree : 1.0;
  picture.width = r.width;
  picture.height = r.height;
  picture.nearest = classes;

  std::string error;
  int32_t width = 0, height = 0;
  if (!WritePicture(r.file, cells, picture, &width, &height, &error)) {
    return Fail(kExitServerError, "render", error);
  }
  if (!r.legend.empty() && !WriteText(r.legend, picture.colour_file, &error)) {
    return Fail(kExitServerError, "render", error);
  }

  JsonObject out;
  out.Add("grid", r.grid).Add("file", r.file).Add("rows", cells.rows).Add("cols", cells.cols);
  out.Add("width", width).Add("height", height).Add("by_blocks", by_blocks);
  out.Add("colours", !r.colour_path.empty() ? "file" : classes ? "classes" : "ramp");
  if (any && !classes) out.Add("min", low).Add("max", high);
  if (r.hillshade) out.Add("hillshade_scale", picture.scale).Add("degrees", degrees);
  if (classes && r.colour_path.empty()) {
    std::vector<JsonObject> items;
    for (const ClassColour& c : legend) {
      items.push_back(JsonObject()
                          .Add("value", c.value)
                          .Add("color", HexColour(c.colour))
                          .Add("cells", Json(c.cells)));
    }
    out.Add("legend", items);
  }
  EmitResult(out);
  if (context.json) return kExitOk;
  std::cout << "rendered " << r.grid << " (" << cells.rows << " x " << cells.cols;
  if (!any) std::cout << ", no valid cells";
  if (any && !classes) std::cout << ", " << CellText(geometry.cell_type, low) << " .. "
                                 << CellText(geometry.cell_type, high);
  if (classes) std::cout << ", " << counts.size() << " classes";
  std::cout << ") to " << r.file << " (" << width << " x " << height << " pixels)\n";
  if (r.hillshade) {
    std::cout << "hillshade scale " << CoordText(picture.scale)
              << (r.has_scale ? " (--scale)"
                              : std::string(degrees ? " (degrees, " : " (not degrees, ") +
                                    degrees_why + ")")
              << "\n";
  }
  if (classes && r.colour_path.empty()) {
    std::cout << "legend:\n";
    for (const ClassColour& c : legend) {
      std::cout << "  " << CellText(1, c.value) << "  " << HexColour(c.colour) << "  " << c.cells
                << " cells\n";
    }
  }
  return kExitOk;
}

}  // namespace cli
}  // namespace vantrel
