#include "gridio/store_pack.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "gridio/file_io.h"
#include "gridio/tiff_layout.h"
#include "gridio/tile_edit.h"

namespace corvane_gridio {
namespace {

// A descriptor closed with its scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool ShapeMatches(const TiffLayout& l, const StorePointer& p) {
  return l.width == p.cols && l.height == p.rows && l.tile_width == p.tile_width &&
         l.tile_height == p.tile_height && CellsAreRaw(l, p.cell_type);
}

// The grid cells tile `index` covers inside the grid.
CellRect TileRect(const StorePointer& p, int index) {
  const int tx = index % p.TilesAcross(), ty = index / p.TilesAcross();
  CellRect r;
  r.col = tx * p.tile_width;
  r.row = ty * p.tile_height;
  r.cols = std::min(p.cols - r.col, p.tile_width);
  r.rows = std::min(p.rows - r.row, p.tile_height);
  return r;
}

}  // namespace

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

std::vector<int> TilesTouched(const StorePointer& p, const std::vector<CellRect>& rects) {
  std::set<int> tiles;
  for (const CellRect& r : rects) {
    if (r.cols <= 0 || r.rows <= 0) continue;
    for (int ty = r.row / p.tile_height; ty * p.tile_height < r.row + r.rows; ++ty) {
      for (int tx = r.col / p.tile_width; tx * p.tile_width < r.col + r.cols; ++tx) {
        tiles.insert(ty * p.TilesAcross() + tx);
      }
    }
  }
  return {tiles.begin(), tiles.end()};
}

bool WritePack(const std::string& file, const StorePointer& p, const std::vector<int>& tiles,
               const std::string& pack_file, StorePack* pack) {
  const Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  TiffLayout l;
  if (in.fd < 0 || !ReadTiffLayout(in.fd, &l) || !ShapeMatches(l, p)) return false;
  const Fd out(::open(pack_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.fd < 0) return false;
  const std::uint64_t size = l.TileBytes();
  std::unique_ptr<char[]> bytes(new char[size]);
  pack->tiles.clear();
  std::uint64_t at = 0;
  for (const int index : tiles) {
    std::uint64_t offset = 0, count = 0;
    if (!ReadArrayEntry(in.fd, l.offsets_at, l.offset_width, index, &offset) ||
        !ReadArrayEntry(in.fd, l.counts_at, l.count_width, index, &count)) {
      return false;
    }
    if (offset == 0 || count == 0) {  // a sparse tile: every cell missing
      const std::uint32_t fill = MissingBits(p.cell_type);
      auto* cells = reinterpret_cast<std::uint32_t*>(bytes.get());
      std::fill(cells, cells + size / 4, fill);
    } else if (count != size || !ReadFully(in.fd, bytes.get(), size, offset)) {
      return false;
    }
    std::vector<iovec> piece{{bytes.get(), size}};
    if (!WritePiecesFully(out.fd, &piece, at)) return false;
    pack->tiles.emplace_back(index, at);
    at += size;
  }
  return true;
}

bool ApplyPacks(vantrel::objstore::ObjectStore* store, const StorePointer& p,
                const std::string& file) {
  if (p.packs.empty()) return true;
  // Newest wins: the last pack naming a tile gives its cells.
  std::map<int, std::pair<std::size_t, std::uint64_t>> newest;
  for (std::size_t k = 0; k < p.packs.size(); ++k) {
    for (const auto& [index, offset] : p.packs[k].tiles) newest[index] = {k, offset};
  }
  std::vector<bool> used(p.packs.size(), false);
  for (const auto& entry : newest) used[entry.second.first] = true;
  std::vector<std::string> bodies(p.packs.size());
  for (std::size_t k = 0; k < p.packs.size(); ++k) {
    if (used[k] && !store->Get(p.packs[k].key, &bodies[k]).ok()) return false;
  }
  std::unique_ptr<TileEditor> editor =
      TileEditor::Open("", file, p.cell_type, MissingBits(p.cell_type), false);
  if (!editor) return false;
  const std::size_t stride = static_cast<std::size_t>(p.tile_width) * 4;
  for (const auto& [index, where] : newest) {
    const std::string& body = bodies[where.first];
    if (where.second + p.TileBytes() > body.size()) return false;
    const CellRect r = TileRect(p, index);
    if (!editor->Write(r.col, r.row, r.cols, r.rows, body.data() + where.second, stride)) {
      return false;
    }
  }
  return editor->Commit();
}

bool CopyRects(const std::string& from, const std::string& to, const StorePointer& p,
               const std::vector<CellRect>& rects) {
  const std::uint32_t fill = MissingBits(p.cell_type);
  std::unique_ptr<TileEditor> source = TileEditor::Open("", from, p.cell_type, fill, false);
  std::unique_ptr<TileEditor> target = TileEditor::Open("", to, p.cell_type, fill, false);
  if (!source || !target) return false;
  std::vector<char> cells;
  for (const CellRect& r : rects) {
    if (r.cols <= 0 || r.rows <= 0) continue;
    const std::size_t stride = static_cast<std::size_t>(r.cols) * 4;
    cells.resize(stride * static_cast<std::size_t>(r.rows));
    if (!source->Read(r.col, r.row, r.cols, r.rows, cells.data(), stride) ||
        !target->Write(r.col, r.row, r.cols, r.rows, cells.data(), stride)) {
      return false;
    }
  }
  return target->Commit();
}

}  // namespace corvane_gridio
