#include "gridio/tile_edit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "gridio/file_env.h"
#include "gridio/file_io.h"
#include "gridio/folder_lock.h"
#include "gridio/journal.h"
#include "protocol/coding.h"

namespace corvane_gridio {
namespace {

using vantrel::coding::DecodeFixedWidth;
using vantrel::coding::EncodeFixedWidth;

// The grid cells of tile (`tx`, `ty`) that also lie in a rectangle: [c0, c1) x [r0, r1).
struct Overlap {
  int c0, c1, r0, r1;
};

// `at` rounded up to the start of a page when tiles of `size` bytes fill whole pages (then a
// tile written there covers its pages exactly, and the kernel stores it without merging into
// pages it shares with a neighbour); `at` itself otherwise.
std::uint64_t PageAligned(std::uint64_t at, std::uint64_t size) {
  constexpr std::uint64_t kPage = 4096;
  if (size % kPage != 0) return at;
  return (at + kPage - 1) / kPage * kPage;
}

// Gives back the room beyond `size` at the end of the file open as `fd`, room that nothing
// refers to. Its callers fail either way, so a failure here only leaves the file longer.
void CutBack(int fd, std::uint64_t size) {
  const int cut = CurrentFileEnv().Truncate(fd, size);
  (void)cut;
}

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
  editor->m_Fill = fill;
  editor->m_Published = published;
  editor->m_UseRoom = published && editor->m_Layout.structure_known;
  return editor;
}

TileEditor::~TileEditor() {
  if (m_Fd >= 0) ::close(m_Fd);
}

TileEditor::Tile* TileEditor::Find(int index) {
  auto found = m_Tiles.find(index);
  if (found != m_Tiles.end()) return &found->second;
  const TiffLayout& l = m_Layout;
  Tile tile;
  std::uint64_t count = 0;
  if (m_UseRoom) {
    // Only this editor's commits change the arrays of such a file: read once, they serve every
    // tile and the search for free room.
    if (!m_ArraysKnown && !ReadArrays()) return nullptr;
    if (index < 0 || static_cast<std::size_t>(index) >= m_Offsets.size()) return nullptr;
    tile.offset = m_Offsets[static_cast<std::size_t>(index)];
    count = m_Counts[static_cast<std::size_t>(index)];
  } else if (!ReadArrayEntry(m_Fd, l.offsets_at, l.offset_width, index, &tile.offset) ||
             !ReadArrayEntry(m_Fd, l.counts_at, l.count_width, index, &count)) {
    return nullptr;
  }
  if (count == 0 || tile.offset == 0) tile.offset = 0;  // sparse: not in the file yet
  else if (count != l.TileBytes()) return nullptr;      // not a raw tile after all
  return &m_Tiles.emplace(index, std::move(tile)).first->second;
}

TileEditor::Tile* TileEditor::Get(int index, bool whole) {
  Tile* tile = Find(index);
  if (tile == nullptr || tile->bytes) return tile;
  const TiffLayout& l = m_Layout;
  const std::uint64_t size = l.TileBytes();
  std::unique_ptr<char[]> bytes(new char[size]);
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

bool TileEditor::Write(int col, int row, int cols, int rows, const char* in, std::size_t stride) {
  const TiffLayout& l = m_Layout;
  const std::size_t tile_stride = static_cast<std::size_t>(l.tile_width) * 4;
  const bool written =
      EachTile(l, col, row, cols, rows, [&](int index, int tx, int ty, const Overlap& o) {
        // A rectangle that covers every cell of the tile inside the grid needs no old cells.
        const bool whole = o.c0 == tx * l.tile_width && o.r0 == ty * l.tile_height &&
                           o.c1 == std::min(l.width, (tx + 1) * l.tile_width) &&
                           o.r1 == std::min(l.height, (ty + 1) * l.tile_height);
        Tile* tile;
        if (whole && m_UseRoom) {
          tile = Find(index);
          if (tile == nullptr || !WriteToRoom(tile, tx, ty, col, row, in, stride)) return false;
        } else {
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
        if (!tile->dirty) {
          tile->dirty = true;
          ++m_Changed;
        }
        return true;
      });
  if (!written) return false;
  return m_Published || StoreBandsAbove(row / l.tile_height);
}

bool TileEditor::WriteToRoom(Tile* tile, int tx, int ty, int col, int row, const char* in,
                             std::size_t stride) {
  const TiffLayout& l = m_Layout;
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

void TileEditor::AppendTilePieces(int tx, int rows_inside, const char* cells,
                                  std::size_t stride, std::vector<iovec>* pieces) {
  const TiffLayout& l = m_Layout;
  const std::size_t row_bytes = static_cast<std::size_t>(l.tile_width) * 4;
  const int x0 = tx * l.tile_width;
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
  if (!m_RoomKnown && !FindRoom()) return false;
  if (!m_Room.empty()) {
    *at = m_Room.back();
    m_Room.pop_back();
    return true;
  }
  const std::uint64_t size = m_Layout.TileBytes();
  const std::uint64_t from = PageAligned(m_End, size);
  // Classic TIFF holds 32-bit offsets only.
  if (!m_Layout.big && from + size > 0xFFFFFFFFull) return false;
  // Taken on disk before anything is written to it: a full disk fails here.
  if (CurrentFileEnv().Allocate(m_Fd, from, size) != 0) {
    return false;
  }
  *at = from;
  m_End = from + size;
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
  m_Offsets.resize(tiles);
  m_Counts.resize(tiles);
  for (std::size_t i = 0; i < tiles; ++i) {
    m_Offsets[i] = DecodeFixedWidth(offsets.data() + i * l.offset_width, l.offset_width);
    m_Counts[i] = DecodeFixedWidth(counts.data() + i * l.count_width, l.count_width);
  }
  m_ArraysKnown = true;
  return true;
}

bool TileEditor::FindRoom() {
  const TiffLayout& l = m_Layout;
  const auto tiles = static_cast<std::size_t>(l.TileCount());
  struct stat st;
  if ((!m_ArraysKnown && !ReadArrays()) || ::fstat(m_Fd, &st) != 0) return false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> used = l.structure;
  for (std::size_t i = 0; i < tiles; ++i) {
    const std::uint64_t at = m_Offsets[i];
    const std::uint64_t count = m_Counts[i];
    if (at != 0 && count != 0) used.emplace_back(at, at + count);
  }
  m_End = m_Grown = static_cast<std::uint64_t>(st.st_size);
  m_Room.clear();
  const std::uint64_t size = l.TileBytes();
  auto carve = [&](std::uint64_t from, std::uint64_t to) {
    // A gap starts its run of rooms on a page where that costs none of them.
    const std::uint64_t aligned = PageAligned(from, size);
    if (aligned < to && (to - aligned) / size == (to - from) / size) from = aligned;
    for (; to > from && to - from >= size; from += size) m_Room.push_back(from);
  };
  std::sort(used.begin(), used.end());
  std::uint64_t at = 0;
  for (const auto& [begin, end] : used) {
    if (begin > at) carve(at, begin);
    at = std::max(at, end);
  }
  if (m_End > at) carve(at, m_End);
  std::reverse(m_Room.begin(), m_Room.end());
  m_RoomKnown = true;
  return true;
}

bool TileEditor::StoreBandsAbove(int band) {
  const int first_kept = band * m_Layout.tiles_across;
  if (m_Tiles.empty() || m_Tiles.begin()->first >= first_kept) return true;
  return StoreTiles(false, band);
}

bool TileEditor::Commit() {
  if (m_Broken) return false;
  if (m_Changed == 0) {
    m_Tiles.clear();
    return true;
  }
  if (m_Published && m_UseRoom) return CommitToRoom();
  return StoreTiles(m_Published, INT_MAX);
}

bool TileEditor::CommitToRoom() {
  const TiffLayout& l = m_Layout;
  const std::uint64_t size = l.TileBytes();
  // The new array entries, 16 bytes per changed tile (offset, then byte count).
  std::vector<unsigned char> entries(static_cast<std::size_t>(m_Changed) * 16);
  std::vector<Patch> patches;
  bool ok = true;
  for (auto& [index, tile] : m_Tiles) {
    if (!tile.dirty) continue;
    // Tiles changed in memory join those written straight: each in its own new room.
    if (tile.bytes) {
      ok = (tile.room != 0 || TakeRoom(&tile.room)) &&
           ApplyPatches(m_Fd, {Patch{tile.room, tile.bytes.get(), size}});
      if (!ok) break;
    }
  }
  // Nothing refers to the new room yet; the tile arrays now switch to it, whole or not at all.
  ok = ok && SyncFile(m_Fd);
  if (ok) {
    std::size_t k = 0;
    for (auto& [index, tile] : m_Tiles) {
      if (!tile.dirty) continue;
      unsigned char* e = entries.data() + 16 * k++;
      EncodeFixedWidth(e, tile.room, l.offset_width);
      patches.push_back({l.offsets_at + static_cast<std::uint64_t>(index) * l.offset_width,
                         reinterpret_cast<const char*>(e),
                         static_cast<std::size_t>(l.offset_width)});
      if (tile.offset != 0) continue;  // a stored tile's byte count stays
      EncodeFixedWidth(e + 8, size, l.count_width);
      patches.push_back({l.counts_at + static_cast<std::uint64_t>(index) * l.count_width,
                         reinterpret_cast<const char*>(e + 8),
                         static_cast<std::size_t>(l.count_width)});
    }
    ok = CommitPatches(m_Folder, m_Fd, patches);
  }
  if (!ok) {
    // Room taken at the end goes again, unless a complete journal refers to it.
    m_Broken = true;
    if (m_End > m_Grown && !HasJournal(m_Folder)) CutBack(m_Fd, m_Grown);
    return false;
  }
  m_Tiles.clear();
  m_Changed = 0;
  m_RoomKnown = false;  // the old tiles' room is free now
  m_ArraysKnown = false;  // and the arrays point to the new tiles
  return true;
}

bool TileEditor::StoreTiles(bool published, int below_band) {
  const TiffLayout& l = m_Layout;
  const std::uint64_t size = l.TileBytes();
  const auto end_index = below_band == INT_MAX ? INT_MAX : below_band * l.tiles_across;
  struct stat st;
  if (::fstat(m_Fd, &st) != 0) return false;
  const auto old_end = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t end = old_end;
  std::vector<Patch> patches;
  std::vector<std::pair<Tile*, std::uint64_t>> stored;  // tile and where it goes
  std::vector<int> new_indices;
  for (auto& [index, tile] : m_Tiles) {
    if (index >= end_index) break;
    if (!tile.dirty) continue;
    std::uint64_t at = tile.offset;
    if (at == 0) {
      at = end;
      end += size;
      new_indices.push_back(index);
    }
    stored.emplace_back(&tile, at);
  }
  // Classic TIFF holds 32-bit offsets only.
  if (!l.big && end > 0xFFFFFFFFull) return false;
  // Room for new tiles is taken before anything refers to it: a full disk fails here, with
  // the file as it was.
  if (end > old_end && CurrentFileEnv().Allocate(m_Fd, old_end, end - old_end) != 0) {
    CutBack(m_Fd, old_end);
    return false;
  }
  std::vector<unsigned char> entries(new_indices.size() * 16);
  for (const auto& [tile, at] : stored) patches.push_back({at, tile->bytes.get(), size});
  // The tile arrays come after the tiles they point to.
  std::size_t k = 0;
  for (const auto& [tile, at] : stored) {
    if (tile->offset != 0) continue;
    const int index = new_indices[k];
    unsigned char* e = entries.data() + k * 16;
    EncodeFixedWidth(e, at, l.offset_width);
    EncodeFixedWidth(e + 8, size, l.count_width);
    patches.push_back({l.offsets_at + static_cast<std::uint64_t>(index) * l.offset_width,
                       reinterpret_cast<const char*>(e), static_cast<std::size_t>(l.offset_width)});
    patches.push_back({l.counts_at + static_cast<std::uint64_t>(index) * l.count_width,
                       reinterpret_cast<const char*>(e + 8),
                       static_cast<std::size_t>(l.count_width)});
    ++k;
  }
  const bool ok = published ? CommitPatches(m_Folder, m_Fd, patches) : ApplyPatches(m_Fd, patches);
  if (!ok) {
    // Room taken at the end goes again, unless a complete journal refers to it.
    if (published && end > old_end && !HasJournal(m_Folder)) CutBack(m_Fd, old_end);
    return false;
  }
  for (auto it = m_Tiles.begin(); it != m_Tiles.end() && it->first < end_index;) {
    if (it->second.dirty) --m_Changed;
    it = m_Tiles.erase(it);
  }
  return true;
}

}  // namespace corvane_gridio
