// Large rectangles, which an uncompressed tiled file serves straight from its tiles: whatever the
// file's layout, a rectangle holds exactly the cells of its rows' columns, read row by row
// through GDAL's own path.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gridio/gridio.h"
#include "tests/gridio/fixtures.h"

namespace gridio_test {
namespace {

constexpr int kCols = 600;
constexpr int kRows = 520;

// Cells with a nodata value and a NaN now and then, distinct enough that a cell read from the
// wrong place shows. `noisy` cells are random bits, so that compressing them saves nothing and
// the compressed tiles are no smaller than raw ones.
TiffSpec Spec(GDALDataType type, std::vector<std::string> options, bool noisy) {
  TiffSpec spec;
  spec.cols = kCols;
  spec.rows = kRows;
  spec.type = type;
  spec.options = std::move(options);
  spec.has_nodata = true;
  spec.nodata = -5;
  const bool floats = type == GDT_Float32;
  uint64_t state = 88172645463325252ull;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      const int k = r * kCols + c;
      double v = r * 1000.0 + c + (floats ? 0.5 : 0.0);
      if (noisy) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        const auto bits = static_cast<uint32_t>(state);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        v = f;
      }
      if (k % 89 == 0) v = -5;
      if (floats && k % 131 == 0) v = std::numeric_limits<double>::quiet_NaN();
      // Cells that hold the library's own missing value while the file's nodata is another.
      if (k % 173 == 0) v = floats ? -FLT_MAX : -2147483647.0;
      spec.cells.push_back(v);
    }
  }
  return spec;
}

using TileReadTest = OpenedGridsTest;

// The rectangle's cells taken from whole window rows (`all`, `cols` per row).
template <class T>
std::vector<T> Cut(const std::vector<T>& all, int cols, int r0, int c0, int rows, int width) {
  std::vector<T> cut;
  for (int r = r0; r < r0 + rows; ++r) {
    cut.insert(cut.end(), all.begin() + r * cols + c0, all.begin() + r * cols + c0 + width);
  }
  return cut;
}

// Bitwise, so that NaN cells (which read as missing anyway) compare too.
template <class T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// The rectangle read with missing cells given another value is the plain read with the
// library's missing cells changed to it (the file's nodata, NaN, cells outside the grid and
// cells holding the library's own missing value alike).
void ExpectReadAsAnotherMissingValue(int h, GDALDataType type, int r0, int c0, int rows,
                                     int cols) {
  const std::size_t cells = static_cast<std::size_t>(rows) * cols;
  if (type == GDT_Float32) {
    constexpr float kAs = -9999.0f;
    std::vector<float> plain(cells), as(cells);
    ASSERT_GT(GetWindowRectangleFloat(h, r0, c0, rows, cols, plain.data()), 0);
    ASSERT_GT(GetWindowRectangleFloatAs(h, r0, c0, rows, cols, kAs, as.data()), 0);
    for (float& v : plain) v = v == -FLT_MAX ? kAs : v;
    EXPECT_TRUE(SameBits(as, plain));
  } else {
    constexpr int kAs = -7;
    std::vector<int> plain(cells), as(cells);
    ASSERT_GT(GetWindowRectangleInt(h, r0, c0, rows, cols, plain.data()), 0);
    ASSERT_GT(GetWindowRectangleIntAs(h, r0, c0, rows, cols, kAs, as.data()), 0);
    for (int& v : plain) v = v == -2147483647 ? kAs : v;
    EXPECT_TRUE(SameBits(as, plain));
  }
}

TEST_F(TileReadTest, LargeRectanglesHoldTheCellsOfTheirRows) {
  struct Layout {
    const char* what;
    GDALDataType type;
    std::vector<std::string> options;
    int written_rows;
    bool noisy;
  };
  const Layout layouts[] = {
      {"float tiles of 256", GDT_Float32, {"TILED=YES"}, -1, false},
      {"int tiles of 128 x 64", GDT_Int32, {"TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=64"}, -1,
       false},
      {"compressed tiles", GDT_Float32, {"TILED=YES", "COMPRESS=PACKBITS"}, -1, true},
      {"big-endian tiles", GDT_Float32, {"TILED=YES", "ENDIANNESS=BIG"}, -1, false},
      {"strips", GDT_Float32, {}, -1, false},
      {"sparse tiles", GDT_Float32, {"TILED=YES", "SPARSE_OK=TRUE"}, 200, false},
      {"16-bit integer tiles", GDT_Int16, {"TILED=YES"}, -1, false},
  };
  struct Rect {
    const char* what;
    double box[4];  // the window, aligned with the grid (cell size 1)
    int r0, c0, rows, cols;
  };
  const Rect rects[] = {
      {"the whole grid", {0, 0, kCols, kRows}, 0, 0, kRows, kCols},
      {"cutting tiles on every side", {0, 0, kCols, kRows}, 37, 101, 400, 300},
      {"a window partly outside the grid", {-40, -30, kCols + 20, kRows + 10}, 5, 3, 500, 610},
      // Rows exactly as wide as a tile of 256: they lie back to back as in the tile.
      {"one column of 256-wide tiles", {0, 0, kCols, kRows}, 11, 256, 500, 256},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    TiffSpec spec = Spec(layout.type, layout.options, layout.noisy);
    spec.written_rows = layout.written_rows;
    const int h = OpenGrid(spec);
    for (const Rect& rect : rects) {
      SCOPED_TRACE(rect.what);
      SetWindow(rect.box[0], rect.box[1], rect.box[2], rect.box[3], 1.0);
      const int cols = WindowCols();
      const std::size_t cells = static_cast<std::size_t>(rect.rows) * rect.cols;
      ASSERT_GE(cells * 4, std::size_t{256 * 1024});  // large enough to be read from the tiles
      if (layout.type == GDT_Float32) {
        std::vector<float> got(cells);
        ASSERT_GT(GetWindowRectangleFloat(h, rect.r0, rect.c0, rect.rows, rect.cols, got.data()),
                  0);
        EXPECT_TRUE(SameBits(got, Cut(ReadWindowFloat(h), cols, rect.r0, rect.c0, rect.rows,
                                      rect.cols)));
      } else {
        std::vector<int> got(cells);
        ASSERT_GT(GetWindowRectangleInt(h, rect.r0, rect.c0, rect.rows, rect.cols, got.data()), 0);
        EXPECT_TRUE(SameBits(got, Cut(ReadWindowInt(h), cols, rect.r0, rect.c0, rect.rows,
                                      rect.cols)));
      }
      ExpectReadAsAnotherMissingValue(h, layout.type, rect.r0, rect.c0, rect.rows, rect.cols);
      // A small one, which GDAL serves.
      ExpectReadAsAnotherMissingValue(h, layout.type, rect.r0 + 1, rect.c0 + 2, 9, 30);
    }
  }
}

}  // namespace
}  // namespace gridio_test
