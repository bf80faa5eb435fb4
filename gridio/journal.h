#pragma once
// Changing a published GeoTIFF in place, atomically against a crash: the new bytes go first
// into a journal inside the grid's folder, each record with its file position, the whole
// closed by a checksum; only then are they written in place, and the journal is removed. A
// journal found later is applied again when complete (applying twice is harmless) and
// discarded when torn, so a grid always holds the cells from before or after a change.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane_gridio {

// Bytes to be written at one file position.
struct Patch {
  std::uint64_t at = 0;
  const char* bytes = nullptr;
  std::size_t size = 0;
};

// Commits `patches` to the GeoTIFF of `folder`, open for writing as `fd`: journal, kept
// statistics dropped, patches in place, journal removed (with fsync at each step under
// VTR_SYNC_WRITES). False when the journal could not be written (then the file is untouched)
// or when writing in place failed after it (then the journal stays and completes the change
// when the grid is next opened). The folder must be locked.
bool CommitPatches(const std::string& folder, int fd, const std::vector<Patch>& patches);

// Writes `patches` straight to `fd`; false on a short write.
bool ApplyPatches(int fd, const std::vector<Patch>& patches);

// True when `folder` holds a journal.
bool HasJournal(const std::string& folder);

// Completes or discards a journal left in `folder` (see above) and removes it. Only a complete
// journal whose every record lies within the GeoTIFF, in its tile arrays (pointing at room
// inside the file, outside its structure) or on the cells of a tile they place, is applied; any
// other is discarded.
// A journal name that holds no regular file is left for the next writer to remove. The folder
// must be locked.
void RecoverLocked(const std::string& folder);

// CRC-32C of `n` bytes, continuing from `crc` (0 to start).
std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t n);

}  // namespace corvane_gridio
