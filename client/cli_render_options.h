#pragma once
// What `corvane render` is asked to draw: its command line, checked and read into one record.

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {
namespace cli {

struct RenderOptions {
  std::string grid, file;
  bool has_block = false;
  int32_t block[4] = {0, 0, 0, 0};  // --block ROW COL ROWS COLS
  std::string ramp = "terrain", colour_path, legend;
  std::string wkt;  // --a_srs, as WKT
  bool has_min = false, has_max = false, has_scale = false;
  double min = 0, max = 0, scale = 1;
  bool continuous = false, hillshade = false;
  int32_t width = 0, height = 0;  // 0: from the other side, or the cells'
};

// Parses render's command line into `*r`: -1 to go on, else the exit code to end with (after
// --help, or a usage error said).
int ParseRenderOptions(const std::vector<std::string>& args, RenderOptions* r);

}  // namespace cli
}  // namespace vantrel
