#pragma once
// Packs of changed tiles (store_pointer.h): made from a local GeoTIFF of the library's own
// layout, and laid over a local copy of a version's base.

#include <string>
#include <vector>

#include "gridio/store_grid.h"
#include "gridio/store_pointer.h"
#include "gridio/tiff_layout.h"
#include "gridio/tile_edit.h"
#include "objstore/object_store.h"

namespace corvane_gridio {

// The changed tiles `held` holds (an editor opened by TileEditor::OpenHeld on a copy of a
// version shaped as `pointer`), one after another, as the bytes of a pack, with `pack->tiles`
// filled; false when there are none or the editor is not of the pointer's shape.
bool BuildPack(TileEditor* held, const StorePointer& pointer, std::string* bytes,
               StorePack* pack);

// Lays the packs of `pointer` from index `first` on over the GeoTIFF `file` (a copy of its base
// with the earlier packs laid over it already, which no reader sees), newest tile winning, and
// stores them; false when a pack cannot be fetched or is short, or the file cannot be written.
bool ApplyPacks(const StoreGrid& grid, const StorePointer& pointer,
                std::size_t first, const std::string& file);

// Holds the newest tiles of the packs of `pointer` from index `first` on in `held` (a held
// editor over a copy of the version with only the packs before `first`), unchanged.
bool HoldPacks(const StoreGrid& grid, const StorePointer& pointer,
               std::size_t first, TileEditor* held);

// Lays the changed tiles `held` holds over the GeoTIFF `file` (no reader sees it) and stores
// them: the whole grid as a held writer left it.
bool ApplyHeld(TileEditor* held, const StorePointer& pointer, const std::string& file);

// Writes the cells of `rects` read through `from` into `to` (both of one grid shape): how a
// writer that lost a race puts its writes onto the new head. False when a tile cannot be read.
bool CopyRects(TileEditor* from, TileEditor* to, const std::vector<CellRect>& rects);

// True when the file whose layout is `layout` is the grid `pointer` describes (size, tile shape,
// raw cells of its type): a pointer's packs are laid over its base only then.
bool LayoutFits(const TiffLayout& layout, const StorePointer& pointer);

// The raw 4 bytes a missing cell of `cell_type` holds in the library's files.
std::uint32_t MissingBits(int cell_type);

}  // namespace corvane_gridio
