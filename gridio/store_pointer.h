#pragma once
// A store grid's pointer: the body of one version of a grid on an object store (store_version.h),
// a small JSON object naming the immutable objects that hold the cells of that version. Every
// version carries a fresh random id, so no two bodies (and their ETags) are alike; `parent` is
// the id of the version it was made from (empty for a new grid). A kill makes a tombstone
// (state "deleted") as the next version rather than removing any.
//
// The cells of a version are the base GeoTIFF (the library's own layout) with the tiles of each
// pack laid over it, in order: a tile in a later pack wins over the same tile in an earlier one
// and in the base. A pack is the raw bytes of whole tiles (tile_width x tile_height cells of
// 4 bytes, little-endian, as the base holds them), one after another; the manifest says which
// tile of the grid lies at which byte offset of the pack.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvane_gridio {

struct StorePack {
  std::string key;                                       // the pack object's key
  std::vector<std::pair<int, std::uint64_t>> tiles;      // tile index, byte offset in the pack
  bool operator==(const StorePack& o) const { return key == o.key && tiles == o.tiles; }
};

struct StorePointer {
  std::string id;      // 32 hex digits, fresh at every write
  std::string parent;  // the id of the version this one was made from; empty for a new grid
  bool live = true;    // false: a tombstone
  int cell_type = 1;   // 1 integer, 2 float
  int cols = 0, rows = 0;
  double geo[6] = {0, 1, 0, 0, 0, -1};  // north-up geotransform, as GDAL gives it
  int tile_width = 256, tile_height = 256;
  std::string base;              // the base GeoTIFF's key
  std::vector<StorePack> packs;  // oldest first
  std::int64_t written_s = 0;    // when this pointer was written (seconds since the epoch)

  int TilesAcross() const { return (cols + tile_width - 1) / tile_width; }
  int TilesDown() const { return (rows + tile_height - 1) / tile_height; }
  std::uint64_t TileBytes() const {
    return static_cast<std::uint64_t>(tile_width) * static_cast<std::uint64_t>(tile_height) * 4;
  }
  // Every object key the version names (base and packs).
  std::vector<std::string> Objects() const;
};

// The pointer as its JSON text, and back; false for text that is no well-formed pointer
// (missing fields, geometry that no grid has, tiles outside the grid or beyond their pack).
std::string EncodePointer(const StorePointer& pointer);
bool DecodePointer(const std::string& text, StorePointer* out);

// A fresh random 128-bit id as 32 lowercase hex digits (from the system's random source).
std::string NewObjectId();

// A nonzero 63-bit hash of an id (identity figures); 0 for an empty id.
long long IdHash(const std::string& id);

}  // namespace corvane_gridio
