// TileEditor::WriteStraight: a rectangle written into a file no reader sees yet, with the
// tiles it covers whole going from the caller's cells straight to the file.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "gridio/file_env.h"
#include "gridio/file_io.h"
#include "gridio/journal.h"
#include "gridio/tile_edit.h"
#include "protocol/coding.h"

namespace corvane_gridio {
namespace {

using vantrel::coding::DecodeFixedWidth;
using vantrel::coding::EncodeFixedWidth;

// Entries [first, first + count) of the array at `at` (entries `width` bytes) in one read.
bool ReadEntries(int fd, std::uint64_t at, int width, int first, int count,
                 std::vector<std::uint64_t>* out) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(count) * width);
  if (!ReadFully(fd, bytes.data(), bytes.size(), at + static_cast<std::uint64_t>(first) * width)) {
    return false;
  }
  out->resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) (*out)[i] = DecodeFixedWidth(bytes.data() + i * width, width);
  return true;
}

// Adds `size` bytes at `bytes` for file position `at` to `patches`, joined to the last patch
// when they continue it both in the file and in memory.
void AddPatch(std::vector<Patch>* patches, std::uint64_t at, const unsigned char* bytes,
              std::size_t size) {
  const auto* p = reinterpret_cast<const char*>(bytes);
  if (!patches->empty()) {
    Patch& last = patches->back();
    if (last.at + last.size == at && last.bytes + last.size == p) {
      last.size += size;
      return;
    }
  }
  patches->push_back({at, p, size});
}

}  // namespace

bool TileEditor::WriteStraight(int col, int row, int cols, int rows, const char* in,
                               std::size_t stride) {
  if (m_Way != CommitWay::kStraight || cols <= 0 || rows <= 0) return Write(col, row, cols, rows, in, stride);
  const int th = m_Layout.tile_height;
  for (int r = row; r < row + rows;) {
    const int band = r / th;
    const int band_top = band * th;
    const int band_end = std::min(m_Layout.height, band_top + th);
    const int piece_end = std::min(row + rows, band_end);
    const char* from = in + static_cast<std::size_t>(r - row) * stride;
    // A band the rectangle covers only in part keeps its tiles in memory until it is passed.
    const bool whole_band = r == band_top && piece_end == band_end;
    if (whole_band) LogWrite(col, r, cols, piece_end - r);
    const bool ok = whole_band
                        ? WriteBandStraight(band, col, cols, from, stride)
                        : Write(col, r, cols, piece_end - r, from, stride);
    if (!ok) return false;
    r = piece_end;
  }
  return true;
}

bool TileEditor::WriteBandStraight(int band, int col, int cols, const char* in,
                                   std::size_t stride) {
  const TiffLayout& l = m_Layout;
  const int tw = l.tile_width, th = l.tile_height;
  const int band_top = band * th;
  const int band_rows = std::min(l.height, band_top + th) - band_top;
  const int tx0 = col / tw, tx1 = (col + cols - 1) / tw;
  // Tiles covered in part, or already held with earlier changes, are changed in memory first:
  // that may store held tiles of bands above at the end of the file, before room is taken here.
  const auto goes_straight = [&](int tx) {
    const int c0 = tx * tw, c1 = std::min(l.width, c0 + tw);
    return c0 >= col && c1 <= col + cols && !m_Tiles.Holds(band * l.tiles_across + tx);
  };
  std::vector<int> straight_columns;
  for (int tx = tx0; tx <= tx1; ++tx) {
    if (goes_straight(tx)) {
      straight_columns.push_back(tx);
      continue;
    }
    const int from = std::max(col, tx * tw), to = std::min(col + cols, (tx + 1) * tw);
    if (!Write(from, band_top, to - from, band_rows, in + static_cast<std::size_t>(from - col) * 4,
               stride)) {
      return false;
    }
  }
  if (straight_columns.empty()) return true;
  const int first_index = band * l.tiles_across + tx0;
  std::vector<std::uint64_t> offsets, counts;
  if (!ReadEntries(m_Fd, l.offsets_at, l.offset_width, first_index, tx1 - tx0 + 1, &offsets) ||
      !ReadEntries(m_Fd, l.counts_at, l.count_width, first_index, tx1 - tx0 + 1, &counts)) {
    return false;
  }
  struct stat st;
  if (::fstat(m_Fd, &st) != 0) return false;
  const std::uint64_t size = l.TileBytes();
  const auto old_end = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t end = old_end;
  std::vector<std::pair<std::uint64_t, int>> straight;  // where each tile goes, its column
  std::vector<std::pair<int, std::uint64_t>> new_tiles;  // column, where it goes
  for (const int tx : straight_columns) {
    std::uint64_t at = offsets[tx - tx0];
    if (at == 0 || counts[tx - tx0] == 0) {
      at = end;
      end += size;
      new_tiles.emplace_back(tx, at);
    } else if (counts[tx - tx0] != size) {
      return false;  // not a raw tile after all
    }
    straight.emplace_back(at, tx);
  }
  if (straight.empty()) return true;
  if (!l.big && end > 0xFFFFFFFFull) return false;  // classic TIFF holds 32-bit offsets only
  if (end > old_end && CurrentFileEnv().Allocate(m_Fd, old_end, end - old_end) != 0) {
    return false;
  }
  // Each tile row is one piece of the gather: its cells inside the grid from `in`, the rest
  // (columns and rows beyond the grid's edge) the fill value.
  std::sort(straight.begin(), straight.end());
  std::vector<iovec> pieces;
  for (std::size_t k = 0; k < straight.size();) {
    const std::uint64_t run_at = straight[k].first;
    std::uint64_t run_end = run_at;
    pieces.clear();
    for (; k < straight.size() && straight[k].first == run_end; ++k, run_end += size) {
      const int c0 = straight[k].second * tw;
      AppendTilePieces(straight[k].second, band_rows, in + static_cast<std::size_t>(c0 - col) * 4,
                       stride, &pieces);
    }
    if (!WritePiecesFully(m_Fd, &pieces, run_at)) return false;
  }
  // The new tiles' array entries, after the tiles they point to.
  const auto ow = static_cast<std::size_t>(l.offset_width), cw = static_cast<std::size_t>(l.count_width);
  std::vector<unsigned char> entries(new_tiles.size() * (ow + cw));
  std::vector<Patch> offset_patches, count_patches;
  for (std::size_t k = 0; k < new_tiles.size(); ++k) {
    const auto index = static_cast<std::uint64_t>(band) * l.tiles_across + new_tiles[k].first;
    unsigned char* e = entries.data() + k * ow;
    unsigned char* n = entries.data() + new_tiles.size() * ow + k * cw;
    EncodeFixedWidth(e, new_tiles[k].second, l.offset_width);
    EncodeFixedWidth(n, size, l.count_width);
    AddPatch(&offset_patches, l.offsets_at + index * ow, e, ow);
    AddPatch(&count_patches, l.counts_at + index * cw, n, cw);
  }
  offset_patches.insert(offset_patches.end(), count_patches.begin(), count_patches.end());
  return ApplyPatches(m_Fd, offset_patches);
}

}  // namespace corvane_gridio
