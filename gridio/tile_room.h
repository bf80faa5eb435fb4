#pragma once
// Where the changed tiles of a published file can go: the room of a TIFF that neither its
// structure nor any of its tiles uses, worked out from the layout alone (no file is read).

#include <cstdint>
#include <utility>
#include <vector>

namespace corvane_gridio {

// `at` rounded up to the start of a page when tiles of `tile_bytes` bytes fill whole pages
// (then a tile written there covers its pages exactly, and the kernel stores it without
// merging into pages it shares with a neighbour); `at` itself otherwise.
std::uint64_t PageAligned(std::uint64_t at, std::uint64_t tile_bytes);

// The rooms of `tile_bytes` bytes in a file of `file_size` bytes that no byte range of
// `structure` ([first, second) each: header, directories, their values) and no tile uses
// (tile i at offsets[i], counts[i] bytes; a zero offset or count is no tile), lowest last, so
// that taking from the back fills the file from its start. Each gap is cut into whole rooms
// from its start, moved to a page boundary wherever that costs the gap none of its rooms.
// The end of the file is not room: what goes beyond it is taken there (RoomAtEnd).
std::vector<std::uint64_t> FreeRoom(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& structure,
    const std::vector<std::uint64_t>& offsets, const std::vector<std::uint64_t>& counts,
    std::uint64_t file_size, std::uint64_t tile_bytes);

// Where a tile of `tile_bytes` bytes goes beyond `end` (the file's end with the room taken
// there so far): `end` page-aligned as above. False when a classic TIFF (not `big`) could not
// point to it with its 32-bit offsets.
bool RoomAtEnd(std::uint64_t end, std::uint64_t tile_bytes, bool big, std::uint64_t* at);

}  // namespace corvane_gridio
