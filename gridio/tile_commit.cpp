// The commits of the tile editor; tile_commit.h tells their steps and why they are safe.

#include "gridio/tile_commit.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "gridio/file_env.h"
#include "gridio/folder_lock.h"
#include "gridio/grid_identity.h"
#include "gridio/journal.h"
#include "gridio/tile_edit.h"
#include "protocol/coding.h"

namespace corvane_gridio {
namespace {

// Gives back the room beyond `size` at the end of the file open as `fd`, room that nothing
// refers to. Its callers fail either way, so a failure here only leaves the file longer.
void CutBack(int fd, std::uint64_t size) {
  const int cut = CurrentFileEnv().Truncate(fd, size);
  (void)cut;
}

}  // namespace

EntryPatches::EntryPatches(const TiffLayout& layout, std::size_t tiles)
    : m_Layout(layout), m_Bytes(tiles * 16) {
  m_Patches.reserve(2 * tiles);
}

void EntryPatches::Place(int index, std::uint64_t at, bool with_count) {
  const TiffLayout& l = m_Layout;
  unsigned char* e = m_Bytes.data() + 16 * m_Placed++;
  vantrel::coding::EncodeFixedWidth(e, at, l.offset_width);
  m_Patches.push_back({l.offsets_at + static_cast<std::uint64_t>(index) * l.offset_width,
                       reinterpret_cast<const char*>(e), static_cast<std::size_t>(l.offset_width)});
  if (!with_count) return;
  vantrel::coding::EncodeFixedWidth(e + 8, l.TileBytes(), l.count_width);
  m_Patches.push_back({l.counts_at + static_cast<std::uint64_t>(index) * l.count_width,
                       reinterpret_cast<const char*>(e + 8),
                       static_cast<std::size_t>(l.count_width)});
}

void EntryPatches::AppendTo(std::vector<Patch>* out) const {
  out->insert(out->end(), m_Patches.begin(), m_Patches.end());
}

bool TileEditor::StoreBandsAbove(int band) {
  const int first_kept = band * m_Layout.tiles_across;
  if (!m_Tiles.HoldsBelow(first_kept)) return true;
  return StoreTiles(false, band);
}

bool TileEditor::Commit() {
  if (m_Way == CommitWay::kStopped) return false;
  if (m_Way == CommitWay::kHeld) return true;  // the changed tiles stay held
  if (m_Tiles.changed() == 0) {
    m_Tiles.Clear();
    return true;
  }
  const bool published = m_Way != CommitWay::kStraight;
  const bool stored =
      m_Way == CommitWay::kToRoom ? CommitToRoom() : StoreTiles(published, INT_MAX);
  // A published change moves the mtime past the last one (grid_identity.h); a new file is
  // stamped as it takes the grid's name.
  if (stored && published) Stamp(0);
  return stored;
}

void TileEditor::Stamp(long long after_ns) {
  const long long stamped = StampChange(m_Fd, std::max(after_ns, m_Mtime));
  m_Mtime = stamped != 0 ? stamped : MtimeOf(m_Fd);
}

bool TileEditor::CommitToRoom() {
  const TiffLayout& l = m_Layout;
  const std::uint64_t size = l.TileBytes();
  EntryPatches entries(l, static_cast<std::size_t>(m_Tiles.changed()));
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
    for (auto& [index, tile] : m_Tiles) {
      // A stored tile's byte count stays.
      if (tile.dirty) entries.Place(index, tile.room, tile.offset == 0);
    }
    entries.AppendTo(&patches);
    ok = CommitPatches(m_Folder, m_Fd, patches);
  }
  if (!ok) {
    // Room taken at the end goes again, unless a complete journal refers to it.
    m_Way = CommitWay::kStopped;
    if (m_Free && m_Free->end > m_Free->grown && !HasJournal(m_Folder)) {
      CutBack(m_Fd, m_Free->grown);
    }
    return false;
  }
  m_Tiles.Clear();
  m_Free.reset();    // the old tiles' room is free now
  m_Arrays.reset();  // and the arrays point to the new tiles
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
  EntryPatches entries(l, new_indices.size());
  for (const auto& [tile, at] : stored) patches.push_back({at, tile->bytes.get(), size});
  // The tile arrays come after the tiles they point to.
  std::size_t k = 0;
  for (const auto& [tile, at] : stored) {
    if (tile->offset == 0) entries.Place(new_indices[k++], at, true);
  }
  entries.AppendTo(&patches);
  const bool ok = published ? CommitPatches(m_Folder, m_Fd, patches) : ApplyPatches(m_Fd, patches);
  if (!ok) {
    // Room taken at the end goes again, unless a complete journal refers to it.
    if (published && end > old_end && !HasJournal(m_Folder)) CutBack(m_Fd, old_end);
    return false;
  }
  m_Tiles.ForgetBelow(end_index);
  return true;
}

}  // namespace corvane_gridio
