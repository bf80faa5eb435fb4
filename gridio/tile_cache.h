#pragma once
// The tiles a tile editor holds between its writes and its commit: for each, where the file's
// tile arrays put it, the new room its cells may already have gone to, its cells once they are
// needed, and whether it changed. Kept by tile index, so that tiles are stored in file order of
// their array entries and a band of tiles is one range.

#include <cstdint>
#include <map>
#include <memory>

namespace corvane_gridio {

class TileCache {
 public:
  struct Tile {
    std::unique_ptr<char[]> bytes;  // null until needed, and while `room` holds the cells
    std::uint64_t offset = 0;  // where the file's tile arrays put it; 0: not held yet (sparse)
    std::uint64_t room = 0;    // free room its new cells go to before the commit; 0: none yet
    bool dirty = false;
  };
  using Tiles = std::map<int, Tile>;

  // The tile at `index`, null when it is not held.
  Tile* Held(int index);
  bool Holds(int index) const { return m_Tiles.count(index) != 0; }
  // Holds `tile` as the tile at `index` (not held before).
  Tile* Add(int index, Tile tile);
  // Counts `tile` as changed (once).
  void MarkChanged(Tile* tile);
  // Changed tiles held.
  int changed() const { return m_Changed; }
  // True when a tile below `index` is held.
  bool HoldsBelow(int index) const { return !m_Tiles.empty() && m_Tiles.begin()->first < index; }
  // Forgets the tiles below `index`, changed or not.
  void ForgetBelow(int index);
  // Forgets every tile.
  void Clear();

  Tiles::iterator begin() { return m_Tiles.begin(); }
  Tiles::iterator end() { return m_Tiles.end(); }

 private:
  Tiles m_Tiles;
  int m_Changed = 0;
};

}  // namespace corvane_gridio
