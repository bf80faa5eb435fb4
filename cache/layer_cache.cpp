// The layer cache: look-up and creation of layers, eviction, and removal.
#include "cache/layer_cache.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/format.hpp>

#include "cache/cache_state.h"
#include "memgrid/mem_grid_hollow.h"
#include "memgrid/mem_grid_solid.h"
#include "objstore/object_store.h"
#include "shell/multi_log.h"
#include "shell/paths.h"
#include "storage/gio.h"

namespace vantrel {

CLayerCacheState& CacheState() {
  static CLayerCacheState state;
  return state;
}

void CacheLog(const std::string& text, bool flush) {
  IVtrLog* log = CGIO::Log();
  if (!log) return;
  log->Log(text, true, true);
  if (flush) log->Flush();
}

namespace {

// One "Cache [size: ..., max: ..., RAM: ...MB] <what>" line.
std::string CacheLine(const char* what, size_t size, const std::string& name,
                      const std::string& tail) {
  return (boost::format("Cache [size: %d, max: %d, RAM: %dMB] %s layer: %s %s") % size %
          CacheState().cache_max % CLayerCache::AvailableRamMB() % what % name % tail)
      .str();
}

}  // namespace

std::string CLayerCache::LayerKey(const std::string& name) {
  const std::string& root = CGIO::RootFolder();
  // A store has no links: its names are one grid when their text normalises to one, and no
  // local path of the same spelling is looked at.
  if (objstore::IsStoreRoot(root)) return RootRelativeName(root, name);
  // Where links lead counts too: a link inside the root and the grid it names are one grid.
  // The root's own real path is looked up once per root, not on every request, and names
  // inside it are resolved on from there.
  CLayerCacheState::CRootNames& names = CacheState().root_names;
  if (root != names.root) {
    names.real = root.empty() ? std::string() : RealPath(root);
    names.text = root.empty() ? std::string() : ResolvePath(root, std::string());
    while (names.text.size() > 1 && names.text.back() == '/') names.text.pop_back();
    names.root = root;
  }
  if (!names.real.empty()) {
    const std::string real = RealPathFrom(names.text, names.real, ResolvePath(root, name));
    if (!real.empty() && IsBelowFolder(names.real, real)) return RootRelativeName(names.real, real);
  }
  return RootRelativeName(root, name);
}

bool CLayerCache::LayerPath(std::string name, std::string* path) {
  boost::algorithm::trim(name);
  if (name.find('\0') != std::string::npos) return false;
  const std::string grid = CGIO::GridPath(LayerKey(name));
  std::string real;
  if (!CGIO::ConfineGrid(grid, &real)) return false;
  *path = grid;
  return true;
}

std::shared_ptr<CVtrMemGrid> CLayerCache::GetLayer(std::string name, int32_t* err,
                                                   CLayerCells cells, CLayerCaching caching) {
  const bool open = cells == CLayerCells::kStored;
  const bool use_cache = caching == CLayerCaching::kCached;
  if (!CGIO::AccessWindow().IsSet()) {
    *err = ErrGridNoAccessWindow;
    return nullptr;
  }
  boost::algorithm::trim(name);  // the space class of the default locale
  auto& cache = CacheState().cache;
  try {
    // A name that holds a NUL byte is no grid, whatever spelling of a cached one it may
    // normalise to.
    if (name.find('\0') != std::string::npos) {
      *err = open ? ErrGridCannotFind : ErrGridCannotCreate;
      return nullptr;
    }
    const std::string key = LayerKey(name);
    auto found = cache.find(key);
    if (found != cache.end()) {
      // One hit for the look-up and one for handing it out.
      found->second->AddHit();
      found->second->AddHit();
      // Another process may have changed the stored grid since the layer read it: the layer
      // reads it again then, and one that cannot (the grid is gone) leaves the cache.
      const std::shared_ptr<CVtrMemGrid> layer = found->second;
      *err = open ? layer->Refresh() : ErrNone;
      if (*err != ErrNone) {
        cache.erase(found);
        return nullptr;
      }
      return layer;
    }
    // The layer opens the grid under the one name the cache knows it by.
    const std::string path = CGIO::GridPath(key);
    // A path that can be no grid (outside the root, the root itself, a folder of grids) gets no
    // layer, and nothing is evicted for it. Not opened, the layer would be made by its write:
    // its name cannot be created.
    std::string real;
    if (!CGIO::ConfineGrid(path, &real)) {
      *err = open ? ErrGridCannotFind : ErrGridCannotCreate;
      return nullptr;
    }
    if (use_cache) MakeRoom();
    std::shared_ptr<CVtrMemGrid> layer;
    if (IsHollowMode()) {
      layer = std::make_shared<CVtrMemGrid_Hollow>(path, CGIO::Log());
    } else {
      layer = std::make_shared<CVtrMemGrid_Solid>(path, CGIO::Log());
    }
    *err = open ? layer->Open("") : ErrNone;
    if (*err != ErrNone) return nullptr;
    if (use_cache) {
      if (CGIO::Log()) {
        CacheLog(CacheLine("adding", cache.size(), key,
                           std::string("[hollow: ") + (IsHollowMode() ? "true" : "false") + "]"),
                 true);
      }
      cache.emplace(key, layer);
    }
    return layer;
  } catch (...) {
    *err = ErrGridMemAlloc;
    return nullptr;
  }
}

void CLayerCache::DropLayer(const std::string& name) {
  try {
    CacheState().cache.erase(LayerKey(name));
  } catch (...) {
    // A name that cannot be resolved names no cached layer.
  }
}

void CLayerCache::ForgetLayer(const std::shared_ptr<CVtrMemGrid>& layer) {
  auto& cache = CacheState().cache;
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->second == layer) {
      cache.erase(it);
      return;
    }
  }
}

bool CLayerCache::IsHollowMode() { return CacheState().strategy_mode == 2; }

void CLayerCache::ClearCache() { CacheState().cache.clear(); }

void CLayerCache::MakeRoom() {
  auto& cache = CacheState().cache;
  if (cache.empty() || cache.size() < CacheState().cache_max) return;
  // The fewest hits; ties go to the name that sorts first.
  auto victim = cache.begin();
  for (auto it = std::next(cache.begin()); it != cache.end(); ++it) {
    if (it->second->Hits() < victim->second->Hits()) victim = it;
  }
  if (!CGIO::Log()) {
    cache.erase(victim);
    return;
  }
  const std::string name = victim->first;
  const std::string hits = (boost::format("[hits: %d]") % victim->second->Hits()).str();
  CacheLog(CacheLine("pre-dumping", cache.size(), name, hits), false);
  cache.erase(victim);
  CacheLog(CacheLine("post-dumping", cache.size(), name, hits), false);
}

void CLayerCache::SetAvailableRamSource(std::function<uint32_t()> source) {
  CacheState().ram_source = std::move(source);
}

const std::map<std::string, std::shared_ptr<CVtrMemGrid>>& CLayerCache::Entries() {
  return CacheState().cache;
}

uint32_t CLayerCache::CacheMax() { return CacheState().cache_max; }

int32_t CLayerCache::StrategyMode() { return CacheState().strategy_mode; }

}  // namespace vantrel
