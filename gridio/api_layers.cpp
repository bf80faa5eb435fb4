// Entry points on open layers: create, open, close and what a layer tells about itself.

#include <cstring>

#include "gridio/exported.h"
#include "gridio/grid_stats.h"
#include "gridio/layer.h"
#include "gridio/library_state.h"
#include "gridio/store_commit.h"
#include "gridio/store_grid.h"
#include "gridio/window.h"

using namespace corvane_gridio;

namespace {

// Makes, opens and closes layers, and answers questions about one by its handle. Calls that take a
// path choose between the store and the folder variant with IsStorePath, give the new layer its io
// type and hand its ownership to AddLayer; the number returned is what later calls look up with
// FindLayer. When no layer comes back, the answer is -1 and nothing is added. Opening,
// CellLayerReplace and the statistics first flush the layers already open on the same grid. The
// helpers rely on the entry point having run GRIDIO_ENTER.
int Create(const char* path, int io_type, int cell_type, double cell_size, const double* box,
           int block_x, int block_y) {
  if (path == nullptr) return -1;
  std::unique_ptr<Layer> layer =
      IsStorePath(path) ? CreateStoreLayer(path, cell_type, cell_size, box, block_x, block_y)
                        : CreateLayer(path, cell_type, cell_size, box, block_x, block_y);
  if (!layer) return -1;
  layer->set_io_type(io_type);
  return AddLayer(std::move(layer));
}

// Flushes all open layers of the folder, not just this handle's, so that cells written through
// another handle count in the figures. The figures are then taken by folder, or through the layer
// itself when it is on a store.
bool LayerStats(int handle, GridStats* out) {
  Layer* layer = FindLayer(handle);
  if (layer == nullptr) return false;
  FlushLayersOf(layer->folder());
  if (layer->store() != nullptr) return StoreLayerStats(layer, out);
  return GetGridStats(layer->folder(), out);
}

}  // namespace

extern "C" {

// Uses blocks of 256 x 256; a caller that needs another size goes through CellLayerCreateTiled.
int CellLayerCreate(const char* path, int /*rdwr*/, int io_type, int cell_type,
                    double cell_size, const double* box) {
  GRIDIO_ENTER();
  return Create(path, io_type, cell_type, cell_size, box, 256, 256);
}

int CellLayerCreateTiled(const char* path, int /*rdwr*/, int io_type, int cell_type,
                         double cell_size, const double* box, int block_x, int block_y) {
  GRIDIO_ENTER();
  return Create(path, io_type, cell_type, cell_size, box, block_x, block_y);
}

int CellLayerReplace(const char* path, int /*rdwr*/, int io_type, int cell_type,
                     double cell_size, const double* box) {
  GRIDIO_ENTER();
  if (path == nullptr || path[0] == '\0') return -1;
  // What open layers of the old grid have written goes out before its replacement is begun.
  FlushLayersOf(path);
  std::unique_ptr<Layer> layer = IsStorePath(path)
                                     ? ReplaceStoreLayer(path, cell_type, cell_size, box)
                                     : ReplaceLayer(path, cell_type, cell_size, box);
  if (!layer) return -1;
  layer->set_io_type(io_type);
  return AddLayer(std::move(layer));
}

// Differs from CellLayerReplace in that it does not call FlushLayersOf first, and in the function
// that makes a folder's replacement.
int CellLayerReplaceUnnamed(const char* path, int /*rdwr*/, int io_type, int cell_type,
                            double cell_size, const double* box) {
  GRIDIO_ENTER();
  if (path == nullptr || path[0] == '\0') return -1;
  // On a store nothing of a replacement is seen before its commit, and nothing waits for it.
  std::unique_ptr<Layer> layer = IsStorePath(path)
                                     ? ReplaceStoreLayer(path, cell_type, cell_size, box)
                                     : ReplaceLayerUnnamed(path, cell_type, cell_size, box);
  if (!layer) return -1;
  layer->set_io_type(io_type);
  return AddLayer(std::move(layer));
}

// Has three answers, so compare with 1: the -1 for an unknown handle would also pass as true.
int CellLyrWindowIsGrid(int handle) {
  GRIDIO_ENTER();
  Layer* layer = FindLayer(handle);
  if (layer == nullptr) return -1;
  return WindowIsGrid(*layer, CurrentWindow()) ? 1 : 0;
}

int CellLyrDiscard(int handle) {
  GRIDIO_ENTER();
  Layer* layer = FindLayer(handle);
  // For a number that gives no layer, the result of CloseLayer decides between 1 and -1. A layer
  // that is found is dropped below, and the answer is 1 whatever CloseLayer returns.
  if (layer == nullptr) return CloseLayer(handle) ? 1 : -1;
  CloseLayer(handle, CloseMode::kDrop);  // what it wrote is not stored
  return 1;
}

// `rdwr` is 1 to read and 2 to write; another value is refused before anything is flushed. The two
// outputs may be null and are set only when the layer opened.
int CellLayerOpen(const char* path, int rdwr, int io_type, int* cell_type, double* cell_size) {
  GRIDIO_ENTER();
  if (path == nullptr || (rdwr != 1 && rdwr != 2)) return -1;
  FlushLayersOf(path);  // a new handle sees what other open handles have written
  std::unique_ptr<Layer> layer =
      IsStorePath(path)
          ? OpenStoreLayer(path, rdwr == 2)
          : OpenLayer(path, rdwr == 2 ? Layer::Access::kWrite : Layer::Access::kRead);
  if (!layer) return -1;
  layer->set_io_type(io_type);
  // The shape has to be read before the move into AddLayer, which leaves `layer` null.
  if (cell_type != nullptr) *cell_type = layer->shape().cell_type();
  if (cell_size != nullptr) *cell_size = layer->shape().cell_size();
  return AddLayer(std::move(layer));
}

// Closes in CloseLayer's default mode, where CellLyrDiscard asks for kDrop.
int CellLyrClose(int handle) {
  GRIDIO_ENTER();
  return CloseLayer(handle) ? 1 : -1;
}

// Leaves GRIDIO_ENTER to CellLyrClose, so that it runs once per call; CellLyrSta does the same
// with StaGetDbl.
int CellLyrCloseNoVat(int handle) { return CellLyrClose(handle); }

int CellLyrGetIO(int handle) {
  GRIDIO_ENTER();
  Layer* layer = FindLayer(handle);
  return layer == nullptr ? -1 : layer->io_type();
}

int CellLyrSetIO(int handle, int io_type) {
  GRIDIO_ENTER();
  Layer* layer = FindLayer(handle);
  if (layer == nullptr) return -1;
  layer->set_io_type(io_type);
  return 1;
}

int CellLyrName(int handle, char* name, int capacity) {
  GRIDIO_ENTER();
  Layer* layer = FindLayer(handle);
  if (layer == nullptr || name == nullptr || capacity < 1) return -1;
  // Keeps one byte for the terminator and cuts a longer name without an error: with capacity 5,
  // "/data/dem" comes back as "/dat" and the call still returns 1.
  const std::size_t n = std::min(layer->folder().size(), static_cast<std::size_t>(capacity - 1));
  std::memcpy(name, layer->folder().data(), n);
  name[n] = '\0';
  return 1;
}

int CellLyrItem(int handle, char* item, int capacity) {
  GRIDIO_ENTER();
  static const char kItem[] = "VALUE";  // a layer's cells are its one item
  if (FindLayer(handle) == nullptr || item == nullptr || capacity < 1) return -1;
  // sizeof counts the terminator, so 6 - 1 leaves the five letters; a capacity of 4 gives "VAL".
  const std::size_t n = std::min(sizeof kItem - 1, static_cast<std::size_t>(capacity - 1));
  std::memcpy(item, kItem, n);
  item[n] = '\0';
  return 1;
}

int CellLyrEvalType(int handle) {
  GRIDIO_ENTER();
  Layer* layer = FindLayer(handle);
  return layer == nullptr ? -1 : layer->shape().cell_type();
}

int CellLyrBlockSize(int handle, int* block_x, int* block_y) {
  GRIDIO_ENTER();
  Layer* layer = FindLayer(handle);
  if (layer == nullptr) return -1;
  // GDAL fills locals first, which lets the caller pass null for either size.
  int bx = 0, by = 0;
  GDALGetBlockSize(layer->band(), &bx, &by);
  if (block_x != nullptr) *block_x = bx;
  if (block_y != nullptr) *block_y = by;
  return 1;
}

int CellLyrSta(int handle, double* stats) { return StaGetDbl(handle, stats); }

// `stats` needs room for four doubles, in the order minimum, maximum, mean, standard deviation. On
// failure it is left untouched, and a null pointer is refused before any layer is flushed.
int StaGetDbl(int handle, double* stats) {
  GRIDIO_ENTER();
  GridStats s;
  if (stats == nullptr || !LayerStats(handle, &s)) return -1;
  stats[0] = s.min;
  stats[1] = s.max;
  stats[2] = s.mean;
  stats[3] = s.std_dev;
  return 1;
}

// Either pointer may be null, but the full statistics are still obtained, with the same flush as
// in StaGetDbl.
int StaGetMinmaxDbl(int handle, double* min, double* max) {
  GRIDIO_ENTER();
  GridStats s;
  if (!LayerStats(handle, &s)) return -1;
  if (min != nullptr) *min = s.min;
  if (max != nullptr) *max = s.max;
  return 1;
}

}  // extern "C"
