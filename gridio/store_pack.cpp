/*
 * Moves whole tiles between an editor's changed tiles, the bytes of a pack and a local GeoTIFF.
 * BuildPack strings changed tiles together and notes where each starts; EachNewestPackTile goes
 * the other way and hands each tile's newest cells to ApplyPacks, for a file, or HoldPacks, for an
 * editor. ApplyPacks and ApplyHeld commit their file once the tiles are written, while CopyRects
 * leaves committing to its caller.
 */
#include "gridio/store_pack.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <map>
#include <memory>

#include "gridio/tiff_layout.h"
#include "gridio/tile_edit.h"

namespace corvane_gridio {
namespace {

// The grid cells tile `index` covers inside the grid.
CellRect TileRect(const StorePointer& p, int index) {
  // Tiles are numbered row by row. In a grid 600 cells wide with 256-wide tiles there are 3
  // across, so index 5 is column 2 of row 1: it starts at cell column 512 and is cut to 88 cells.
  const int tx = index % p.TilesAcross(), ty = index / p.TilesAcross();
  CellRect r;
  r.col = tx * p.tile_width;
  r.row = ty * p.tile_height;
  r.cols = std::min(p.cols - r.col, p.tile_width);
  r.rows = std::min(p.rows - r.row, p.tile_height);
  return r;
}

}  // namespace

bool LayoutFits(const TiffLayout& l, const StorePointer& p) {
  // Tile shape must match along with grid size, because pack indexes and offsets count in the
  // pointer's tiles.
  return l.width == p.cols && l.height == p.rows && l.tile_width == p.tile_width &&
         l.tile_height == p.tile_height && CellsAreRaw(l, p.cell_type);
}

std::uint32_t MissingBits(int cell_type) {
  std::uint32_t bits = 0;
  if (cell_type == 1) {
    const std::int32_t v = -2147483647;
    std::memcpy(&bits, &v, 4);
  } else {
    const float v = -FLT_MAX;
    std::memcpy(&bits, &v, 4);
  }
  return bits;
}

bool BuildPack(TileEditor* held, const StorePointer& p, std::string* bytes, StorePack* pack) {
  if (!LayoutFits(held->layout(), p)) return false;
  const std::uint64_t size = p.TileBytes();
  pack->tiles.clear();
  bytes->clear();
  held->EachChanged([&](int index, const char* cells) {
    // The size before the append is where this tile starts: with 256 x 256 tiles the first lies at
    // 0, the second at 262144.
    pack->tiles.emplace_back(index, bytes->size());
    bytes->append(cells, size);
    return true;
  });
  return !pack->tiles.empty();
}

namespace {

// Writes tile `index` (whole tile bytes `cells`) through `editor`: the cells inside the grid.
bool WriteTile(TileEditor* editor, const StorePointer& p, int index, const char* cells) {
  const CellRect r = TileRect(p, index);
  // The step between rows stays the full tile width even when the rectangle is narrower, so the
  // padding of an edge tile is skipped.
  return editor->Write(r.col, r.row, r.cols, r.rows, cells,
                       static_cast<std::size_t>(p.tile_width) * 4);
}

}  // namespace

namespace {

// Calls `visit(tile index, its cells)` for the newest cells of every tile that the packs of `p`
// from index `first` on hold; false when a pack cannot be fetched or is short, or `visit` fails.
template <class Visit>
bool EachNewestPackTile(const StoreGrid& grid, const StorePointer& p,
                        std::size_t first, Visit visit) {
  // Newest wins: the last pack naming a tile gives its cells.
  std::map<int, std::pair<std::size_t, std::uint64_t>> newest;
  // Packs run oldest to newest, so a later one overwrites the entry: if packs 0 and 1 both name
  // tile 7, only pack 1's offset remains.
  for (std::size_t k = first; k < p.packs.size(); ++k) {
    for (const auto& [index, offset] : p.packs[k].tiles) newest[index] = {k, offset};
  }
  // A pack whose tiles were all replaced by later ones is never fetched.
  std::vector<bool> used(p.packs.size(), false);
  for (const auto& entry : newest) used[entry.second.first] = true;
  std::vector<std::string> bodies(p.packs.size());
  for (std::size_t k = first; k < p.packs.size(); ++k) {
    if (used[k] && !FetchObject(grid, p.packs[k].key, &bodies[k])) return false;
  }
  for (const auto& [index, where] : newest) {
    const std::string& body = bodies[where.first];
    if (where.second + p.TileBytes() > body.size() ||
        !visit(index, body.data() + where.second)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ApplyPacks(const StoreGrid& grid, const StorePointer& p, std::size_t first,
                const std::string& file) {
  // With no packs left to lay over, the file is not even opened.
  if (first >= p.packs.size()) return true;
  std::unique_ptr<TileEditor> editor =
      TileEditor::Open("", file, p.cell_type, MissingBits(p.cell_type), false);
  return editor && LayoutFits(editor->layout(), p) &&
         EachNewestPackTile(grid, p, first,
                            [&](int index, const char* cells) {
                              return WriteTile(editor.get(), p, index, cells);
                            }) &&
         editor->Commit();
}

bool HoldPacks(const StoreGrid& grid, const StorePointer& p, std::size_t first,
               TileEditor* held) {
  if (!LayoutFits(held->layout(), p)) return false;
  return EachNewestPackTile(grid, p, first, [&](int index, const char* cells) {
    return held->Hold(index, cells);
  });
}

bool ApplyHeld(TileEditor* held, const StorePointer& p, const std::string& file) {
  std::unique_ptr<TileEditor> editor =
      TileEditor::Open("", file, p.cell_type, MissingBits(p.cell_type), false);
  // The held layout counts too, since WriteTile steps through its cells by the pointer's tile
  // width.
  if (!editor || !LayoutFits(editor->layout(), p) || !LayoutFits(held->layout(), p)) {
    return false;
  }
  return held->EachChanged([&](int index, const char* cells) {
           return WriteTile(editor.get(), p, index, cells);
         }) &&
         editor->Commit();
}

bool CopyRects(TileEditor* from, TileEditor* to, const std::vector<CellRect>& rects) {
  const TiffLayout& a = from->layout();
  const TiffLayout& b = to->layout();
  // Tile shapes may differ, as cells pass through a plain rectangle buffer.
  if (a.width != b.width || a.height != b.height) return false;
  std::vector<char> cells;
  for (const CellRect& r : rects) {
    // A negative size would turn huge in the casts below.
    if (r.cols <= 0 || r.rows <= 0) continue;
    const std::size_t stride = static_cast<std::size_t>(r.cols) * 4;
    cells.resize(stride * static_cast<std::size_t>(r.rows));
    if (!from->Read(r.col, r.row, r.cols, r.rows, cells.data(), stride) ||
        !to->Write(r.col, r.row, r.cols, r.rows, cells.data(), stride)) {
      return false;
    }
  }
  return true;
}

}  // namespace corvane_gridio
