// corvane-demo-root ROOT: writes the sample grids "landcover" (integer) and "terrain" (float)
// into ROOT through the raster library, unless they are there already.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gridio/gridio.h"

namespace {

constexpr int kRows = 512;
constexpr int kCols = 512;
constexpr double kCellSize = 30.0;
constexpr double kXll = 500000.0;
constexpr double kYll = 4100000.0;

// Elevation in metres at window cell (row, col); row 0 is the northern row.
double Elevation(int row, int col) {
  const double x = col / static_cast<double>(kCols);
  const double y = 1.0 - row / static_cast<double>(kRows);
  return 650.0 + 420.0 * x * y + 180.0 * std::sin(6.0 * x) * std::cos(4.5 * y) +
         60.0 * std::cos(11.0 * (x + 0.3 * y));
}

// Terrain cells that are missing: a round hole and a sparse diagonal line.
bool TerrainMissing(int row, int col) {
  const int dr = row - 140, dc = col - 380;
  if (dr * dr + dc * dc < 12 * 12) return true;
  return row == col && row % 7 == 0;
}

// Land cover: a river, then classes by elevation band.
int LandCover(int row, int col) {
  const double river = 256.0 + 60.0 * std::sin(row / 45.0);
  if (std::fabs(col - river) < 4.0) return 1;  // water
  if (std::fabs(col - river) < 9.0) return 2;  // wetland
  const double z = Elevation(row, col);
  if (z < 620) return 3;  // grass
  if (z < 820) return 4;  // forest
  if (z < 980) return 5;  // shrub
  return 6;               // rock
}

// Creates one grid at `path` and fills it row by row with `fill(row, buffer)`.
template <class T, class Fill>
bool WriteGrid(const std::string& path, int cell_type, Fill fill) {
  const double box[4] = {kXll, kYll, kXll + kCols * kCellSize, kYll + kRows * kCellSize};
  double window[4];
  if (AccessWindowSet(box, kCellSize, window) < 0) {
    std::fprintf(stderr, "corvane-demo-root: the raster library refused the window\n");
    return false;
  }
  const int handle = CellLayerCreate(path.c_str(), 2, 1, cell_type, kCellSize, box);
  if (handle < 0) {
    std::fprintf(stderr, "corvane-demo-root: cannot create %s\n", path.c_str());
    return false;
  }
  std::vector<T> row(kCols);
  bool ok = true;
  for (int r = 0; r < kRows && ok; ++r) {
    fill(r, row.data());
    ok = PutWindowRow(handle, r, row.data()) >= 0;
  }
  CellLyrClose(handle);
  if (!ok) std::fprintf(stderr, "corvane-demo-root: cannot write %s\n", path.c_str());
  return ok;
}

void PrintHelp() {
  std::printf(
      "usage: corvane-demo-root ROOT\n"
      "Creates ROOT if needed and writes two sample grids into it, unless present:\n"
      "  landcover  512 x 512 integer land-cover classes 1-6\n"
      "  terrain    512 x 512 float elevations with a few missing cells\n"
      "30 m cells, lower-left corner (500000, 4100000). Running it again changes nothing.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    PrintHelp();
    return 0;
  }
  if (argc != 2) {
    PrintHelp();
    return 2;
  }
  const std::string root = argv[1];
  if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "corvane-demo-root: cannot make %s: %s\n", root.c_str(), std::strerror(errno));
    return 1;
  }
  if (GridIOSetup() <= 0) {
    std::fprintf(stderr, "corvane-demo-root: the raster library did not start\n");
    return 1;
  }
  float missing_float = 0;
  GetMissingFloat(&missing_float);

  bool ok = true;
  const std::string terrain = root + "/terrain";
  if (GridExists(terrain.c_str()) == 0) {
    ok = WriteGrid<float>(terrain, 2, [&](int r, float* cells) {
      for (int c = 0; c < kCols; ++c) {
        cells[c] = TerrainMissing(r, c) ? missing_float : static_cast<float>(Elevation(r, c));
      }
    }) && ok;
    if (ok) std::printf("created %s\n", terrain.c_str());
  } else {
    std::printf("kept %s\n", terrain.c_str());
  }
  const std::string landcover = root + "/landcover";
  if (GridExists(landcover.c_str()) == 0) {
    const bool made = WriteGrid<int>(landcover, 1, [](int r, int* cells) {
      for (int c = 0; c < kCols; ++c) cells[c] = LandCover(r, c);
    });
    if (made) std::printf("created %s\n", landcover.c_str());
    ok = made && ok;
  } else {
    std::printf("kept %s\n", landcover.c_str());
  }
  GridIOExit();
  return ok ? 0 : 1;
}
