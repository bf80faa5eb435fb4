#pragma once
// Where an uncompressed tiled little-endian TIFF keeps its tiles: the first image directory's
// size, tile shape, sample layout and the file positions of its tile offset and byte-count
// arrays, read straight from the file (classic TIFF and BigTIFF). Used to change tiles in place
// without going through GDAL.

#include <cstdint>
#include <utility>
#include <vector>

namespace corvane_gridio {

struct TiffLayout {
  bool big = false;  // BigTIFF (64-bit offsets)
  int width = 0, height = 0;
  int tile_width = 0, tile_height = 0;
  int tiles_across = 0, tiles_down = 0;
  int bits = 0, sample_format = 1, samples = 1, compression = 1, planar = 1;
  std::uint64_t offsets_at = 0, counts_at = 0;  // file positions of the two arrays
  int offset_width = 0, count_width = 0;        // bytes per array entry: 4 or 8
  // Every byte range [first, second) of the file that is not a tile: the header, GDAL's notes
  // right after it (when there), the directory and the values its entries point to (the tile
  // arrays among them).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> structure;
  // True when `structure` is complete: the file holds one image, no entry points to a further
  // directory (sub-images, EXIF, GPS), and every value of its directory was located, so any other byte of the file is room no tile uses.
  bool structure_known = false;

  int TileCount() const { return tiles_across * tiles_down; }
  std::uint64_t TileBytes() const {
    return static_cast<std::uint64_t>(tile_width) * static_cast<std::uint64_t>(tile_height) * 4;
  }
};

// Reads the layout of the TIFF open as `fd`; false when it is not a little-endian TIFF with
// tiles, or its directory cannot be read.
bool ReadTiffLayout(int fd, TiffLayout* out);

// True when tiles of `layout` hold raw 32-bit cells of `cell_type` (1 signed integer, 2 float)
// in one band, uncompressed, so that a tile's bytes can be written as cells.
bool CellsAreRaw(const TiffLayout& layout, int cell_type);

// Reads entry `index` of the array at `at` whose entries are `width` bytes; false on a short read.
bool ReadArrayEntry(int fd, std::uint64_t at, int width, int index, std::uint64_t* value);

}  // namespace corvane_gridio
