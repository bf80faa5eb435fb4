/*
 * Reads and writes rectangles of cells in a tiled grid file by splitting them over the tiles they
 * touch. Opening parses the layout and fixes m_Way, the way changes are committed. Find then
 * brings a tile's record into m_Tiles with its offset from the tile arrays, Get also loads or
 * fills its cells, and Read and Write copy between those cells and the caller's rows. When
 * UsesRoom() holds, a tile covered whole skips memory: WriteToRoom sends it to free room from
 * TakeRoom, where it stays unreferenced until the commit switches the array entries.
 */
#include "gridio/tile_edit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "gridio/file_env.h"
#include "gridio/file_io.h"
#include "gridio/grid_identity.h"
#include "gridio/tile_room.h"
#include "protocol/coding.h"

namespace corvane_gridio {
namespace {

using vantrel::coding::DecodeFixedWidth;

// The grid cells of tile (`tx`, `ty`) that also lie in a rectangle: [c0, c1) x [r0, r1).
struct Overlap {
  int c0, c1, r0, r1;
};

}  // namespace

std::unique_ptr<TileEditor> TileEditor::Open(const std::string& folder, const std::string& file,
                                             int cell_type, std::uint32_t fill, bool published) {
  std::unique_ptr<TileEditor> editor(new TileEditor());
  editor->m_Fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (editor->m_Fd < 0 || !ReadTiffLayout(editor->m_Fd, &editor->m_Layout) ||
      !CellsAreRaw(editor->m_Layout, cell_type)) {
    return nullptr;
  }
  editor->m_Folder = folder;
  editor->m_Mtime = MtimeOf(editor->m_Fd);
  editor->m_Fill = fill;
  // Free room may be used only when the structure is complete; otherwise a gap could hold bytes
  // that some unlisted entry points to, so the file is changed in place through the journal.
  editor->m_Way = !published                        ? CommitWay::kStraight
                  : editor->m_Layout.structure_known ? CommitWay::kToRoom
                                                     : CommitWay::kInPlace;
  return editor;
}

// Opens the file for reading only: with kHeld, Commit writes nothing and keeps the changed tiles,
// which EachChanged hands out, so no folder or mtime is recorded.
std::unique_ptr<TileEditor> TileEditor::OpenHeld(const std::string& file, int cell_type,
                                                 std::uint32_t fill) {
  std::unique_ptr<TileEditor> editor(new TileEditor());
  editor->m_Fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (editor->m_Fd < 0 || !ReadTiffLayout(editor->m_Fd, &editor->m_Layout) ||
      !CellsAreRaw(editor->m_Layout, cell_type)) {
    return nullptr;
  }
  editor->m_Fill = fill;
  editor->m_Way = CommitWay::kHeld;
  return editor;
}

// Gives the tile a copy of the cells without marking it changed, so Read sees them while
// EachChanged passes the tile on only once a write has marked it.
bool TileEditor::Hold(int index, const char* cells) {
  Tile* tile = Find(index);
  if (tile == nullptr) return false;
  const std::uint64_t size = m_Layout.TileBytes();
  if (!tile->bytes) tile->bytes.reset(new char[size]);
  std::memcpy(tile->bytes.get(), cells, size);
  return true;
}

bool TileEditor::EachChanged(const std::function<bool(int, const char*)>& visit) {
  for (auto& [index, tile] : m_Tiles) {
    if (tile.dirty && tile.bytes && !visit(index, tile.bytes.get())) return false;
  }
  return true;
}

TileEditor::~TileEditor() {
  if (m_Fd >= 0) ::close(m_Fd);
}

// A tile is looked up in the file's arrays just once while held, and added only after its entries
// pass the checks, so a failed lookup leaves nothing in m_Tiles.
TileEditor::Tile* TileEditor::Find(int index) {
  if (Tile* held = m_Tiles.Held(index)) return held;
  const TiffLayout& l = m_Layout;
  Tile tile;
  std::uint64_t count = 0;
  if (UsesRoom()) {
    // Only this editor's commits change the arrays of such a file: read once, they serve every
    // tile and the search for free room.
    if (!m_Arrays && !ReadArrays()) return nullptr;
    if (index < 0 || static_cast<std::size_t>(index) >= m_Arrays->offsets.size()) return nullptr;
    tile.offset = m_Arrays->offsets[static_cast<std::size_t>(index)];
    count = m_Arrays->counts[static_cast<std::size_t>(index)];
  } else if (!ReadArrayEntry(m_Fd, l.offsets_at, l.offset_width, index, &tile.offset) ||
             !ReadArrayEntry(m_Fd, l.counts_at, l.count_width, index, &count)) {
    return nullptr;
  }
  // Offset 0 is the one mark of absence that Get and the commits test, so a zero count has to
  // clear the offset too.
  if (count == 0 || tile.offset == 0) tile.offset = 0;  // sparse: not in the file yet
  else if (count != l.TileBytes()) return nullptr;      // not a raw tile after all
  return m_Tiles.Add(index, std::move(tile));
}

// With `whole` the caller promises to overwrite each cell inside the grid, so the old ones are not
// read; for a tile fully inside, the new buffer comes back uninitialized.
TileEditor::Tile* TileEditor::Get(int index, bool whole) {
  Tile* tile = Find(index);
  if (tile == nullptr || tile->bytes) return tile;
  const TiffLayout& l = m_Layout;
  const std::uint64_t size = l.TileBytes();
  std::unique_ptr<char[]> bytes(new char[size]);
  // Room comes first: once a tile was written there, the file's own copy is out of date.
  const std::uint64_t from = tile->room != 0 ? tile->room : tile->offset;
  const int tx = index % l.tiles_across, ty = index / l.tiles_across;
  const bool inside = (tx + 1) * l.tile_width <= l.width && (ty + 1) * l.tile_height <= l.height;
  if (from == 0 || (whole && !inside)) {
    // Cells outside the grid, and those of a tile the file does not hold, read as nodata.
    auto* cells = reinterpret_cast<std::uint32_t*>(bytes.get());
    std::fill(cells, cells + size / 4, m_Fill);
  } else if (!whole && !ReadFully(m_Fd, bytes.get(), size, from)) {
    return nullptr;
  }
  tile->bytes = std::move(bytes);
  return tile;
}

namespace {

// Calls `visit(tile index, overlap)` for every tile of `layout` that the rectangle touches;
// stops at the first false.
template <class Visit>
bool EachTile(const TiffLayout& l, int col, int row, int cols, int rows, Visit visit) {
  // Starts at the tile holding the first cell. Columns 200 to 299 in tiles of 256 give [200, 256)
  // in tile 0 and [256, 300) in tile 1. The rectangle must lie within the grid, as a column past
  // the last tile would yield an index of the next tile row.
  for (int ty = row / l.tile_height; ty * l.tile_height < row + rows; ++ty) {
    for (int tx = col / l.tile_width; tx * l.tile_width < col + cols; ++tx) {
      const Overlap o{std::max(col, tx * l.tile_width),
                      std::min(col + cols, (tx + 1) * l.tile_width),
                      std::max(row, ty * l.tile_height),
                      std::min(row + rows, (ty + 1) * l.tile_height)};
      if (!visit(ty * l.tiles_across + tx, tx, ty, o)) return false;
    }
  }
  return true;
}

}  // namespace

bool TileEditor::Read(int col, int row, int cols, int rows, char* out, std::size_t stride) {
  const TiffLayout& l = m_Layout;
  const std::size_t tile_stride = static_cast<std::size_t>(l.tile_width) * 4;
  return EachTile(l, col, row, cols, rows, [&](int index, int tx, int ty, const Overlap& o) {
    const Tile* tile = Get(index, false);
    if (tile == nullptr) return false;
    const std::size_t n = static_cast<std::size_t>(o.c1 - o.c0) * 4;
    for (int r = o.r0; r < o.r1; ++r) {
      std::memcpy(out + static_cast<std::size_t>(r - row) * stride +
                      static_cast<std::size_t>(o.c0 - col) * 4,
                  tile->bytes.get() + static_cast<std::size_t>(r - ty * l.tile_height) * tile_stride +
                      static_cast<std::size_t>(o.c0 - tx * l.tile_width) * 4,
                  n);
    }
    return true;
  });
}

void TileEditor::LogWrite(int col, int row, int cols, int rows) {
  if (!m_LogWrites || cols <= 0 || rows <= 0) return;
  if (!m_WriteLog.empty()) {
    CellRect& last = m_WriteLog.back();
    // Only a block directly below the last one with the same columns is joined: rows 0 to 9 and
    // then 10 to 19 become one rectangle of 20 rows.
    if (last.col == col && last.cols == cols && last.row + last.rows == row) {
      last.rows += rows;
      return;
    }
  }
  m_WriteLog.push_back({col, row, cols, rows});
}

bool TileEditor::Write(int col, int row, int cols, int rows, const char* in, std::size_t stride) {
  LogWrite(col, row, cols, rows);
  const TiffLayout& l = m_Layout;
  const std::size_t tile_stride = static_cast<std::size_t>(l.tile_width) * 4;
  const bool written =
      EachTile(l, col, row, cols, rows, [&](int index, int tx, int ty, const Overlap& o) {
        // A rectangle that covers every cell of the tile inside the grid needs no old cells.
        const bool whole = o.c0 == tx * l.tile_width && o.r0 == ty * l.tile_height &&
                           o.c1 == std::min(l.width, (tx + 1) * l.tile_width) &&
                           o.r1 == std::min(l.height, (ty + 1) * l.tile_height);
        Tile* tile;
        if (whole && UsesRoom()) {
          tile = Find(index);
          if (tile == nullptr || !WriteToRoom(tile, tx, ty, col, row, in, stride)) return false;
        } else {
          // A partial write needs the old cells around it; when they were already in room, Get
          // loads them, and the commit writes the tile to the same room again.
          tile = Get(index, whole);
          if (tile == nullptr) return false;
          const std::size_t n = static_cast<std::size_t>(o.c1 - o.c0) * 4;
          for (int r = o.r0; r < o.r1; ++r) {
            std::memcpy(tile->bytes.get() +
                            static_cast<std::size_t>(r - ty * l.tile_height) * tile_stride +
                            static_cast<std::size_t>(o.c0 - tx * l.tile_width) * 4,
                        in + static_cast<std::size_t>(r - row) * stride +
                            static_cast<std::size_t>(o.c0 - col) * 4,
                        n);
          }
        }
        m_Tiles.MarkChanged(tile);
        return true;
      });
  if (!written) return false;
  // On the straight way the bands above this write's first row are stored and dropped from memory:
  // row 600 with tiles of 256 rows is in band 2, so bands 0 and 1 go.
  return m_Way != CommitWay::kStraight || StoreBandsAbove(row / l.tile_height);
}

bool TileEditor::WriteToRoom(Tile* tile, int tx, int ty, int col, int row, const char* in,
                             std::size_t stride) {
  const TiffLayout& l = m_Layout;
  // A tile written whole again reuses its room, which nothing in the file refers to before the
  // commit.
  if (tile->room == 0 && !TakeRoom(&tile->room)) return false;
  tile->bytes.reset();  // the room holds the tile's cells from now on
  const int x0 = tx * l.tile_width, y0 = ty * l.tile_height;
  std::vector<iovec> pieces;
  AppendTilePieces(tx, std::min(l.height - y0, l.tile_height),
                   in + static_cast<std::size_t>(y0 - row) * stride +
                       static_cast<std::size_t>(x0 - col) * 4,
                   stride, &pieces);
  return WritePiecesFully(m_Fd, &pieces, tile->room);
}

// Lists one tile's bytes, row by row, without copying them. Pieces point into the caller's cells
// and into m_Fill4, so both must stay until the write is done; together they come to TileBytes().
void TileEditor::AppendTilePieces(int tx, int rows_inside, const char* cells,
                                  std::size_t stride, std::vector<iovec>* pieces) {
  const TiffLayout& l = m_Layout;
  const std::size_t row_bytes = static_cast<std::size_t>(l.tile_width) * 4;
  const int x0 = tx * l.tile_width;
  // With 1000 columns and tiles of 256, tile column 3 has 232 * 4 = 928 bytes inside and 96 of
  // fill.
  const std::size_t inside = static_cast<std::size_t>(std::min(l.width - x0, l.tile_width)) * 4;
  if ((inside < row_bytes || rows_inside < l.tile_height) && !m_Fill4) {
    m_Fill4.reset(new char[row_bytes]);
    auto* fill = reinterpret_cast<std::uint32_t*>(m_Fill4.get());
    std::fill(fill, fill + l.tile_width, m_Fill);
  }
  for (int r = 0; r < l.tile_height; ++r) {
    if (r >= rows_inside) {
      pieces->push_back({m_Fill4.get(), row_bytes});
      continue;
    }
    pieces->push_back({const_cast<char*>(cells + static_cast<std::size_t>(r) * stride), inside});
    if (inside < row_bytes) pieces->push_back({m_Fill4.get(), row_bytes - inside});
  }
}

bool TileEditor::TakeRoom(std::uint64_t* at) {
  if (!m_Free && !FindRoom()) return false;
  FreeSpace& free = *m_Free;
  if (!free.rooms.empty()) {
    *at = free.rooms.back();
    free.rooms.pop_back();
    return true;
  }
  const std::uint64_t size = m_Layout.TileBytes();
  std::uint64_t from = 0;
  if (!RoomAtEnd(free.end, size, m_Layout.big, &from)) return false;
  // Taken on disk before anything is written to it: a full disk fails here.
  if (CurrentFileEnv().Allocate(m_Fd, from, size) != 0) return false;
  *at = from;
  // Only `end` moves; `grown` keeps the size from before, to which a failed commit cuts the file
  // back.
  free.end = from + size;
  return true;
}

bool TileEditor::ReadArrays() {
  const TiffLayout& l = m_Layout;
  const auto tiles = static_cast<std::size_t>(l.TileCount());
  std::vector<unsigned char> offsets(tiles * l.offset_width), counts(tiles * l.count_width);
  if (!ReadFully(m_Fd, offsets.data(), offsets.size(), l.offsets_at) ||
      !ReadFully(m_Fd, counts.data(), counts.size(), l.counts_at)) {
    return false;
  }
  Arrays arrays;
  arrays.offsets.resize(tiles);
  arrays.counts.resize(tiles);
  for (std::size_t i = 0; i < tiles; ++i) {
    arrays.offsets[i] = DecodeFixedWidth(offsets.data() + i * l.offset_width, l.offset_width);
    arrays.counts[i] = DecodeFixedWidth(counts.data() + i * l.count_width, l.count_width);
  }
  m_Arrays = std::move(arrays);
  return true;
}

bool TileEditor::FindRoom() {
  struct stat st;
  if ((!m_Arrays && !ReadArrays()) || ::fstat(m_Fd, &st) != 0) return false;
  FreeSpace free;
  free.end = free.grown = static_cast<std::uint64_t>(st.st_size);
  // The arrays show the file as last committed, so tiles about to be replaced still count as used
  // and their cells stay whole until the entries switch.
  free.rooms = FreeRoom(m_Layout.structure, m_Arrays->offsets, m_Arrays->counts, free.end,
                        m_Layout.TileBytes());
  m_Free = std::move(free);
  return true;
}

}  // namespace corvane_gridio
