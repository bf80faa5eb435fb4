#pragma once
// The access-window setups, the layer cache and the memory strategy. Process-wide state beside
// the grid I/O facade; every operation is static and runs under the grid I/O lock.
// Each window setup empties the cache and reruns the strategy, which decides from free physical
// memory whether new layers are solid (all cells in RAM) or hollow (through the raster library).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "memgrid/mem_grid.h"

namespace vantrel {

// What GetLayer gives a layer for: the cells stored in its grid, read (a read or a change of
// them), or cells a whole-grid write is about to replace, so the stored ones are not read.
enum class CLayerCells { kStored, kReplaced };
// Whether the layer GetLayer makes is kept in the cache for later requests.
enum class CLayerCaching { kCached, kUncached };

class CLayerCache {
 public:
  // Sets the window from explicit geometry. If a window is set and !force: ErrNone, nothing
  // changes. Otherwise replaces the root folder, empties the cache, sets the window and runs the
  // strategy. ErrGridNoAccessWindow when the library rejects the window; ErrGridMemAlloc when
  // the filler layers cannot be allocated.
  static ErrorCode SetAccessWindow(const std::string& root, int32_t rows, int32_t cols,
                                   double y_ll, double x_ll, double cell_size, bool force);
  // Sets the window from a stored grid's box and cell size. ErrGridAccessWindowExists when a
  // window is set and !force; ErrGridNoAccessWindow when the grid is missing or unreadable.
  static ErrorCode SetAccessWindowFromGrid(const std::string& root, const std::string& name,
                                           bool force);
  // In a farm (VTR_FARM_NAME set): takes over the window another server of the farm published
  // under `root` since this one last looked, when it differs from the one in force (the cache
  // is emptied and the strategy rerun, as for a setup). Outside a farm: nothing. Every request
  // calls it first.
  static void FollowFarmWindow(const std::string& root);
  // The name a grid is cached under: `name` resolved against the facade's root folder, its
  // links followed (RealPath) and normalised relative to the root's real path (RootRelativeName),
  // so that every spelling of one grid ("g", "./g", "sub/../g", its full path, a link inside the
  // root that leads to it) is one entry. Under a store root ("/vsis3/...") by text alone, no
  // link looked for. Layers are made for GridPath of this key. May throw.
  static std::string LayerKey(const std::string& name);
  // The path a layer for the client's `name` has (as GetLayer makes it); false, leaving
  // `*path` alone, for a name that can be no grid (a NUL byte, outside the root).
  static bool LayerPath(std::string name, std::string* path);
  // The layer cached for the grid `name` (trimmed) resolves to, or a new one (solid or hollow
  // by the strategy) for it, opened for kStored, cached for kCached. For kStored, a cached
  // layer is first checked against the stored grid and reads it again when another process
  // changed it; one whose grid cannot be read again (it is gone) leaves the cache, and its
  // failure is the answer. Empty with `*err` set
  // on failure; a name that cannot be resolved gives ErrGridMemAlloc; one the facade refuses as
  // a grid path (a NUL byte in it, outside the root, the root itself, a folder of grids)
  // ErrGridCannotFind (ErrGridCannotCreate for kReplaced), the cache left as it was.
  static std::shared_ptr<CVtrMemGrid> GetLayer(std::string name, int32_t* err, CLayerCells cells,
                                               CLayerCaching caching);
  // Removes the layer cached for the grid `name` resolves to (any spelling, not trimmed), if
  // any. Requests that replace or remove a stored grid call it before they change it.
  static void DropLayer(const std::string& name);
  // Removes `layer` from the cache if it is there (a layer that failed, whatever its name).
  static void ForgetLayer(const std::shared_ptr<CVtrMemGrid>& layer);
  // True when new layers are hollow (block-only mode).
  static bool IsHollowMode();
  // Empties the cache, fillers included.
  static void ClearCache();
  // Decides the mode and the cache limit for the current window; ErrNone or ErrGridMemAlloc.
  static ErrorCode RunStrategy();
  // Free physical memory in MiB (MemAvailable), through the seam below when it is set.
  static uint32_t AvailableRamMB();
  // Evicts at most one layer when the cache is full.
  static void MakeRoom();

  // Test seam: when set, AvailableRamMB returns its result instead of reading /proc/meminfo.
  static void SetAvailableRamSource(std::function<uint32_t()> source);
  // Introspection for tests and logs.
  static const std::map<std::string, std::shared_ptr<CVtrMemGrid>>& Entries();
  static uint32_t CacheMax();
  static int32_t StrategyMode();  // 0 none yet, 1 solid, 2 hollow
};

}  // namespace vantrel
