// corvane render: fetch cells through the client library, colour them, write a PNG with GDAL.
#include "client/cli_render.h"

#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "client/cli_output.h"
#include "protocol/packets.h"

namespace vantrel {
namespace cli {
namespace {

constexpr const char* kUsage =
    "render GRID OUT.png [--block ROW COL ROWS COLS] [--hillshade] [--ramp terrain|gray]";
constexpr int64_t kBlockCells = 1 << 20;  // cells per block request when fetching by blocks
const float kNoCell = std::numeric_limits<float>::quiet_NaN();  // missing cells while rendering
// The server's own integer missing value: asking for it keeps every valid integer cell apart.
constexpr int32_t kServerMissingInt = -2147483647;

// A rectangle of float cells, row 0 northmost; NaN marks missing cells.
struct Cells {
  int32_t rows = 0;
  int32_t cols = 0;
  double cell_size = 0;
  std::vector<float> values;
};

// Colour ramps: stops from 0 (the smallest valid cell) to 1 (the largest).
struct Stop {
  double at;
  uint8_t r, g, b;
};
struct Ramp {
  const char* name;
  std::vector<Stop> stops;
};
const std::vector<Ramp>& Ramps() {
  static const std::vector<Ramp> ramps = {
      {"terrain",
       {{0.00, 0x1f, 0x6f, 0x3f},
        {0.25, 0x62, 0xa8, 0x4b},
        {0.50, 0xe3, 0xd6, 0x8a},
        {0.75, 0x9a, 0x6b, 0x3c},
        {1.00, 0xff, 0xff, 0xff}}},
      {"gray", {{0.0, 0, 0, 0}, {1.0, 0xff, 0xff, 0xff}}},
  };
  return ramps;
}

const Ramp* FindRamp(const std::string& name) {
  for (const Ramp& ramp : Ramps()) {
    if (name == ramp.name) return &ramp;
  }
  return nullptr;
}

void RampColour(const Ramp& ramp, double t, double rgb[3]) {
  t = std::min(1.0, std::max(0.0, t));
  std::size_t i = 1;
  while (i + 1 < ramp.stops.size() && ramp.stops[i].at < t) ++i;
  const Stop& a = ramp.stops[i - 1];
  const Stop& b = ramp.stops[i];
  const double f = b.at > a.at ? (t - a.at) / (b.at - a.at) : 0.0;
  rgb[0] = a.r + f * (b.r - a.r);
  rgb[1] = a.g + f * (b.g - a.g);
  rgb[2] = a.b + f * (b.b - a.b);
}

// Lambertian shade in [0, 1] of every cell, light from the north-west at 45 degrees, slopes by
// Horn's 3 x 3 differences. Missing neighbours (and those beyond the edge) count as the centre.
std::vector<float> Hillshade(const Cells& c) {
  std::vector<float> shade(c.values.size(), 1.0f);
  const double size = c.cell_size > 0 ? c.cell_size : 1.0;
  const double zenith = (90.0 - 45.0) * M_PI / 180.0;
  const double azimuth = (360.0 - 315.0 + 90.0) * M_PI / 180.0;
  for (int32_t r = 0; r < c.rows; ++r) {
    for (int32_t k = 0; k < c.cols; ++k) {
      const float centre = c.values[static_cast<std::size_t>(r) * c.cols + k];
      if (std::isnan(centre)) continue;
      auto z = [&](int dr, int dk) {
        const int32_t rr = r + dr, kk = k + dk;
        if (rr < 0 || rr >= c.rows || kk < 0 || kk >= c.cols) return double{centre};
        const float v = c.values[static_cast<std::size_t>(rr) * c.cols + kk];
        return std::isnan(v) ? double{centre} : double{v};
      };
      const double dzdx = ((z(-1, 1) + 2 * z(0, 1) + z(1, 1)) -
                           (z(-1, -1) + 2 * z(0, -1) + z(1, -1))) / (8 * size);
      const double dzdy = ((z(1, -1) + 2 * z(1, 0) + z(1, 1)) -
                           (z(-1, -1) + 2 * z(-1, 0) + z(-1, 1))) / (8 * size);
      const double slope = std::atan(std::hypot(dzdx, dzdy));
      const double aspect = std::atan2(dzdy, -dzdx);
      const double lit = std::cos(zenith) * std::cos(slope) +
                         std::sin(zenith) * std::sin(slope) * std::cos(azimuth - aspect);
      shade[static_cast<std::size_t>(r) * c.cols + k] = static_cast<float>(std::max(0.0, lit));
    }
  }
  return shade;
}

// Four byte bands (red, green, blue, alpha), band after band.
std::vector<uint8_t> Colour(const Cells& c, const Ramp& ramp, bool hillshade, double* lo,
                            double* hi) {
  *lo = std::numeric_limits<double>::infinity();
  *hi = -*lo;
  for (float v : c.values) {
    if (std::isnan(v)) continue;
    *lo = std::min(*lo, double{v});
    *hi = std::max(*hi, double{v});
  }
  const std::vector<float> shade = hillshade ? Hillshade(c) : std::vector<float>();
  const std::size_t n = c.values.size();
  std::vector<uint8_t> bands(4 * n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const float v = c.values[i];
    if (std::isnan(v)) continue;  // all four bands stay 0: fully transparent
    double rgb[3];
    RampColour(ramp, *hi > *lo ? (v - *lo) / (*hi - *lo) : 0.5, rgb);
    const double light = hillshade ? 0.25 + 0.75 * shade[i] : 1.0;
    for (int b = 0; b < 3; ++b) {
      bands[b * n + i] = static_cast<uint8_t>(std::lround(std::min(255.0, rgb[b] * light)));
    }
    bands[3 * n + i] = 255;
  }
  return bands;
}

bool WritePng(const std::string& path, const Cells& c, const std::vector<uint8_t>& bands,
              std::string* error) {
  static const bool registered = (GDALAllRegister(), true);
  (void)registered;
  GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
  GDALDriver* png = GetGDALDriverManager()->GetDriverByName("PNG");
  if (mem == nullptr || png == nullptr) return *error = "GDAL lacks the MEM or PNG driver", false;
  std::unique_ptr<GDALDataset> image(mem->Create("", c.cols, c.rows, 4, GDT_Byte, nullptr));
  if (!image) return *error = "cannot make an image of that size", false;
  const std::size_t n = static_cast<std::size_t>(c.rows) * c.cols;
  const GDALColorInterp roles[4] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand};
  for (int b = 0; b < 4; ++b) {
    GDALRasterBand* band = image->GetRasterBand(b + 1);
    band->SetColorInterpretation(roles[b]);
    if (band->RasterIO(GF_Write, 0, 0, c.cols, c.rows, const_cast<uint8_t*>(&bands[b * n]),
                       c.cols, c.rows, GDT_Byte, 0, 0, nullptr) != CE_None) {
      return *error = CPLGetLastErrorMsg(), false;
    }
  }
  CPLErrorReset();
  std::unique_ptr<GDALDataset> out(
      png->CreateCopy(path.c_str(), image.get(), FALSE, nullptr, nullptr, nullptr));
  if (!out) {
    *error = std::string("cannot write ") + path + ": " + CPLGetLastErrorMsg();
    return false;
  }
  return true;
}

// --- Fetching -------------------------------------------------------------------------------

// The access window in force, set from `grid` when the server has none yet.
int WindowFor(const CliContext& context, const std::string& grid,
              std::shared_ptr<CVtrPk_AccWndGet>* window) {
  int code = Exchange(context, "render", std::make_shared<CVtrPk_AccWndGet>(), AccWndGet, window,
                      {ErrGridNoAccessWindow});
  if (code != kExitOk || (*window)->m_ErrorCode == ErrNone) return code;
  auto set = std::make_shared<CVtrPk_AccWndSet>();
  set->m_GridName = grid;
  std::shared_ptr<CVtrPk_AccWndSet> answer;
  code = Exchange(context, "render", set, AccWndSet, &answer, {ErrGridAccessWindowExists});
  if (code != kExitOk) return code;
  return Exchange(context, "render", std::make_shared<CVtrPk_AccWndGet>(), AccWndGet, window);
}

// One whole-grid load; `*too_big` when the server only serves blocks.
int LoadWhole(const CliContext& context, const std::string& grid, Cells* c, bool* too_big) {
  auto request = std::make_shared<CVtrPk_GridOp>();
  request->m_GridName = grid;
  request->m_MissingINT = kServerMissingInt;
  request->m_MissingFLT = kNoCell;
  std::shared_ptr<CVtrPk_GridOp> r;
  const int code = Exchange(context, "render", request, GridLoad, &r, {ErrGridTooBig});
  if (code != kExitOk) return code;
  *too_big = r->m_ErrorCode == ErrGridTooBig;
  if (*too_big) return kExitOk;
  const std::size_t n = static_cast<std::size_t>(std::max(0, r->m_GrdCountY)) *
                        static_cast<std::size_t>(std::max(0, r->m_GrdCountX));
  const bool ints = r->m_GrdCellType == 1;
  if ((ints ? r->m_GrdDataINT.size() : r->m_GrdDataFLT.size()) != n) {
    std::cerr << "corvane render: the server sent a grid of the wrong size\n";
    return kExitServerError;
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
      std::cerr << "corvane render: the server sent a block of the wrong size\n";
      return kExitServerError;
    }
    std::copy(answer->m_BlkDataFLT.begin(), answer->m_BlkDataFLT.end(),
              c->values.begin() + static_cast<std::ptrdiff_t>(r0) * c->cols);
  }
  return kExitOk;
}

// Takes "--block ROW COL ROWS COLS" out of `args`.
bool TakeBlock(std::vector<std::string>* args, bool* present, int32_t block[4],
               std::string* error) {
  auto it = std::find(args->begin(), args->end(), "--block");
  *present = it != args->end();
  if (!*present) return true;
  if (args->end() - it < 5) return *error = "--block needs ROW COL ROWS COLS", false;
  for (int i = 0; i < 4; ++i) {
    if (!ParseInt(*(it + 1 + i), &block[i])) return *error = "--block needs four integers", false;
  }
  if (block[2] <= 0 || block[3] <= 0) return *error = "--block needs positive ROWS and COLS", false;
  args->erase(it, it + 5);
  return true;
}

}  // namespace

int RunRender(const CliContext& context, const std::vector<std::string>& raw_args) {
  std::vector<std::string> args = raw_args;
  bool has_block = false;
  int32_t block[4] = {0, 0, 0, 0};
  std::string error;
  if (!TakeBlock(&args, &has_block, block, &error)) return UsageError("render", kUsage, error);
  const ParsedArgs parsed = ParseArgs(args, {"--ramp"}, {"--hillshade"});
  const Help help = {
      "render", kUsage,
      "Writes a PNG of the grid as seen through the access window (set from the grid\n"
      "when none is set), or of one block of it. Valid cells are coloured from their\n"
      "minimum to their maximum; missing cells are transparent. --hillshade shades\n"
      "the colours by the relief, lit from the north-west."};
  if (int done = CheckArgs(help, parsed, 2, 2); done >= 0) return done;
  const Ramp* ramp = FindRamp(parsed.Value("--ramp", "terrain"));
  if (ramp == nullptr) return UsageError("render", kUsage, "unknown ramp");
  const std::string& grid = parsed.positional[0];
  const std::string& file = parsed.positional[1];

  std::shared_ptr<CVtrPk_AccWndGet> window;
  int code = WindowFor(context, grid, &window);
  if (code != kExitOk) return code;
  Cells cells;
  cells.cell_size = window->m_CellSize;
  bool by_blocks = has_block || window->m_BlockOnly;
  if (!by_blocks && (code = LoadWhole(context, grid, &cells, &by_blocks)) != kExitOk) return code;
  if (by_blocks) {
    cells.rows = has_block ? block[2] : window->m_GrdCountY;
    cells.cols = has_block ? block[3] : window->m_GrdCountX;
    if ((code = LoadBlocks(context, grid, block[0], block[1], &cells)) != kExitOk) return code;
  }
  if (cells.rows <= 0 || cells.cols <= 0) {
    std::cerr << "corvane render: nothing to draw (" << cells.rows << " x " << cells.cols << ")\n";
    return kExitServerError;
  }

  double lo = 0, hi = 0;
  const std::vector<uint8_t> bands = Colour(cells, *ramp, parsed.Has("--hillshade"), &lo, &hi);
  if (!WritePng(file, cells, bands, &error)) {
    std::cerr << "corvane render: " << error << "\n";
    return kExitServerError;
  }
  const bool any = lo <= hi;
  if (context.json) {
    JsonObject out;
    out.Add("grid", grid).Add("file", file).Add("rows", cells.rows).Add("cols", cells.cols);
    if (any) out.Add("min", lo).Add("max", hi);
    std::cout << out.Add("by_blocks", by_blocks).str() << "\n";
  } else {
    std::cout << "rendered " << grid << " (" << cells.rows << " x " << cells.cols;
    if (any) std::cout << ", " << lo << " .. " << hi;
    std::cout << (any ? "" : ", no valid cells") << ") to " << file << "\n";
  }
  return kExitOk;
}

}  // namespace cli
}  // namespace vantrel
