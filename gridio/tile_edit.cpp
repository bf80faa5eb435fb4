#include "gridio/tile_edit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "gridio/file_io.h"
#include "gridio/journal.h"

namespace corvane_gridio {
namespace {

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
  editor->m_Fill = fill;
  editor->m_Published = published;
  return editor;
}

TileEditor::~TileEditor() {
  if (m_Fd >= 0) ::close(m_Fd);
}

TileEditor::Tile* TileEditor::Get(int index, bool whole) {
  auto found = m_Tiles.find(index);
  if (found != m_Tiles.end()) return &found->second;
  const TiffLayout& l = m_Layout;
  const std::uint64_t size = l.TileBytes();
  Tile tile;
  std::uint64_t count = 0;
  if (!ReadArrayEntry(m_Fd, l.offsets_at, l.offset_width, index, &tile.offset) ||
      !ReadArrayEntry(m_Fd, l.counts_at, l.count_width, index, &count)) {
    return nullptr;
  }
  if (count == 0 || tile.offset == 0) tile.offset = 0;  // sparse: not in the file yet
  else if (count != size) return nullptr;               // not a raw tile after all
  tile.bytes.reset(new char[size]);
  if (tile.offset == 0 || whole) {
    auto* cells = reinterpret_cast<std::uint32_t*>(tile.bytes.get());
    std::fill(cells, cells + size / 4, m_Fill);
  } else if (!ReadFully(m_Fd, tile.bytes.get(), size, tile.offset)) {
    return nullptr;
  }
  return &m_Tiles.emplace(index, std::move(tile)).first->second;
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
        Tile* tile = Get(index, whole);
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
        if (!tile->dirty) {
          tile->dirty = true;
          ++m_Changed;
        }
        return true;
      });
  if (!written) return false;
  return m_Published || StoreBandsAbove(row / l.tile_height);
}

bool TileEditor::StoreBandsAbove(int band) {
  const int first_kept = band * m_Layout.tiles_across;
  if (m_Tiles.empty() || m_Tiles.begin()->first >= first_kept) return true;
  return StoreTiles(false, band);
}

bool TileEditor::Commit() {
  if (m_Changed == 0) {
    m_Tiles.clear();
    return true;
  }
  return StoreTiles(m_Published, INT_MAX);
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
  if (end > old_end && ::posix_fallocate(m_Fd, static_cast<off_t>(old_end),
                                         static_cast<off_t>(end - old_end)) != 0) {
    if (::ftruncate(m_Fd, static_cast<off_t>(old_end)) != 0) return false;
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
    EncodeEntry(at, l.offset_width, e);
    EncodeEntry(size, l.count_width, e + 8);
    patches.push_back({l.offsets_at + static_cast<std::uint64_t>(index) * l.offset_width,
                       reinterpret_cast<const char*>(e), static_cast<std::size_t>(l.offset_width)});
    patches.push_back({l.counts_at + static_cast<std::uint64_t>(index) * l.count_width,
                       reinterpret_cast<const char*>(e + 8),
                       static_cast<std::size_t>(l.count_width)});
    ++k;
  }
  const bool ok = published ? CommitPatches(m_Folder, m_Fd, patches) : ApplyPatches(m_Fd, patches);
  if (!ok) {
    if (published && end > old_end && ::ftruncate(m_Fd, static_cast<off_t>(old_end)) != 0) {
      return false;
    }
    return false;
  }
  for (auto it = m_Tiles.begin(); it != m_Tiles.end() && it->first < end_index;) {
    if (it->second.dirty) --m_Changed;
    it = m_Tiles.erase(it);
  }
  return true;
}

}  // namespace corvane_gridio
