// Entry points on whole grids: set-up, existence, copy, rename, delete and description.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "gridio/exported.h"
#include "gridio/folder_lock.h"
#include "gridio/grid_folder.h"
#include "gridio/grid_stats.h"
#include "gridio/journal.h"
#include "gridio/kept_layers.h"
#include "gridio/layer.h"
#include "gridio/library_state.h"
#include "gridio/retired_files.h"
#include "gridio/store_commit.h"
#include "gridio/store_grid.h"

using namespace corvane_gridio;

namespace {

bool Usable(const char* path) { return path != nullptr && path[0] != '\0'; }

// 1 when the grid at `path` was deleted (whatever another process makes under the name after
// it), -1 when there was none to delete or it is still there. The folder's lock is taken
// first: its writers (in any process) finish before it goes, and of two deletes racing, one
// deletes the grid and the other finds none.
int DeleteGrid(const char* path) {
  if (!Usable(path)) return -1;
  if (IsStorePath(path)) return StoreDelete(path);
  DropKeptLayers(path);  // their open files would hold on to the removed cells
  if (KindOf(path) == GridKind::kNone) return -1;
  const FolderLock lock(path);
  // Gone while this one waited: deleted by another, perhaps made anew since (not this one's).
  if (!lock.held() || !lock.Names(path) || KindOf(path) == GridKind::kNone) return -1;
  const bool gone = DeleteGridFolder(path);
  return gone || !lock.Names(path) ? 1 : -1;
}

}  // namespace

extern "C" {

int GridIOSetup(void) {
  GRIDIO_ENTER();
  return 1;
}

int GridIOExit(void) {
  GRIDIO_ENTER();
  CloseAllLayers();
  DropStores();
  return 1;
}

int GridIOTidy(void) {
  GRIDIO_ENTER();
  return ReleaseRetired();
}

int GridExists(const char* path) {
  if (!Usable(path)) return 0;
  if (IsStorePath(path)) {
    GRIDIO_ENTER();
    return StoreGridExists(path);
  }
  return KindOf(path) == GridKind::kNone ? 0 : 1;
}

int CellLyrExists(const char* path) { return GridExists(path); }

int GridCopy(const char* from_path, const char* to_path) {
  GRIDIO_ENTER();
  if (!Usable(from_path) || !Usable(to_path)) return -1;
  if (IsStorePath(from_path) || IsStorePath(to_path)) {
    return IsStorePath(from_path) && IsStorePath(to_path) ? StoreCopy(from_path, to_path) : -1;
  }
  FlushLayersOf(from_path);
  DropKeptLayers(to_path);
  // The copy takes turns with the source's writers, so it holds the cells of one commit whole:
  // a commit moves tiles to room that earlier tiles left, and a copy read while commits go by
  // could take one tile's cells from another's room. A change left half done by a writer that
  // stopped completes before the cells are copied.
  const FolderLock lock(from_path);
  if (lock.timed_out()) return -1;  // held by another process beyond the bound
  const bool recover = lock.held() && HasJournal(from_path);
  if (recover) RecoverLocked(from_path);
  // This process's readers of the source parse it again when it may have changed under them.
  if (recover || lock.converted()) RefreshReadersOf(from_path);
  if (CopyGridFolder(from_path, to_path)) return 1;
  // A copy another process is making under the name holds that folder locked from just after
  // making it until its grid is whole: waiting for its turn lets the caller find the grid there,
  // not a folder on its way. The turn is taken again (a few times, a millisecond apart) while
  // the folder still shows a grid on its way, in case it came between the folder's making and
  // its locking.
  // A folder that is not there (yet, or any more: it was made and removed) counts as on its way.
  for (int tries = 0; tries < 20 && KindOf(to_path) == GridKind::kNone; ++tries) {
    namespace fs = std::filesystem;
    {
      const FolderLock turn(to_path, LockMode::kShared);
      if (KindOf(to_path) != GridKind::kNone) break;
    }
    std::error_code ec;
    const bool on_its_way = !fs::exists(fs::symlink_status(to_path, ec)) ||
                            fs::is_empty(to_path, ec) ||
                            fs::exists(fs::symlink_status(JoinPath(to_path, kNewTiffName), ec));
    if (!on_its_way) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

int GridRename(const char* from_path, const char* to_path) {
  GRIDIO_ENTER();
  if (!Usable(from_path) || !Usable(to_path)) return -1;
  if (IsStorePath(from_path) || IsStorePath(to_path)) return -1;  // no rename on a store
  DropKeptLayers(from_path);
  DropKeptLayers(to_path);
  if (!RenameGridFolder(from_path, to_path)) return -1;
  // Open layers keep their files; they now live under the new name.
  MoveLayersOf(from_path, to_path);
  return 1;
}

int GridDelete(const char* path) {
  GRIDIO_ENTER();
  return DeleteGrid(path);
}

int GridKill(const char* path, int /*option*/) {
  GRIDIO_ENTER();
  return DeleteGrid(path);
}

int CellLyrDelete(const char* path) {
  GRIDIO_ENTER();
  return DeleteGrid(path);
}

int DescribeGridDbl(const char* path, double* cell_size, int* rows, int* cols, double* box,
                    double* stats, int* cell_type, int* class_count, int* record_length) {
  GRIDIO_ENTER();
  if (!Usable(path)) return -1;
  if (IsStorePath(path)) {
    if (class_count != nullptr) *class_count = 0;
    if (record_length != nullptr) *record_length = 0;
    return StoreDescribe(path, cell_size, rows, cols, box, stats, cell_type);
  }
  FlushLayersOf(path);
  std::unique_ptr<Layer> layer = OpenLayer(path, Layer::Access::kRead);
  if (!layer) return -1;
  GridStats figures;
  if (stats != nullptr && !GetGridStats(path, &figures)) return -1;
  if (cell_size != nullptr) *cell_size = layer->shape().cell_size();
  if (rows != nullptr) *rows = layer->shape().height();
  if (cols != nullptr) *cols = layer->shape().width();
  if (box != nullptr) layer->shape().Box(box);
  if (stats != nullptr) {
    stats[0] = figures.min;
    stats[1] = figures.max;
    stats[2] = figures.mean;
    stats[3] = figures.std_dev;
  }
  if (cell_type != nullptr) *cell_type = layer->shape().cell_type();
  if (class_count != nullptr) *class_count = 0;      // no value attribute table
  if (record_length != nullptr) *record_length = 0;  // ... so no table records either
  // Kept for the next look at the grid (a client describes a grid at every open), which then
  // neither opens the file nor parses its directory again while the file is unchanged.
  KeepOrClose(std::move(layer));
  return 1;
}

int BndCellRead(const char* path, double* box) {
  GRIDIO_ENTER();
  if (!Usable(path) || box == nullptr) return -1;
  if (IsStorePath(path)) return StoreBoundary(path, box);
  std::unique_ptr<Layer> layer = OpenLayer(path, Layer::Access::kRead);
  if (!layer) return -1;
  layer->shape().Box(box);
  KeepOrClose(std::move(layer));
  return 1;
}

int GridStamp(const char* path, long long* stamp) {
  GRIDIO_ENTER();
  if (Usable(path) && stamp != nullptr && IsStorePath(path)) return StoreStamp(path, stamp);
  if (!Usable(path) || stamp == nullptr || KindOf(path) != GridKind::kGeoTiff) return -1;
  struct stat st;
  if (::stat(JoinPath(path, kTiffName).c_str(), &st) != 0) return -1;
  stamp[0] = static_cast<long long>(st.st_dev);
  stamp[1] = static_cast<long long>(st.st_ino);
  stamp[2] = static_cast<long long>(st.st_size);
  stamp[3] = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return 1;
}

int GetMissingFloat(float* value) {
  if (value == nullptr) return -1;
  *value = MissingFloat();
  return 1;
}

}  // extern "C"
