#pragma once
// Layers of grids on an object store (store_grid.h), and the commit that ends a writer.
//
// A reader resolves the grid's head once and reads the version it names from its local copy
// in the cache. Writers commit at close: they upload every new object first, then create the
// next version, on the condition that no object has its key yet (store_version.h). That create
// is the only commit: a writer that stops before it leaves objects nothing names (store_gc.h
// collects them) and the grid as it was.
//   - A block writer (a grid opened for writing, or made by create) is based on the version it
//     opened. It reads the nearest cached version that one grew from, with the newer packs'
//     tiles held in memory, and holds the tiles it changes in memory too (TileEditor::OpenHeld),
//     so nothing copies the grid. At close it uploads a pack of the tiles it changed and
//     commits; past VTR_STORE_PACK_LIMIT packs (1024 when unset), once the packs hold as many
//     tiles as the grid, or when it changed half the tiles or more, the whole grid goes up as a
//     new base instead, which drops the packs (compaction). When another writer committed
//     first, it reads the new head, writes its recorded rectangles again over that version and
//     tries again, 8 times at most: both writers' cells land, as under a folder lock.
//   - A whole-grid writer (replace, replace unnamed) uploads its new file as the base of a
//     version with no packs and commits against the version it saw at open: of two racing
//     whole-grid writers one wins whole, and the other's close fails, leaving the winner's.
//   - Create makes the new grid (every cell missing) at once as the next version, so that of two
//     creates one makes it and the other fails; its writes then commit as a block writer's.

#include <memory>
#include <string>
#include <vector>

#include "gridio/grid_stats.h"
#include "gridio/layer.h"
#include "gridio/store_grid.h"
#include "gridio/store_version.h"

namespace corvane_gridio {

struct StoreSession {
  enum class Kind { kRead, kBlock, kWhole };
  Kind kind = Kind::kRead;
  StoreGrid grid;
  StoreHead head;  // the version the layer is based on (a whole writer: the one it replaces)
  std::vector<std::string> folders;  // private folders the layer made, removed with it

  StoreSession() = default;
  StoreSession(const StoreSession&) = delete;
  StoreSession& operator=(const StoreSession&) = delete;
  ~StoreSession();
};

// The layers of a store grid, as OpenLayer, CreateLayer and ReplaceLayer (layer.h) make them for
// local grids; null when the grid cannot be opened, exists already (create), or lies below
// another grid (create, replace of a new grid).
std::unique_ptr<Layer> OpenStoreLayer(const std::string& path, bool writable);
std::unique_ptr<Layer> CreateStoreLayer(const std::string& path, int cell_type, double cell_size,
                                        const double* box, int block_x, int block_y);
std::unique_ptr<Layer> ReplaceStoreLayer(const std::string& path, int cell_type,
                                         double cell_size, const double* box);

// Commits what a store layer's local copy holds (called by CloseLayer after the local commit);
// true for a reader and a writer with nothing written. False when the commit failed or lost.
bool CommitStoreLayer(Layer* layer);

// Statistics of the version a store layer reads (a writer: the version it is based on, without
// the writes it has not committed yet).
bool StoreLayerStats(Layer* layer, GridStats* out);

// Entry points on whole store grids; each answers as its local counterpart does.
int StoreGridExists(const std::string& path);
int StoreDescribe(const std::string& path, double* cell_size, int* rows, int* cols, double* box,
                  double* stats, int* cell_type);
int StoreBoundary(const std::string& path, double* box);
int StoreDelete(const std::string& path);
int StoreCopy(const std::string& from, const std::string& to);
// identity[5] = {kStoreDevice, hash of the version's id, hash of its parent's id, 0, 0}.
int StoreIdentity(const std::string& path, long long* identity);
// stamp[4] = {kStoreDevice, hash of the version's id, 0, 0}.
int StoreStamp(const std::string& path, long long* stamp);

// The statistics of the version `pointer` names: from its statistics object when there is one,
// else computed from its cached copy and stored as that object.
bool StoreVersionStats(const StoreGrid& grid, const StorePointer& pointer, GridStats* out);

}  // namespace corvane_gridio
