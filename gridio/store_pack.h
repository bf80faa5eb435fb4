#pragma once
// Packs of changed tiles (store_pointer.h): made from a local GeoTIFF of the library's own
// layout, and laid over a local copy of a version's base.

#include <string>
#include <vector>

#include "gridio/store_pointer.h"
#include "gridio/tile_edit.h"
#include "objstore/object_store.h"

namespace corvane_gridio {

// The tiles (indices, ascending, each once) of a grid shaped as `pointer` that `rects` touch.
std::vector<int> TilesTouched(const StorePointer& pointer, const std::vector<CellRect>& rects);

// Writes the raw bytes of `tiles` of the GeoTIFF `file` into `pack_file`, one after another (a
// tile the file does not hold yet as missing cells), and fills `pack->tiles`; false when the file
// is not of the pointer's tile shape or cannot be read, or the pack cannot be written.
bool WritePack(const std::string& file, const StorePointer& pointer, const std::vector<int>& tiles,
               const std::string& pack_file, StorePack* pack);

// Lays the packs of `pointer` over the GeoTIFF `file` (a copy of its base that no reader sees),
// newest tile winning, and stores them; false when a pack cannot be fetched or is short, or the
// file cannot be written.
bool ApplyPacks(vantrel::objstore::ObjectStore* store, const StorePointer& pointer,
                const std::string& file);

// Copies the cells of `rects` from the GeoTIFF `from` into `to` (same grid shape, `to` not seen
// by any reader), then stores them: how a writer that lost a race puts its writes onto the new
// head. False when either file cannot be read or written.
bool CopyRects(const std::string& from, const std::string& to, const StorePointer& pointer,
               const std::vector<CellRect>& rects);

// The raw 4 bytes a missing cell of `cell_type` holds in the library's files.
std::uint32_t MissingBits(int cell_type);

}  // namespace corvane_gridio
