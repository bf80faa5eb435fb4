// corvane render: fetch cells through the client library, let GDAL draw them, say what was drawn.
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

#include "client/cli_exchange.h"
#include "client/cli_numbers.h"
#include "client/cli_palette.h"
#include "client/cli_picture.h"
#include "client/cli_render_options.h"
#include "client/cli_window.h"
#include "client/geotiff_file.h"
#include "protocol/packets.h"

namespace vantrel {
namespace cli {
namespace {

// 1048576 cells, or 4 MiB of cell data as floats. It sets the height of a band in LoadBlocks; a
// single row wider than this is still requested whole.
constexpr int64_t kBlockCells = 1 << 20;  // cells per block request when fetching by blocks
// NaN never equals itself, so test for it with std::isnan, not with ==.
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
  // The whole block is allocated up front, and each band is then copied to its own place in it.
  c->values.assign(static_cast<std::size_t>(c->rows) * c->cols, kNoCell);
  // Rows per request, at least one: 1000 columns give 1048576 / 1000 = 1048 rows, while 2000000
  // columns give 0, raised to 1. The inner max prevents a division by zero.
  const int32_t band = static_cast<int32_t>(std::max<int64_t>(1, kBlockCells / std::max(1, c->cols)));
  for (int32_t r0 = 0; r0 < c->rows; r0 += band) {
    auto request = std::make_shared<CVtrPk_BlockOp>();
    request->m_GridName = grid;
    // Floats are requested whatever the grid's own type, which is why only m_BlkDataFLT is read
    // from the answer.
    request->m_GrdCellType = 2;
    // The last band may be shorter: 2500 rows in bands of 1048 are requested as 1048, 1048 and
    // 404.
    request->m_GrdCountY = std::min(band, c->rows - r0);
    request->m_GrdCountX = c->cols;
    request->m_BlkMinY = row + r0;
    request->m_BlkMaxX = col;
    request->m_MissingINT = kServerMissingInt;
    request->m_MissingFLT = kNoCell;
    std::shared_ptr<CVtrPk_BlockOp> answer;
    const int code = Exchange(context, "render", request, BlockLoad, &answer);
    // The first band that fails ends the load, leaving `c` partly filled; the caller must not draw
    // it.
    if (code != kExitOk) return code;
    const std::size_t n = static_cast<std::size_t>(request->m_GrdCountY) * c->cols;
    if (answer->m_BlkDataFLT.size() != n) {
      return Fail(kExitServerError, "render", "the server sent a block of the wrong size");
    }
    // Cells are stored row by row, so band r0 starts at r0 * cols. The cast comes first so that
    // the product is not computed in 32 bits.
    std::copy(answer->m_BlkDataFLT.begin(), answer->m_BlkDataFLT.end(),
              c->values.begin() + static_cast<std::ptrdiff_t>(r0) * c->cols);
  }
  return kExitOk;
}

// Whether the cells are in degrees: from the coordinate system when one was given, else when
// the extent fits longitude and latitude and the cells are smaller than a degree.
bool InDegrees(const RenderOptions& r, const Window& area, std::string* why) {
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
  // Closing flushes the buffer, so the test below also catches a failed final write, besides a
  // failed open.
  file.close();
  if (!file) *error = "cannot write " + path;
  return static_cast<bool>(file);
}

// Valid cells by value, when they are few enough to be classes; empty otherwise.
std::map<float, int64_t> Classes(const Cells& cells) {
  // Ordered by value, which fixes the order in which classes get their colours and appear in the
  // legend.
  std::map<float, int64_t> counts;
  for (float v : cells.values) {
    if (std::isnan(v)) continue;
    // The map grows only when a value is seen for the first time, so the size is tested just then.
    // The 257th distinct value ends the scan.
    if (++counts[v] == 1 && counts.size() > kMaxClasses) return {};
  }
  return counts;
}

// The cells drawn, where they lie, and how they were fetched.
struct Fetched {
  Window window;    // the access window they were read through
  Window geometry;  // the grid's own
  Window area;      // the window, or the block inside it
  Cells cells;
  bool by_blocks = false;
};

// Reads the window (or the --block) of the grid into `f->cells`, placed in `f->area`.
int Fetch(const CliContext& context, const RenderOptions& r, Fetched* f) {
  int code = WindowForGrid(context, "render", r.grid, &f->window, &f->geometry);
  if (code != kExitOk) return code;
  Cells& cells = f->cells;
  f->by_blocks = r.has_block || f->window.block_only;
  if (!f->by_blocks &&
      (code = LoadWhole(context, r.grid, f->window, &cells, &f->by_blocks)) != kExitOk) {
    return code;
  }
  if (f->by_blocks) {
    cells.rows = r.has_block ? r.block[2] : f->window.rows;
    cells.cols = r.has_block ? r.block[3] : f->window.cols;
    if ((code = LoadBlocks(context, r.grid, r.block[0], r.block[1], &cells)) != kExitOk) {
      return code;
    }
  }
  if (cells.rows <= 0 || cells.cols <= 0) {
    return Fail(kExitServerError, "render",
                "nothing to draw (" + std::to_string(cells.rows) + " x " +
                    std::to_string(cells.cols) + ")");
  }
  const Window& w = f->window;
  f->area = w;
  f->area.rows = cells.rows;
  f->area.cols = cells.cols;
  f->area.x_ll = w.x_ll + r.block[1] * w.cell_size;
  f->area.y_ll = w.North() - static_cast<double>(r.block[0] + cells.rows) * w.cell_size;
  const double transform[6] = {f->area.x_ll, f->area.cell_size, 0, f->area.North(), 0,
                               -f->area.cell_size};
  std::copy(transform, transform + 6, cells.transform);
  return kExitOk;
}

// What the cells hold: the range the colours span, and the classes of an integer grid.
struct Summary {
  bool any = false;  // a valid cell
  double low = 0, high = 0;  // the valid cells' range, or --min and --max
  std::map<float, int64_t> counts;  // cells by value when drawn as classes; else empty
  bool classes() const { return !counts.empty(); }
};

Summary Summarise(const RenderOptions& r, const Fetched& f) {
  Summary s;
  s.low = std::numeric_limits<double>::infinity();
  s.high = -s.low;
  for (float v : f.cells.values) {
    if (!std::isnan(v)) s.low = std::min(s.low, double{v}), s.high = std::max(s.high, double{v});
  }
  s.any = s.low <= s.high;
  if (f.geometry.cell_type == 1 && !r.continuous) s.counts = Classes(f.cells);
  if (r.has_min) s.low = r.min;
  if (r.has_max) s.high = r.max;
  return s;
}

// How the picture is drawn: its colours (and their legend), the hillshade's scale.
struct Drawing {
  PictureOptions picture;
  std::vector<ClassColour> legend;  // the classes' generated colours
  bool degrees = false;
  std::string degrees_why;
  int32_t width = 0, height = 0;  // the picture's size, once drawn
};

Drawing Plan(const RenderOptions& r, const Fetched& f, const Summary& s) {
  Drawing d;
  PictureOptions& picture = d.picture;
  if (!r.colour_path.empty()) {
    picture.colour_file = "@" + r.colour_path;
    picture.classes = s.classes();
  } else if (s.classes()) {
    d.legend =
        ClassPalette(std::vector<std::pair<double, int64_t>>(s.counts.begin(), s.counts.end()));
    picture.colour_file = ClassColourFile(d.legend);
    picture.classes = true;
  } else {
    picture.colour_file = RampColourFile(r.ramp, s.any || r.has_min ? s.low : 0,
                                         s.any || r.has_max ? s.high : 1);
  }
  d.degrees = InDegrees(r, f.area, &d.degrees_why);
  picture.hillshade = r.hillshade;
  picture.scale = r.has_scale ? r.scale : d.degrees ? kMetresPerDegree : 1.0;
  picture.width = r.width;
  picture.height = r.height;
  picture.nearest = s.classes();
  return d;
}

// Writes the PNG, and with --legend the colours used.
int Draw(const RenderOptions& r, const Cells& cells, Drawing* d) {
  std::string error;
  if (!WritePicture(r.file, cells, d->picture, &d->width, &d->height, &error)) {
    return Fail(kExitServerError, "render", error);
  }
  if (!r.legend.empty() && !WriteText(r.legend, d->picture.colour_file, &error)) {
    return Fail(kExitServerError, "render", error);
  }
  return kExitOk;
}

void PrintJson(const RenderOptions& r, const Fetched& f, const Summary& s, const Drawing& d) {
  JsonObject out;
  out.Add("grid", r.grid).Add("file", r.file).Add("rows", f.cells.rows).Add("cols", f.cells.cols);
  out.Add("width", d.width).Add("height", d.height).Add("by_blocks", f.by_blocks);
  out.Add("colours", !r.colour_path.empty() ? "file" : s.classes() ? "classes" : "ramp");
  if (s.any && !s.classes()) out.Add("min", s.low).Add("max", s.high);
  if (r.hillshade) out.Add("hillshade_scale", d.picture.scale).Add("degrees", d.degrees);
  if (s.classes() && r.colour_path.empty()) {
    std::vector<JsonObject> items;
    for (const ClassColour& c : d.legend) {
      items.push_back(JsonObject()
                          .Add("value", c.value)
                          .Add("color", HexColour(c.colour))
                          .Add("cells", Json(c.cells)));
    }
    out.Add("legend", items);
  }
  EmitResult(out);
}

void PrintText(const RenderOptions& r, const Fetched& f, const Summary& s, const Drawing& d) {
  const int32_t type = f.geometry.cell_type;
  std::cout << "rendered " << r.grid << " (" << f.cells.rows << " x " << f.cells.cols;
  if (!s.any) std::cout << ", no valid cells";
  if (s.any && !s.classes()) {
    std::cout << ", " << CellText(type, s.low) << " .. " << CellText(type, s.high);
  }
  if (s.classes()) std::cout << ", " << s.counts.size() << " classes";
  std::cout << ") to " << r.file << " (" << d.width << " x " << d.height << " pixels)\n";
  if (r.hillshade) {
    std::cout << "hillshade scale " << CoordText(d.picture.scale)
              << (r.has_scale ? " (--scale)"
                              : std::string(d.degrees ? " (degrees, " : " (not degrees, ") +
                                    d.degrees_why + ")")
              << "\n";
  }
  if (s.classes() && r.colour_path.empty()) {
    std::cout << "legend:\n";
    for (const ClassColour& c : d.legend) {
      std::cout << "  " << CellText(1, c.value) << "  " << HexColour(c.colour) << "  " << c.cells
                << " cells\n";
    }
  }
}

}  // namespace

int RunRender(const CliContext& context, const std::vector<std::string>& args) {
  RenderOptions r;
  if (int done = ParseRenderOptions(args, &r); done >= 0) return done;
  Fetched fetched;
  if (int code = Fetch(context, r, &fetched); code != kExitOk) return code;
  const Summary summary = Summarise(r, fetched);
  Drawing drawing = Plan(r, fetched, summary);
  if (int code = Draw(r, fetched.cells, &drawing); code != kExitOk) return code;
  // With --json the object is the whole answer; EmitResult prints nothing otherwise.
  PrintJson(r, fetched, summary, drawing);
  if (!context.json) PrintText(r, fetched, summary, drawing);
  return kExitOk;
}

}  // namespace cli
}  // namespace vantrel
