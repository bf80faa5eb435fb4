// Opening layers: a grid as it is, a new grid, and a new grid that replaces one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "gridio/grid_folder.h"
#include "gridio/grid_stats.h"
#include "gridio/journal.h"
#include "gridio/kept_layers.h"
#include "gridio/layer.h"
#include "gridio/own_files.h"
#include "gridio/retired_files.h"
#include "gridio/window.h"

namespace corvane_gridio {
namespace {

// The tile side of a whole-grid replacement's new file, named or unnamed.
constexpr int kReplaceTileSide = 256;

int RoundBlock(int size) {
  if (size <= 0) return 256;
  if (size > 4096) return 4096;
  return (size + 15) / 16 * 16;  // GeoTIFF tiles are multiples of 16
}

// What a GeoTIFF layer is opened as.
enum class TiffRole {
  kReader,              // read-only, of the grid's own file
  kWriter,              // writes the grid's own file
  kReplacement,         // writes a new file no reader sees yet, under the folder's lock
  kUnnamedReplacement,  // ... an unnamed one, without the lock
};

// Opens the GeoTIFF `file` of grid `folder` as `role` says. A writer holds the folder's lock
// (but for an unnamed new file) and, when the file is the library's own kind, writes through
// a tile editor; other files are updated by GDAL. A reader holds it shared.
std::unique_ptr<Layer> OpenTiff(const std::string& folder, const std::string& file,
                                TiffRole role) {
  const bool writable = role != TiffRole::kReader;
  const bool published = role == TiffRole::kReader || role == TiffRole::kWriter;
  auto layer = std::make_unique<Layer>(folder, file,
                                       writable ? Layer::Access::kWrite : Layer::Access::kRead);
  if (writable && role != TiffRole::kUnnamedReplacement) {
    layer->Hold(std::make_unique<FolderLock>(folder));
    if (!layer->lock()->held()) return nullptr;
    if (published) {
      RecoverLocked(folder);
      // A new GeoTIFF nobody is writing is left from a writer that did not finish, and a
      // replaced file's hidden name from one that stopped before releasing it.
      if (layer->lock()->first()) {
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
    layer->Hold(std::make_unique<FolderLock>(folder, LockMode::kShared));
    // Held by another process beyond the bound: nothing is read that a writer may be moving.
    if (layer->lock()->timed_out()) return nullptr;
    if (layer->lock()->held() && HasJournal(folder)) {
      // Left by a writer that stopped: no live writer holds the folder while it is shared.
      const FolderLock recovery(folder);
      if (recovery.held()) RecoverLocked(folder);
      RefreshReadersOf(folder);
    }
  }
  // Read before the dataset opens, so that a change made while it opens shows later.
  if (!writable) layer->RecordIdentity();
  if (!layer->OpenDataset(writable ? DatasetMode::kReadAlone : DatasetMode::kRead)) {
    return nullptr;
  }
  if (writable && !layer->StartEditor(published)) {
    if (!published || !layer->OpenDataset(DatasetMode::kUpdate)) return nullptr;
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
      made && named ? OpenTiff(folder, JoinPath(folder, kTiffName), TiffRole::kWriter) : nullptr;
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

std::unique_ptr<Layer> OpenLayer(const std::string& folder, Layer::Access access) {
  // A read-only layer kept from an earlier open serves while its file is unchanged; one opened
  // for writing makes the kept ones stale.
  if (access == Layer::Access::kRead) {
    bool timed_out = false;
    if (std::unique_ptr<Layer> kept = TakeKeptLayer(folder, &timed_out)) return kept;
    if (timed_out) return nullptr;  // held by another process: not waited for twice
  } else {
    DropKeptLayers(folder);
  }
  const GridKind kind = KindOf(folder);
  if (kind == GridKind::kNone) return nullptr;
  if (kind == GridKind::kGeoTiff) {
    return OpenTiff(folder, JoinPath(folder, kTiffName),
                    access == Layer::Access::kWrite ? TiffRole::kWriter : TiffRole::kReader);
  }
  if (access == Layer::Access::kWrite) return nullptr;  // ArcInfo grids are read-only
  auto layer = std::make_unique<Layer>(folder, std::string(), Layer::Access::kRead);
  if (!layer->OpenDataset(DatasetMode::kRead)) return nullptr;
  return layer;
}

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
        layer = OpenTiff(folder, temp, TiffRole::kReplacement);
      }
    }
  }
  if (!layer) {
    if (held) ::unlink(temp.c_str());
    if (made_folder) ::rmdir(folder.c_str());
    return nullptr;
  }
  layer->ReplacesNamed(JoinPath(folder, kTiffName), made_folder);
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
    layer = OpenTiff(folder, file, TiffRole::kUnnamedReplacement);
  }
  if (!layer) {
    ::close(fd);
    return nullptr;
  }
  layer->ReplacesUnnamed(fd, JoinPath(folder, kTiffName));
  return layer;
}

}  // namespace corvane_gridio
