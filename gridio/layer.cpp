#include "gridio/layer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <climits>
#include <cmath>

#include "gridio/grid_folder.h"
#include "gridio/grid_identity.h"
#include "gridio/grid_stats.h"
#include "gridio/kept_layers.h"
#include "gridio/journal.h"
#include "gridio/own_files.h"
#include "gridio/retired_files.h"
#include "gridio/store_commit.h"
#include "gridio/window.h"

namespace corvane_gridio {
namespace {

// The tile side of a whole-grid replacement's new file, named or unnamed.
constexpr int kReplaceTileSide = 256;

}  // namespace

Layer::~Layer() {
  if (dataset != nullptr) GDALClose(dataset);
  if (tile_fd >= 0) ::close(tile_fd);
  editor.reset();
  if (replacement.phase() == Replacement::Phase::kNamed) {
    ::unlink(file.c_str());
    if (replacement.made_folder()) ::rmdir(folder.c_str());
  }
}

Replacement::~Replacement() {
  // An unnamed file goes with its last descriptor.
  if (m_UnnamedFd >= 0) ::close(m_UnnamedFd);
}

void Replacement::StartNamed(std::string target, bool made_folder) {
  m_Phase = Phase::kNamed;
  m_Target = std::move(target);
  m_MadeFolder = made_folder;
}

void Replacement::StartUnnamed(int fd, std::string target) {
  m_Phase = Phase::kUnnamed;
  m_Target = std::move(target);
  m_MadeFolder = false;
  m_UnnamedFd = fd;
}

void Replacement::Named() {
  if (m_Phase == Phase::kUnnamed) m_Phase = Phase::kNamed;
}

void Replacement::Finish() {
  m_Phase = Phase::kNone;
  m_Target.clear();
  m_MadeFolder = false;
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

namespace {

// The file's nodata as the 4 raw bytes a sparse tile reads as.
std::uint32_t FillBits(const Layer& layer) {
  if (!layer.has_nodata) return 0;
  std::uint32_t bits = 0;
  if (layer.cell_type == 1) {
    std::memcpy(&bits, &layer.nodata_int, 4);
  } else {
    std::memcpy(&bits, &layer.nodata_float, 4);
  }
  return bits;
}

// `alone`: GDAL is told the file has no companion files, so it does not list the folder to
// look for them (a layer that writes through the tile editor uses no overview or mask).
GDALDatasetH OpenDataset(const std::string& file, bool update, bool tiff, bool alone = false) {
  const char* const tiff_driver[] = {"GTiff", nullptr};
  const char* const arc_driver[] = {"AIG", nullptr};
  const char* const no_siblings[] = {nullptr};
  const unsigned flags = GDAL_OF_RASTER | (update ? GDAL_OF_UPDATE : GDAL_OF_READONLY);
  return GDALOpenEx(file.c_str(), flags, tiff ? tiff_driver : arc_driver, nullptr,
                    alone ? no_siblings : nullptr);
}

// Opens the GeoTIFF `file` of grid `folder`. A writable layer holds the folder's lock (but
// for an unnamed new file, `unlocked`) and, when the file is the library's own kind, writes
// through a tile editor (`published`: the file is the grid's own, else a new one no reader
// sees yet); other files are updated by GDAL.
std::unique_ptr<Layer> OpenTiff(const std::string& folder, const std::string& file,
                                bool writable, bool published, bool unlocked = false) {
  auto layer = std::make_unique<Layer>();
  if (writable && !unlocked) {
    layer->lock = std::make_unique<FolderLock>(folder);
    if (!layer->lock->held()) return nullptr;
    if (published) {
      RecoverLocked(folder);
      // A new GeoTIFF nobody is writing is left from a writer that did not finish, and a
      // replaced file's hidden name from one that stopped before releasing it.
      if (layer->lock->first()) {
        ClearOwnName(JoinPath(folder, kNewTiffName));
        ClearOwnName(JoinPath(folder, kRetiredTiffName));
      }
    }
    // This process's readers of the grid parse its directory again: a journal applied, or
    // another process's commit while the lock was converted, may have moved tiles.
    RefreshReadersOf(folder);
  } else if (published) {
    // Held from before the file's identity is read until the layer closes: no writer commits
    // while the layer reads from the directory it parses now. (A folder that cannot be opened
    // cannot be locked by a writer either.)
    layer->lock = std::make_unique<FolderLock>(folder, LockMode::kShared);
    // Held by another process beyond the bound: nothing is read that a writer may be moving.
    if (layer->lock->timed_out()) return nullptr;
    if (layer->lock->held() && HasJournal(folder)) {
      // Left by a writer that stopped: no live writer holds the folder while it is shared.
      const FolderLock recovery(folder);
      if (recovery.held()) RecoverLocked(folder);
      RefreshReadersOf(folder);
    }
  }
  layer->folder = folder;
  layer->file = file;
  layer->writable = writable;
  // Read before the dataset opens, so that a change made while it opens shows later.
  if (!writable) RecordIdentity(layer.get());
  layer->dataset = OpenDataset(file, false, true, writable);
  if (layer->dataset == nullptr) return nullptr;
  if (!Describe(layer.get())) return nullptr;
  if (writable) {
    layer->editor =
        TileEditor::Open(folder, file, layer->cell_type, FillBits(*layer), published);
    if (!layer->editor) {
      if (!published) return nullptr;
      GDALClose(layer->dataset);
      layer->dataset = OpenDataset(file, true, true);
      if (layer->dataset == nullptr || !Describe(layer.get())) return nullptr;
    }
  }
  return layer;
}

// Makes an empty GeoTIFF at `file` of the window `shape`; false when it cannot be made.
bool MakeTiff(const std::string& file, int cell_type, const Window& shape, int block_x,
              int block_y) {
  GDALDriverH driver = GDALGetDriverByName("GTiff");
  if (driver == nullptr) return false;
  const std::string bx = "BLOCKXSIZE=" + std::to_string(RoundBlock(block_x));
  const std::string by = "BLOCKYSIZE=" + std::to_string(RoundBlock(block_y));
  const char* options[] = {"TILED=YES", bx.c_str(), by.c_str(), "COMPRESS=NONE",
                           "SPARSE_OK=TRUE", "BIGTIFF=IF_SAFER", nullptr};
  const bool is_int = cell_type == 1;
  GDALDatasetH ds = GDALCreate(driver, file.c_str(), shape.cols, shape.rows, 1,
                               is_int ? GDT_Int32 : GDT_Float32, const_cast<char**>(options));
  if (ds == nullptr) return false;
  double geo[6] = {shape.box[0], shape.cell_size, 0.0, shape.box[3], 0.0, -shape.cell_size};
  const bool made = GDALSetGeoTransform(ds, geo) == CE_None &&
                    GDALSetRasterNoDataValue(GDALGetRasterBand(ds, 1),
                                             is_int ? kMissingInt
                                                    : static_cast<double>(MissingFloat())) ==
                        CE_None;
  return CloseDataset(ds, true) && made;
}

bool SyncPath(const std::string& file) {
  if (!SyncWrites()) return true;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// Readies `folder` for a new grid file: true with `*made` set when it had to be made.
bool PrepareFolder(const std::string& folder, bool* made) {
  *made = false;
  if (folder.empty() || !ParentExists(folder)) return false;
  if (PathIsFree(folder)) {
    if (::mkdir(folder.c_str(), 0777) == 0) {
      *made = true;
      return true;
    }
    if (errno != EEXIST) return false;  // else made by another process meanwhile
  }
  struct stat st;
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives an unnamed new file the temporary name, under the folder's lock, which the layer
// holds from now on: from here it is published as a named one is.
bool NameUnnamed(Layer* layer) {
  DropKeptLayers(layer->folder);  // their files are about to be replaced
  auto lock = std::make_unique<FolderLock>(layer->folder);
  if (!lock->held()) return false;
  // A change left half done completes first: if this replacement fails, the grid holds the
  // cells of that change. This process's readers of the grid parse its directory again (that
  // change, or another process's commit while the lock was converted, may have moved tiles).
  RecoverLocked(layer->folder);
  RefreshReadersOf(layer->folder);
  const std::string temp = JoinPath(layer->folder, kNewTiffName);
  if (!ClearOwnName(temp)) return false;
  if (::linkat(AT_FDCWD, layer->file.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return false;
  }
  layer->file = temp;
  layer->replacement.Named();
  layer->lock = std::move(lock);
  return true;
}

// Gives a replacing layer's new file its grid name: the old grid is replaced in one step.
bool Publish(Layer* layer) {
  if (layer->replacement.phase() == Replacement::Phase::kUnnamed && !NameUnnamed(layer)) {
    return false;
  }
  // Its mtime passes the replaced file's, so that the identity moves forward (grid_identity.h).
  layer->editor->Stamp(MtimeOf(layer->replacement.target()));
  if (!SyncFile(layer->editor->fd())) return false;
  // The old file keeps a hidden name, so that the rename does not free its pages while the
  // caller waits; they go when that name is released.
  const std::string& target = layer->replacement.target();
  const bool retired = RetireBeforeReplace(layer->folder, target);
  if (std::rename(layer->file.c_str(), target.c_str()) != 0) {
    if (retired) UnretireAfterFailure(layer->folder);
    return false;
  }
  SyncFolder(layer->folder);
  if (retired) NoteRetired(layer->folder);
  layer->file = target;
  layer->replacement.Finish();
  layer->editor->Publish();
  return true;
}

// Removes what a replacing layer made that never took the grid's name.
void DropUnpublished(Layer* layer) {
  Replacement& r = layer->replacement;
  if (!r.pending()) return;
  // Nothing was named of an unnamed one: the file goes with its descriptor.
  if (r.phase() == Replacement::Phase::kNamed) {
    ::unlink(layer->file.c_str());
    if (r.made_folder()) ::rmdir(layer->folder.c_str());
  }
  r.Finish();
}

}  // namespace

std::unique_ptr<Layer> OpenLayer(const std::string& folder, bool writable) {
  // A read-only layer kept from an earlier open serves while its file is unchanged; one opened
  // for writing makes the kept ones stale.
  if (!writable) {
    bool timed_out = false;
    if (std::unique_ptr<Layer> kept = TakeKeptLayer(folder, &timed_out)) return kept;
    if (timed_out) return nullptr;  // held by another process: not waited for twice
  } else {
    DropKeptLayers(folder);
  }
  const GridKind kind = KindOf(folder);
  if (kind == GridKind::kNone) return nullptr;
  if (kind == GridKind::kGeoTiff) {
    return OpenTiff(folder, JoinPath(folder, kTiffName), writable, true);
  }
  if (writable) return nullptr;  // ArcInfo grids are read-only
  GDALDatasetH ds = OpenDataset(folder, false, false);
  if (ds == nullptr) return nullptr;
  auto layer = std::make_unique<Layer>();
  layer->dataset = ds;
  layer->folder = folder;
  if (!Describe(layer.get())) return nullptr;
  return layer;
}

namespace {

// One attempt of CreateLayer in the folder as it is now. `*again` is set when the folder was
// removed (by another process making room for a grid of its own) between its making and the
// lock: the caller tries once more with the folder that has the name then.
std::unique_ptr<Layer> CreateOnce(const std::string& folder, int cell_type, const Window& shape,
                                  int block_x, int block_y, bool* again) {
  bool made_folder = false;
  if (!PrepareFolder(folder, &made_folder)) return nullptr;
  const FolderLock lock(folder);
  // Not held: removed before it could be locked (once more), or held beyond the bound.
  if (!lock.held() || !lock.Names(folder)) {
    *again = !lock.timed_out();
    return nullptr;
  }
  // The files are made in the locked folder itself, reached through its descriptor: should
  // the folder be removed meanwhile, they cannot be made (nothing is made in a removed folder)
  // rather than land in a folder made since under its name, which is not this one's to write.
  const std::string locked = "/proc/self/fd/" + std::to_string(lock.fd());
  const std::string temp = JoinPath(locked, kNewTiffName);
  const std::string file = JoinPath(locked, kTiffName);
  ClearOwnName(temp);
  // Made complete under a temporary name, then renamed: the empty grid appears whole (other
  // handles and GDAL tools can open it at once), then it is opened again for writing.
  const bool made = KindOf(locked) == GridKind::kNone &&
                    MakeTiff(temp, cell_type, shape, block_x, block_y) && SyncPath(temp) &&
                    std::rename(temp.c_str(), file.c_str()) == 0;
  const bool named = lock.Names(folder);
  std::unique_ptr<Layer> layer =
      made && named ? OpenTiff(folder, JoinPath(folder, kTiffName), true, true) : nullptr;
  if (!layer || !lock.Names(folder)) {
    layer.reset();
    ::unlink(made ? file.c_str() : temp.c_str());
    *again = !lock.Names(folder);
    if (made_folder && !*again) ::rmdir(folder.c_str());
    return nullptr;
  }
  SyncFolder(folder);
  InvalidateStats(folder);
  return layer;
}

}  // namespace

std::unique_ptr<Layer> CreateLayer(const std::string& folder, int cell_type, double cell_size,
                                   const double* box, int block_x, int block_y) {
  Window shape;
  if (folder.empty() || !MakeWindow(box, cell_size, &shape)) return nullptr;
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (KindOf(folder) != GridKind::kNone || BelowGrid(folder)) return nullptr;
    bool again = false;
    std::unique_ptr<Layer> layer = CreateOnce(folder, cell_type, shape, block_x, block_y, &again);
    if (layer || !again) return layer;
  }
  return nullptr;
}

std::unique_ptr<Layer> ReplaceLayer(const std::string& folder, int cell_type, double cell_size,
                                    const double* box) {
  Window shape;
  if (!MakeWindow(box, cell_size, &shape)) return nullptr;
  // A new grid is never made below another (a grid already there is replaced as any other).
  if (KindOf(folder) == GridKind::kNone && BelowGrid(folder)) return nullptr;
  bool made_folder = false;
  if (!PrepareFolder(folder, &made_folder)) return nullptr;
  const std::string temp = JoinPath(folder, kNewTiffName);
  DropKeptLayers(folder);  // their files are about to be replaced
  // Files replaced before and not released by the host yet go now, before this one starts, so
  // that a host that never tidies keeps at most one replaced file aside.
  ReleaseRetired();
  std::unique_ptr<Layer> layer;
  bool held = false;
  {
    const FolderLock lock(folder);
    held = lock.held();
    if (held) {
      // A change left half done completes first: if this replacement fails, the grid holds
      // the cells of that change.
      RecoverLocked(folder);
      if (ClearOwnName(temp) &&
          MakeTiff(temp, cell_type, shape, kReplaceTileSide, kReplaceTileSide)) {
        layer = OpenTiff(folder, temp, true, false);
      }
    }
  }
  if (!layer) {
    if (held) ::unlink(temp.c_str());
    if (made_folder) ::rmdir(folder.c_str());
    return nullptr;
  }
  layer->replacement.StartNamed(JoinPath(folder, kTiffName), made_folder);
  return layer;
}

std::unique_ptr<Layer> ReplaceLayerUnnamed(const std::string& folder, int cell_type,
                                           double cell_size, const double* box) {
  Window shape;
  if (!MakeWindow(box, cell_size, &shape) || folder.empty()) return nullptr;
  if (KindOf(folder) == GridKind::kNone && BelowGrid(folder)) return nullptr;
  // Files replaced before and not released by the host yet go now (see ReplaceLayer).
  ReleaseRetired();
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  // GDAL and the tile editor reach the file through its /proc path.
  const std::string file = "/proc/self/fd/" + std::to_string(fd);
  std::unique_ptr<Layer> layer;
  if (MakeTiff(file, cell_type, shape, kReplaceTileSide, kReplaceTileSide)) {
    layer = OpenTiff(folder, file, true, false, true);
  }
  if (!layer) {
    ::close(fd);
    return nullptr;
  }
  layer->replacement.StartUnnamed(fd, JoinPath(folder, kTiffName));
  return layer;
}

bool WindowIsGrid(const Layer& layer, const Window& w) {
  if (!layer.editor || layer.replacement.pending() || !w.IsSet() || !layer.has_nodata) return false;
  const bool missing_nodata = layer.cell_type == 1
                                  ? layer.nodata == static_cast<double>(kMissingInt)
                                  : layer.nodata_float == MissingFloat();
  return missing_nodata && w.rows == layer.height && w.cols == layer.width &&
         w.cell_size == layer.geo[1] && w.cell_size == -layer.geo[5] &&
         w.box[0] == layer.geo[0] && w.box[3] == layer.geo[3];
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
  bool stored = !layer->write_failed;
  if (layer->editor) {
    // A failed write stores nothing: the grid keeps the cells it had.
    stored = stored && layer->editor->Commit();
    if (layer->replacement.pending()) {
      stored = stored && Publish(layer.get());
      DropUnpublished(layer.get());
    }
  }
  // A store grid's writer commits what its local copy now holds to the store.
  if (layer->store) stored = stored && CommitStoreLayer(layer.get());
  GDALDatasetH dataset = layer->dataset;  // closing writes what GDAL still caches
  layer->dataset = nullptr;
  if (!written && !layer->writable && layer->identity_known) {
    // Kept open for the next read of the grid rather than closed.
    layer->dataset = dataset;
    layer->cached_row = -1;
    KeepOrClose(std::move(layer));
    return true;
  }
  stored = CloseDataset(dataset, written && !layer->editor) && stored;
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
  auto& table = LayerTable();
  // A store grid's reader reads an immutable version: nothing moves under it.
  const auto reader = [](const std::unique_ptr<Layer>& layer) {
    return layer && !layer->writable && !layer->file.empty() && layer->dataset != nullptr &&
           !layer->store;
  };
  if (std::none_of(table.begin(), table.end(), reader)) return;
  const std::string key = NormalFolder(folder);
  for (auto& layer : table) {
    if (!reader(layer) || NormalFolder(layer->folder) != key) continue;
    GDALClose(layer->dataset);
    layer->dataset = nullptr;
    layer->band = nullptr;
    if (layer->tile_fd >= 0) ::close(layer->tile_fd);
    layer->tile_fd = -1;
    layer->tile_raw = -1;
    layer->tile_spans.clear();
    layer->mapped = false;
    layer->cached_row = -1;
    RecordIdentity(layer.get());
    layer->dataset = OpenDataset(layer->file, false, true);
    // A file that no longer opens leaves a layer that serves nothing but close.
    if (layer->dataset != nullptr && !Describe(layer.get())) {
      GDALClose(layer->dataset);
      layer->dataset = nullptr;
    }
  }
}

void FlushLayersOf(const std::string& folder) {
  auto& table = LayerTable();
  const auto written = [](const std::unique_ptr<Layer>& layer) {
    return layer && layer->dataset != nullptr && layer->written;
  };
  if (std::none_of(table.begin(), table.end(), written)) return;
  const std::string key = NormalFolder(folder);
  bool flushed = false;
  for (auto& layer : table) {
    if (!layer || layer->dataset == nullptr || !layer->written ||
        NormalFolder(layer->folder) != key) {
      continue;
    }
    if (layer->editor) {
      // A new grid not yet in place has nothing readers could see; the others commit.
      if (!layer->replacement.pending() && !layer->write_failed && !layer->editor->Commit()) {
        layer->write_failed = true;
      }
      flushed = flushed || !layer->replacement.pending();
      continue;
    }
    // Only closing a GeoTIFF that GDAL updates writes the directory of tiles that were new;
    // so close it and open it again for this layer.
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
  // A write may fall in the same tick of the file clock as the kept figures.
  if (flushed) {
    InvalidateStats(folder);
    RefreshReadersOf(folder);
  }
}

}  // namespace corvane_gridio
