#pragma once
// Reading a large rectangle of an uncompressed tiled GeoTIFF straight from the file: one
// positioned gather read per tile puts each tile row's cells where they belong in the caller's
// rows, so the kernel's copy out of the page cache is the only copy. Through GDAL the cells
// pass through its block cache and are copied again from there.

#include <cstddef>
#include <functional>

#include "gridio/layer.h"

namespace corvane_gridio {

// Rectangles smaller than this are left to GDAL, whose block cache serves repeated small reads.
constexpr std::size_t kTileReadMinBytes = 256 * 1024;

// Reads grid cells [col, col + cols) x [row, row + rows) (inside the grid) of the layer's file
// into `out`, `stride` bytes from one row to the next, as raw 4-byte cells of the layer's class
// type, exactly as GDAL would read them. Returns false, with `out` in any state, when this way
// does not apply: the layer is writable (its dataset may hold cells not yet in the file) or not
// a GeoTIFF, the file is compressed, not little-endian, not a single band of exactly that
// type, or not tiled, a tile is sparse, or a read comes back short. The caller then reads
// through GDAL, which also reports whatever fault the file has.
// `row_read` is called with each tile row's part of the rectangle (its first cell and its
// count) as soon as its tile is read, while the cells are still in the processor's cache.
// The file is opened once per layer and kept with it (Layer::tile_fd) when it is provably the
// file the layer's dataset was opened on (the identity recorded before that); otherwise it is
// opened for this read alone.
using TileRowRead = std::function<void(char* cells, int count)>;
bool ReadTilesInPlace(Layer* layer, int col, int row, int cols, int rows, char* out,
                      std::size_t stride, const TileRowRead& row_read);

}  // namespace corvane_gridio
