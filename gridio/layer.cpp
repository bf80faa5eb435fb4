#include "gridio/layer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cmath>

#include "gridio/grid_folder.h"
#include "gridio/grid_stats.h"
#include "gridio/kept_layers.h"
#include "gridio/window.h"

namespace corvane_gridio {

Layer::~Layer() {
  if (dataset != nullptr) GDALClose(dataset);
  if (tile_fd >= 0) ::close(tile_fd);
}

bool CloseDataset(GDALDatasetH dataset, bool written) {
  if (dataset == nullptr) return true;
  if (!written) {
    GDALClose(dataset);
    return true;
  }
  CPLErrorReset();
  GDALFlushCache(dataset);
  bool stored = CPLGetLastErrorType() != CE_Failure && CPLGetLastErrorType() != CE_Fatal;
  CPLErrorReset();
  GDALClose(dataset);
  stored = stored && CPLGetLastErrorType() != CE_Failure && CPLGetLastErrorType() != CE_Fatal;
  return stored;
}

namespace {

// The value an integer row cell holds after GDAL converted `v` to Int32 (rounded, clamped).
int AsRowInt(double v) {
  if (!(v == v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(INT_MIN)) return INT_MIN;
  if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(r);
}

// Fills the layer's description from its opened dataset; false for a layout rows cannot serve.
bool Describe(Layer* layer) {
  if (GDALGetRasterCount(layer->dataset) < 1) return false;
  layer->band = GDALGetRasterBand(layer->dataset, 1);
  layer->width = GDALGetRasterXSize(layer->dataset);
  layer->height = GDALGetRasterYSize(layer->dataset);
  GDALGetGeoTransform(layer->dataset, layer->geo);  // keeps the default on failure
  const double* g = layer->geo;
  if (g[2] != 0.0 || g[4] != 0.0 || !(g[1] > 0.0) || !(g[5] < 0.0)) return false;  // north-up
  const GDALDataType type = GDALGetRasterDataType(layer->band);
  if (GDALDataTypeIsComplex(type)) return false;
  layer->float_source = GDALDataTypeIsFloating(type) != 0;
  layer->cell_type = layer->float_source ? 2 : 1;
  int has = 0;
  const double nodata = GDALGetRasterNoDataValue(layer->band, &has);
  layer->has_nodata = has != 0 && !std::isnan(nodata);
  // An integer file's cells can only equal a whole nodata value.
  if (!layer->float_source && nodata != std::round(nodata)) layer->has_nodata = false;
  layer->nodata = nodata;
  if (layer->has_nodata) {
    layer->nodata_int = AsRowInt(nodata);
    layer->nodata_float = static_cast<float>(nodata);
  }
  return true;
}

int RoundBlock(int size) {
  if (size <= 0) return 256;
  if (size > 4096) return 4096;
  return (size + 15) / 16 * 16;  // GeoTIFF tiles are multiples of 16
}

}  // namespace

std::unique_ptr<Layer> OpenLayer(const std::string& folder, bool writable) {
  // A read-only layer kept from an earlier open serves while its file is unchanged; one opened
  // for writing makes the kept ones stale.
  if (!writable) {
    if (std::unique_ptr<Layer> kept = TakeKeptLayer(folder)) return kept;
  } else {
    DropKeptLayers(folder);
  }
  const GridKind kind = KindOf(folder);
  if (kind == GridKind::kNone) return nullptr;
  if (kind == GridKind::kArcInfo && writable) return nullptr;  // ArcInfo grids are read-only
  const std::string file = kind == GridKind::kGeoTiff ? JoinPath(folder, kTiffName) : folder;
  const char* const tiff[] = {"GTiff", nullptr};
  const char* const arc[] = {"AIG", nullptr};
  const unsigned flags = GDAL_OF_RASTER | (writable ? GDAL_OF_UPDATE : GDAL_OF_READONLY);
  auto layer = std::make_unique<Layer>();
  layer->folder = folder;
  if (kind == GridKind::kGeoTiff) layer->file = file;
  if (!writable) RecordIdentity(layer.get());
  GDALDatasetH ds = GDALOpenEx(file.c_str(), flags, kind == GridKind::kGeoTiff ? tiff : arc,
                               nullptr, nullptr);
  if (ds == nullptr) return nullptr;
  layer->dataset = ds;
  layer->writable = writable;
  if (!Describe(layer.get())) return nullptr;
  return layer;
}

std::unique_ptr<Layer> CreateLayer(const std::string& folder, int cell_type, double cell_size,
                                   const double* box, int block_x, int block_y) {
  Window shape;
  if (folder.empty() || !MakeWindow(box, cell_size, &shape)) return nullptr;
  if (KindOf(folder) != GridKind::kNone || !ParentExists(folder)) return nullptr;
  bool made_folder = false;
  if (PathIsFree(folder)) {
    if (::mkdir(folder.c_str(), 0777) != 0) return nullptr;
    made_folder = true;
  } else {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  }
  GDALDriverH driver = GDALGetDriverByName("GTiff");
  const std::string bx = "BLOCKXSIZE=" + std::to_string(RoundBlock(block_x));
  const std::string by = "BLOCKYSIZE=" + std::to_string(RoundBlock(block_y));
  const char* options[] = {"TILED=YES", bx.c_str(), by.c_str(), "COMPRESS=NONE",
                           "SPARSE_OK=TRUE", "BIGTIFF=IF_SAFER", nullptr};
  const bool is_int = cell_type == 1;
  const std::string file = JoinPath(folder, kTiffName);
  GDALDatasetH ds = driver == nullptr
                        ? nullptr
                        : GDALCreate(driver, file.c_str(), shape.cols, shape.rows, 1,
                                     is_int ? GDT_Int32 : GDT_Float32,
                                     const_cast<char**>(options));
  if (ds == nullptr) {
    if (made_folder) ::rmdir(folder.c_str());
    return nullptr;
  }
  double geo[6] = {shape.box[0], cell_size, 0.0, shape.box[3], 0.0, -cell_size};
  const bool made = GDALSetGeoTransform(ds, geo) == CE_None &&
                    GDALSetRasterNoDataValue(GDALGetRasterBand(ds, 1),
                                             is_int ? kMissingInt
                                                    : static_cast<double>(MissingFloat())) ==
                        CE_None;
  GDALClose(ds);
  // Closed once so that the empty grid is a complete file on disk at once (other handles and
  // GDAL tools can open it while this one writes), then opened again for writing.
  std::unique_ptr<Layer> layer = made ? OpenLayer(folder, true) : nullptr;
  if (!layer) {
    ::unlink(file.c_str());
    if (made_folder) ::rmdir(folder.c_str());
    return nullptr;
  }
  InvalidateStats(folder);
  return layer;
}

namespace {
// Made on first use and freed by CloseAllLayers (GridIOExit), not by a static destructor: a host
// may call GridIOExit from its own static destructors, after this library's statics are gone.
std::vector<std::unique_ptr<Layer>>* g_table = nullptr;
}  // namespace

std::vector<std::unique_ptr<Layer>>& LayerTable() {
  if (g_table == nullptr) g_table = new std::vector<std::unique_ptr<Layer>>();
  return *g_table;
}

int AddLayer(std::unique_ptr<Layer> layer) {
  auto& table = LayerTable();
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
  auto& table = LayerTable();
  if (handle < 0 || static_cast<std::size_t>(handle) >= table.size()) return nullptr;
  Layer* layer = table[handle].get();
  // A layer whose file could not be opened again after a flush serves nothing but close.
  return layer != nullptr && layer->dataset != nullptr ? layer : nullptr;
}

bool CloseLayer(int handle) {
  auto& table = LayerTable();
  if (handle < 0 || static_cast<std::size_t>(handle) >= table.size() || !table[handle]) {
    return false;
  }
  std::unique_ptr<Layer> layer = std::move(LayerTable()[handle]);
  const bool written = layer->written;
  const std::string folder = layer->folder;
  GDALDatasetH dataset = layer->dataset;  // closing writes what is still cached
  layer->dataset = nullptr;
  if (!written && !layer->writable && layer->identity_known) {
    // Kept open for the next read of the grid rather than closed.
    layer->dataset = dataset;
    layer->cached_row = -1;
    KeepOrClose(std::move(layer));
    return true;
  }
  const bool stored = CloseDataset(dataset, written) && !layer->write_failed;
  layer.reset();
  if (written) InvalidateStats(folder);
  return stored;
}

void CloseAllLayers() {
  DropAllKeptLayers();
  if (g_table == nullptr) return;
  for (std::size_t i = 0; i < g_table->size(); ++i) CloseLayer(static_cast<int>(i));
  delete g_table;
  g_table = nullptr;
}

void FlushLayersOf(const std::string& folder) {
  const std::string key = NormalFolder(folder);
  bool flushed = false;
  for (auto& layer : LayerTable()) {
    if (layer && layer->dataset != nullptr && layer->written &&
        NormalFolder(layer->folder) == key) {
      // Only closing a GeoTIFF writes the directory of tiles that were new; so close it and
      // open it again for this layer.
      if (!CloseDataset(layer->dataset, true)) layer->write_failed = true;
      layer->dataset = nullptr;
      layer->band = nullptr;
      std::unique_ptr<Layer> again = OpenLayer(layer->folder, true);
      if (again && again->width == layer->width && again->height == layer->height) {
        layer->dataset = again->dataset;
        layer->band = again->band;
        again->dataset = nullptr;
      }
      layer->cached_row = -1;
      flushed = true;
    }
  }
  // A write may fall in the same tick of the file clock as the kept figures.
  if (flushed) InvalidateStats(folder);
}

}  // namespace corvane_gridio
