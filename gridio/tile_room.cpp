/*
 * Sorts the byte ranges in use, sweeps them once from the file's start and cuts each gap into
 * tile-sized rooms; room past the end is computed separately, with the same page rounding.
 */
#include "gridio/tile_room.h"

#include <algorithm>

namespace corvane_gridio {

std::uint64_t PageAligned(std::uint64_t at, std::uint64_t tile_bytes) {
  constexpr std::uint64_t kPage = 4096;
  if (tile_bytes % kPage != 0) return at;
  return (at + kPage - 1) / kPage * kPage;
}

std::vector<std::uint64_t> FreeRoom(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& structure,
    const std::vector<std::uint64_t>& offsets, const std::vector<std::uint64_t>& counts,
    std::uint64_t file_size, std::uint64_t tile_bytes) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> used = structure;
  for (std::size_t i = 0; i < offsets.size() && i < counts.size(); ++i) {
    if (offsets[i] != 0 && counts[i] != 0) used.emplace_back(offsets[i], offsets[i] + counts[i]);
  }
  std::vector<std::uint64_t> room;
  // A zero size would make carve divide by zero.
  if (tile_bytes == 0) return room;
  auto carve = [&](std::uint64_t from, std::uint64_t to) {
    // A gap starts its run of rooms on a page where that costs none of them.
    const std::uint64_t aligned = PageAligned(from, tile_bytes);
    // With 65536-byte tiles, a gap from 1000 to 70000 still holds one room from 4096, so it moves
    // there; one ending at 67000 would lose its room and stays at 1000.
    if (aligned < to && (to - aligned) / tile_bytes == (to - from) / tile_bytes) from = aligned;
    for (; to > from && to - from >= tile_bytes; from += tile_bytes) room.push_back(from);
  };
  std::sort(used.begin(), used.end());
  std::uint64_t at = 0;
  for (const auto& [begin, end] : used) {
    if (begin > at) carve(at, begin);
    // Ranges may overlap or nest, so a shorter one must not pull the sweep back.
    at = std::max(at, end);
  }
  if (file_size > at) carve(at, file_size);
  std::reverse(room.begin(), room.end());
  return room;
}

bool RoomAtEnd(std::uint64_t end, std::uint64_t tile_bytes, bool big, std::uint64_t* at) {
  const std::uint64_t from = PageAligned(end, tile_bytes);
  // The tile's end must fit too, not just its offset; on false `at` is left untouched.
  if (!big && from + tile_bytes > 0xFFFFFFFFull) return false;
  *at = from;
  return true;
}

}  // namespace corvane_gridio
