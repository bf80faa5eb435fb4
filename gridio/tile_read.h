#pragma once
// Reading a large rectangle of an uncompressed tiled GeoTIFF straight from the file: each tile's
// rows are read in pieces into a small buffer that stays in the processor's cache, and the
// caller's copy takes each tile row's part of the rectangle from there to where it belongs in
// the caller's rows (mapping missing cells on the way). So the kernel's copy out of the page
// cache and that one pass are all the cells cost; through GDAL they pass through its block
// cache and are copied again from there.

#include <cstddef>
#include <functional>

#include "gridio/layer.h"

namespace corvane_gridio {

// Rectangles smaller than this are left to GDAL, whose block cache serves repeated small reads.
constexpr std::size_t kTileReadMinBytes = 256 * 1024;

// Reads grid cells [col, col + cols) x [row, row + rows) (inside the grid) of the layer's file
// into `out`, `stride` bytes from one row to the next. The cells come as raw 4-byte cells of
// the layer's class type, exactly as GDAL would read them, and `copy(from, to, count)` must
// put `count` of them from `from` at `to` (it is called once per tile row's part of the
// rectangle, rows of one tile in order). Returns false, with `out` in any state, when this way
// does not apply: the layer is writable (its dataset may hold cells not yet in the file) or not
// a GeoTIFF, the file is compressed, not little-endian, not a single band of exactly that
// type, or not tiled, a tile is sparse, or a read comes back short. The caller then reads
// through GDAL, which also reports whatever fault the file has.
// The file is opened once per layer and kept in its tile-read memo (tile_read_memo.h) when it
// is provably the file the layer's dataset was opened on (the identity recorded before that);
// otherwise it is opened for this read alone. Tile positions are looked up once per layer.
// With `fix`, whole tile rows that lie back to back in `out` (a rectangle exactly a tile wide)
// are read straight into place instead, and `fix(cells, count)` is called on the `count` raw
// cells just read there while they are still in the cache: it makes them what `copy` would
// have made of them.
using TileRowCopy = std::function<void(const char* from, char* to, int count)>;
using TileRowFix = std::function<void(char* cells, int count)>;
bool ReadTiles(Layer* layer, int col, int row, int cols, int rows, char* out, std::size_t stride,
               const TileRowCopy& copy, const TileRowFix& fix = nullptr);

}  // namespace corvane_gridio
