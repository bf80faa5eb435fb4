/*
 * Keeps the held tiles in index order together with a running number of changed ones, which
 * marking, forgetting and clearing keep in step.
 */
#include "gridio/tile_cache.h"

#include <utility>

namespace corvane_gridio {

TileCache::Tile* TileCache::Held(int index) {
  const auto found = m_Tiles.find(index);
  return found == m_Tiles.end() ? nullptr : &found->second;
}

TileCache::Tile* TileCache::Add(int index, Tile tile) {
  // Map nodes stay put, so the pointer outlasts later additions.
  return &m_Tiles.emplace(index, std::move(tile)).first->second;
}

void TileCache::MarkChanged(Tile* tile) {
  if (tile->dirty) return;
  tile->dirty = true;
  ++m_Changed;
}

void TileCache::ForgetBelow(int index) {
  for (auto it = m_Tiles.begin(); it != m_Tiles.end() && it->first < index;) {
    if (it->second.dirty) --m_Changed;
    it = m_Tiles.erase(it);
  }
}

void TileCache::Clear() {
  m_Tiles.clear();
  m_Changed = 0;
}

}  // namespace corvane_gridio
