// The free room of a TIFF worked out from its layout alone: gaps that neither the structure nor
// a tile uses, cut into whole rooms, page-aligned where that costs no room, lowest last.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "gridio/tile_room.h"

namespace gridio_test {
namespace {

using corvane_gridio::FreeRoom;
using corvane_gridio::RoomAtEnd;
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using Offsets = std::vector<std::uint64_t>;

TEST(TileRoomLayoutTest, FreeRoomIsWhatNeitherTheStructureNorATileUses) {
  struct Case {
    const char* what;
    // Half-open byte ranges: {0, 8} and {8, 100} meet without a gap, so a 100-byte file has no
    // room left.
    Ranges structure;
    // Parallel arrays: entry i of both describes one tile, in any order of offsets.
    Offsets offsets, counts;
    std::uint64_t file_size, tile_bytes;
    Offsets room;
  };
  // Rooms are counted up from a gap's low end: 8 to 308 holds three of 100 bytes, at 8, 108 and
  // 208. From 200 to 12288 two rooms of 4096 fit either way, so they start at 4096; from 200 to
  // 8392 exactly two fit, and starting at 4096 would leave one, so they stay at 200.
  const Case cases[] = {
      {"only structure, nothing beyond it", {{0, 8}, {8, 100}}, {}, {}, 100, 16, {}},
      {"a gap between the structure and a tile", {{0, 8}}, {308}, {100}, 408, 100,
       {208, 108, 8}},
      {"a gap smaller than a tile", {{0, 8}}, {50}, {100}, 150, 100, {}},
      {"sparse tiles (zero offset or count) use nothing", {{0, 8}}, {0, 500}, {100, 0}, 300,
       100, {108, 8}},
      {"structure and a tile that overlap", {{0, 8}, {100, 150}}, {120}, {100}, 420, 100,
       {320, 220}},
      {"the gap up to the end of the file", {{0, 8}}, {8}, {100}, 358, 100, {208, 108}},
      {"tiles out of order", {{0, 8}}, {408, 8}, {100, 100}, 608, 100, {508, 308, 208, 108}},
      {"a page boundary that costs no room", {{0, 8}, {8, 200}}, {12288}, {4096}, 16384, 4096,
       {8192, 4096}},
      {"a page boundary that would cost a room", {{0, 200}}, {8392}, {4096}, 12488, 4096,
       {4296, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Vector equality checks the descending order as well as the offsets.
    EXPECT_EQ(FreeRoom(c.structure, c.offsets, c.counts, c.file_size, c.tile_bytes), c.room);
  }
}

TEST(TileRoomLayoutTest, RoomAtTheEndStartsOnAPageAndStaysWithinAClassicTiff) {
  struct Case {
    const char* what;
    std::uint64_t end, tile_bytes;
    bool big, taken;
    std::uint64_t at;
  };
  // 5000 rounds up to 8192 only because 4096-byte tiles fill whole pages. In the last two cases
  // the tile would end 50 bytes past 0xFFFFFFFF, which only the BigTIFF accepts.
  const Case cases[] = {
      {"tiles of whole pages start on a page", 5000, 4096, false, true, 8192},
      {"other tiles right at the end", 5000, 100, false, true, 5000},
      {"beyond 4 GiB in a classic TIFF", 0xFFFFFFFFull - 50, 100, false, false, 0},
      {"beyond 4 GiB in a BigTIFF", 0xFFFFFFFFull - 50, 100, true, true, 0xFFFFFFFFull - 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint64_t at = 0;
    EXPECT_EQ(RoomAtEnd(c.end, c.tile_bytes, c.big, &at), c.taken);
    // On refusal only the return value is checked, so the 0 in that case is just a filler.
    if (c.taken) {
      EXPECT_EQ(at, c.at);
    }
  }
}

}  // namespace
}  // namespace gridio_test
