#pragma once
// How the tile editor (tile_edit.h) stores changed tiles, and why a crash at any moment leaves a
// grid that reads with the cells from before a commit or from after it, never a mixture.
//
// THE COMMIT TO ROOM (a published file whose layout is fully known: one image, every directory
// value located). Each step, then what is on disk after it:
//
//   1. Room is taken for each changed tile: a gap that neither the structure nor a tile uses
//      (tile_room.h), else the end of the file, taken with fallocate first.
//      On disk: the file may be longer; nothing refers to the new bytes. Reads as before.
//   2. Each changed tile is written to its room (a tile a write covers whole as soon as it is
//      written, from the caller's cells; the others at the commit, from memory), then the file
//      is synced (every sync here is an fsync under VTR_SYNC_WRITES, and none otherwise).
//      On disk: the new cells, in room nothing refers to. Reads as before.
//   3. The journal (journal.h) is made anew next to the file: the new tile-array entries, a
//      CRC-32C over all of it, a closing mark; synced, and the folder synced.
//      On disk: a torn journal (the next opening discards it: reads as before) or a complete
//      one (the next opening applies it: reads as after).
//   4. The kept statistics are removed; they describe the cells from before.
//   5. The entries are written in place, neighbouring ones in one write; the file is synced.
//      On disk: some or all entries switched, and the complete journal, which the next opening
//      applies again whole (writing an entry twice is harmless). Reads as after from then on.
//   6. The journal is removed and the folder synced.
//      On disk: the file as changed; the room of the old tiles is free.
//
//   A step that fails (rather than a crash) before the journal is complete gives back the room
//   taken at the end of the file; after it, the room stays, as the journal refers to it, and the
//   editor stores nothing more.
//
// THE COMMIT IN PLACE (a published file of another layout). 1: room at the end of the file for
// tiles it does not hold yet, taken with fallocate (nothing refers to it). 2: the journal of
// every changed tile's cells and of the new tiles' array entries, as step 3 above. 3-5: as
// steps 4-6, the tiles written before the entries that point to them. Old cells are
// overwritten only once the journal holds the new ones whole; a failure after that keeps the
// room at the end, which the journal refers to.
//
// THE STRAIGHT COMMIT (a file no reader sees yet: a new grid or a replacement). Tiles, then the
// array entries that point to them, are written in place without a journal; tiles of bands a
// writer has passed are stored early. The file is published afterwards by rename over the
// grid's name (layer.h), so a reader finds the old file or the complete new one.
//
// INVARIANTS the steps keep:
//   - New room is never referenced before the switch: entries that point to it are written
//     only in step 5, after the journal that holds them all is complete.
//   - Room is what neither the structure nor a tile uses (or lies beyond the file's end), so
//     writing it changes nothing a reader can reach.
//   - The tile arrays and the free room are read again after each commit (the editor forgets
//     both), so the room the old tiles left is used next and the new tiles' room never is.
//   - A replacement is published by rename, whole.
//   - A journal is applied only when complete (its checksum matches) and when every record
//     fits the file (journal.h); applying it again is harmless.
//
// LOCK ORDER. The library lock (library_state.h, taken by every entry point) comes first, then
// the grid folder's lock (folder_lock.h); never the other way round.
//   - A writable layer holds the folder's lock exclusive from open to close, so at most one
//     commit runs on a grid at a time, across processes, and no reader is inside the file
//     while tiles move.
//   - A read-only layer holds it shared from before it reads the file's identity and
//     directory until it closes, so no commit moves the tiles it parsed, and no later commit
//     gives their room to another tile while it reads.
//   - Readers of this process count into a writer's exclusive lock and never weaken it: another
//     process cannot take the folder, shared or exclusive, while a writer here holds it.
//   - A journal is written, applied or discarded only under the exclusive lock. A reader that
//     finds one converts to exclusive to recover (which may let another process in while it
//     waits), then parses the file again, as do this process's other readers of the grid.
//   - A replacement written unnamed takes the lock only at close, to be named and renamed.

#include <cstdint>
#include <vector>

#include "gridio/journal.h"
#include "gridio/tiff_layout.h"

namespace corvane_gridio {

// The tile-array entries a commit writes: for each tile placed, its offset, and its byte count
// when the file held no such tile before. The encoded entries live as long as this object.
class EntryPatches {
 public:
  // For at most `tiles` placements.
  EntryPatches(const TiffLayout& layout, std::size_t tiles);
  // Tile `index` at `at`; `with_count`: also its byte count (a tile new to the file).
  void Place(int index, std::uint64_t at, bool with_count);
  // Appends the patches, in the order placed (offset before count), to `out`.
  void AppendTo(std::vector<Patch>* out) const;

 private:
  const TiffLayout& m_Layout;
  std::vector<unsigned char> m_Bytes;  // 16 per placement: offset, then byte count
  std::size_t m_Placed = 0;
  std::vector<Patch> m_Patches;
};

}  // namespace corvane_gridio
