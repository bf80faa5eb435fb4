// The table of open layers behind the handles, closing them, and what the other open layers of
// a grid must do when one of them or another call changes it.

#include <algorithm>
#include <utility>
#include <vector>

#include "gridio/grid_folder.h"
#include "gridio/grid_stats.h"
#include "gridio/kept_layers.h"
#include "gridio/layer.h"
#include "gridio/retired_files.h"

namespace corvane_gridio {
namespace {

using Table = std::vector<std::unique_ptr<Layer>>;

// Made on first use and freed by CloseAllLayers (GridIOExit), not by a static destructor: a host
// may call GridIOExit from its own static destructors, after this library's statics are gone.
Table* g_table = nullptr;

Table& LayerTable() {
  if (g_table == nullptr) g_table = new Table();
  return *g_table;
}

// The open layers of `folder` (in any spelling of its name) that `wanted` picks, each given
// to `act`.
template <typename Wanted, typename Act>
void ForLayersOf(const std::string& folder, Wanted wanted, Act act) {
  Table& table = LayerTable();
  const auto picked = [&wanted](const std::unique_ptr<Layer>& layer) {
    return layer && wanted(*layer);
  };
  if (std::none_of(table.begin(), table.end(), picked)) return;
  const std::string key = NormalFolder(folder);
  for (auto& layer : table) {
    if (picked(layer) && NormalFolder(layer->folder()) == key) act(*layer);
  }
}

}  // namespace

int AddLayer(std::unique_ptr<Layer> layer) {
  Table& table = LayerTable();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!table[i]) {
      table[i] = std::move(layer);
      return static_cast<int>(i);
    }
  }
  table.push_back(std::move(layer));
  return static_cast<int>(table.size() - 1);
}

Layer* FindLayer(int handle) {
  Table& table = LayerTable();
  if (handle < 0 || static_cast<std::size_t>(handle) >= table.size()) return nullptr;
  Layer* layer = table[handle].get();
  return layer != nullptr && layer->serves() ? layer : nullptr;
}

bool CloseLayer(int handle, CloseMode mode) {
  Table& table = LayerTable();
  if (handle < 0 || static_cast<std::size_t>(handle) >= table.size() || !table[handle]) {
    return false;
  }
  std::unique_ptr<Layer> layer = std::move(table[handle]);
  const bool written = layer->written();
  const std::string folder = layer->folder();
  bool stored = layer->StoreWrites(mode);
  if (layer->Keepable()) {
    // Kept open for the next read of the grid rather than closed.
    layer->row_cache().Forget();
    KeepOrClose(std::move(layer));
    return true;
  }
  stored = layer->CloseDataset() && stored;  // closing writes what GDAL still caches
  layer.reset();
  if (written) {
    InvalidateStats(folder);
    RefreshReadersOf(folder);  // the commit may have moved tiles they point to
  }
  return stored;
}

void CloseAllLayers() {
  DropAllKeptLayers();
  if (g_table != nullptr) {
    for (std::size_t i = 0; i < g_table->size(); ++i) CloseLayer(static_cast<int>(i));
    delete g_table;
    g_table = nullptr;
  }
  // Last: a replacement that the closes above put in place keeps its replaced file aside too.
  ReleaseRetired();
}

void RefreshReadersOf(const std::string& folder) {
  ForLayersOf(
      folder,
      // A store grid's reader reads an immutable version: nothing moves under it.
      [](const Layer& layer) {
        return !layer.writable() && !layer.file().empty() && layer.serves() &&
               layer.store() == nullptr;
      },
      [](Layer& layer) { layer.Reparse(); });
}

void FlushLayersOf(const std::string& folder) {
  bool flushed = false;
  ForLayersOf(
      folder, [](const Layer& layer) { return layer.serves() && layer.written(); },
      [&flushed](Layer& layer) { flushed = layer.Flush() || flushed; });
  // A write may fall in the same tick of the file clock as the kept figures.
  if (flushed) {
    InvalidateStats(folder);
    RefreshReadersOf(folder);
  }
}

void MoveLayersOf(const std::string& from, const std::string& to) {
  ForLayersOf(
      from, [](const Layer&) { return true; }, [&to](Layer& layer) { layer.MovedTo(to); });
}

}  // namespace corvane_gridio
