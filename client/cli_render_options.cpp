// render's command line: its usage, its help, and the checks of every option.
#include "client/cli_render_options.h"

#include <fstream>
#include <utility>

#include "client/cli_args.h"
#include "client/cli_help.h"
#include "client/cli_numbers.h"
#include "client/geotiff_file.h"
#include "client/cli_palette.h"

namespace vantrel {
namespace cli {
namespace {

// Turns render's command line into one checked RenderOptions record, so that bad input is refused
// before the caller sends anything to the server. ParseRenderOptions copies the arguments, takes
// the options with several values out of the copy, hands the rest to ParseArgs, then checks
// colours, numbers and size in turn. Each step returns -1 to go on or an exit code that ends the
// run, and the first such code skips the later steps. The 256 classes and 111120 units per degree
// in the help text repeat constants used when drawing, so they must change together.
const Help kRender = {
    "render",
    "render GRID OUT.png [--block ROW COL ROWS COLS] [--ramp terrain|gray | --color-file FILE]\n"
    "       [--min V] [--max V] [--continuous] [--hillshade] [--scale S] [--a_srs SRS]\n"
    "       [--width W] [--height H | --outsize W H] [--legend FILE]",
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
    "--outsize W H          as gdal_translate's, 0 for the side that keeps the aspect"};

// The largest side of a picture.
constexpr int32_t kLargestSide = 32768;

int Usage(const std::string& why) { return UsageError(kRender, why); }

// --block and --outsize, which take several values, out of `args`; -1 to go on.
int TakeShapes(std::vector<std::string>* args, RenderOptions* r, bool* has_outsize,
               int32_t* outsize) {
  std::string error;
  // Both options leave `args` here, so the option lists given to ParseArgs later name neither of
  // them.
  if (!TakeInts(args, "--block", 4, "ROW COL ROWS COLS", &r->has_block, r->block, &error) ||
      !TakeInts(args, "--outsize", 2, "WIDTH HEIGHT", has_outsize, outsize, &error)) {
    return Usage(error);
  }
  // ROW and COL are not checked, since cells outside the window come back missing. ROWS and COLS
  // become the size of the buffer that LoadBlocks fills.
  if (r->has_block && (r->block[2] <= 0 || r->block[3] <= 0)) {
    return Usage("--block needs positive ROWS and COLS");
  }
  // One zero is allowed: 800 0 asks for a width of 800 and a height worked out from it, while 0 0
  // leaves no side to start from.
  if (*has_outsize && (outsize[0] < 0 || outsize[1] < 0 || outsize[0] + outsize[1] == 0)) {
    return Usage("--outsize needs WIDTH HEIGHT (0 for one keeps the aspect)");
  }
  return -1;
}

// --ramp, --color-file, --legend; -1 to go on.
int ReadColours(const ParsedArgs& parsed, RenderOptions* r) {
  r->ramp = parsed.Value("--ramp", "terrain");
  r->colour_path = parsed.Value("--color-file");
  r->legend = parsed.Value("--legend");
  if (!KnownRamp(r->ramp)) return Usage("unknown ramp " + r->ramp);
  // The ramp has a value even when none was asked for, so Given tells an explicit --ramp from the
  // default.
  if (parsed.Given("--ramp") && !r->colour_path.empty()) {
    return Usage("--ramp and --color-file exclude each other");
  }
  // Opened only to see that it can be read, so a mistyped path fails before any grid is fetched.
  if (!r->colour_path.empty() && !std::ifstream(r->colour_path)) {
    return Usage("cannot read colour file " + r->colour_path);
  }
  // Draw writes the legend from picture.colour_file, which for a --color-file holds "@" and the
  // path rather than colour lines.
  if (!r->legend.empty() && !r->colour_path.empty()) {
    return Usage("--legend writes generated colours, not a --color-file");
  }
  return -1;
}

// --min, --max, --scale; -1 to go on.
int ReadNumbers(const ParsedArgs& parsed, RenderOptions* r) {
  // One table row per option, tying its flag to its value. The flag tells a given 0 from the
  // default: --min 0 fixes the low end at 0, while no --min leaves it to the smallest valid cell.
  struct Number {
    const char* option;
    bool* has;
    double* value;
  };
  for (const Number& n : {Number{"--min", &r->has_min, &r->min},
                          Number{"--max", &r->has_max, &r->max},
                          Number{"--scale", &r->has_scale, &r->scale}}) {
    *n.has = parsed.Given(n.option);
    if (*n.has && !ParseDouble(parsed.Value(n.option), n.value)) {
      return Usage(std::string(n.option) + " needs a number");
    }
  }
  // The negated comparison also refuses NaN, which `scale <= 0` would let through.
  if (r->has_scale && !(r->scale > 0)) return Usage("--scale must be positive");
  // Equal ends are refused too: --min 5 --max 5 leaves no range to spread the colours over.
  if (r->has_min && r->has_max && !(r->min < r->max)) {
    return Usage("--min must be less than --max");
  }
  return -1;
}

// --width, --height, or the --outsize taken before; -1 to go on.
int ReadSize(const ParsedArgs& parsed, bool has_outsize, const int32_t* outsize,
             RenderOptions* r) {
  for (auto [option, value] :
       {std::make_pair("--width", &r->width), std::make_pair("--height", &r->height)}) {
    // A 0 is refused here although --outsize accepts it: leaving the option out is how this form
    // asks for the side to be worked out.
    if (parsed.Given(option) &&
        (!ParseInt(parsed.Value(option), value) || *value <= 0 || *value > kLargestSide)) {
      // The text spells out kLargestSide, as does the --outsize message below.
      return Usage(std::string(option) + " is a size from 1 to 32768");
    }
  }
  if (has_outsize) {
    if (parsed.Given("--width") || parsed.Given("--height")) {
      return Usage("--outsize and --width/--height exclude each other");
    }
    r->width = outsize[0];
    r->height = outsize[1];
  }
  // Only --outsize can fail here, as --width and --height were held to the limit in the loop
  // above.
  if (r->width > kLargestSide || r->height > kLargestSide) {
    return Usage("--outsize is at most 32768 x 32768");
  }
  return -1;
}

}  // namespace

// Expects a freshly made `*r`, since options that are not given mostly keep the defaults it came
// with. Fields are filled step by step, so after an exit code the record may be half written and
// should not be used.
int ParseRenderOptions(const std::vector<std::string>& raw_args, RenderOptions* r) {
  std::vector<std::string> args = raw_args;
  bool has_outsize = false;
  int32_t outsize[2] = {0, 0};
  // The test is `>= 0` because 0 is an exit code as well; only -1 means go on.
  if (int done = TakeShapes(&args, r, &has_outsize, outsize); done >= 0) return done;
  const ParsedArgs parsed = ParseArgs(
      args, {"--ramp", "--color-file", "--min", "--max", "--scale", "--a_srs", "--width",
             "--height", "--legend"},
      {"--hillshade", "--continuous"});
  // Has to pass before positional[0] and positional[1] are read, as it holds the count to exactly
  // two.
  if (int done = CheckArgs(kRender, parsed, 2, 2); done >= 0) return done;
  r->grid = parsed.positional[0];
  r->file = parsed.positional[1];
  r->hillshade = parsed.Has("--hillshade");
  r->continuous = parsed.Has("--continuous");
  if (int done = ReadColours(parsed, r); done >= 0) return done;
  if (int done = ReadNumbers(parsed, r); done >= 0) return done;
  if (int done = ReadSize(parsed, has_outsize, outsize, r); done >= 0) return done;
  std::string error;
  // Without --a_srs the WKT stays empty, which makes InDegrees judge by the extent and cell size
  // instead.
  if (parsed.Given("--a_srs") && !SrsToWkt(parsed.Value("--a_srs"), &r->wkt, &error)) {
    return Usage(error);
  }
  return -1;
}

}  // namespace cli
}  // namespace vantrel
