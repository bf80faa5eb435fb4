#include "gridio/kept_layers.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "gridio/grid_folder.h"

namespace corvane_gridio {
namespace {

// Layers kept at most; each holds an open file and its GDAL dataset.
constexpr std::size_t kKeptMax = 8;
// A file or folder changed less than this long before the layer was opened is not trusted to
// show a later change in its times.
constexpr long long kSettledNs = 100LL * 1000 * 1000;

long long Ns(const timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

// The identity of the layer's file and folder now; false when either cannot be read. The
// folder is looked at through `folder_fd` when it is open (>= 0), and the file through the
// layer's own descriptor when it keeps one: that is the very file its identity was recorded
// for, and any other file taking its name would change the folder's times.
bool ReadIdentity(const Layer& layer, FileIdentity* out, int folder_fd = -1) {
  struct stat file, folder;
  const int kept_fd = layer.tile_memo().fd();
  const bool file_read = kept_fd >= 0 ? ::fstat(kept_fd, &file) == 0
                                      : ::stat(layer.file().c_str(), &file) == 0;
  const bool folder_read = folder_fd >= 0 ? ::fstat(folder_fd, &folder) == 0
                                          : ::stat(layer.folder().c_str(), &folder) == 0;
  if (layer.file().empty() || !file_read || !folder_read) return false;
  out->device = file.st_dev;
  out->inode = file.st_ino;
  out->size = file.st_size;
  out->mtime_ns = Ns(file.st_mtim);
  out->ctime_ns = Ns(file.st_ctim);
  out->folder_mtime_ns = Ns(folder.st_mtim);
  out->folder_ctime_ns = Ns(folder.st_ctim);
  return true;
}

bool Same(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns &&
         a.folder_mtime_ns == b.folder_mtime_ns && a.folder_ctime_ns == b.folder_ctime_ns;
}

// A kept layer with its folder's normal form, worked out once rather than at every look-up.
struct KeptLayer {
  std::string key;
  std::unique_ptr<Layer> layer;
};

// Oldest first. Emptied by DropAllKeptLayers (GridIOExit). An object rather than a pointer to
// one: the library may be unloaded before the process ends, and a block held only by its
// unloaded data would be lost.
std::vector<KeptLayer>& Kept() {
  static std::vector<KeptLayer> kept;
  return kept;
}

// Closes the kept layers whose folder's normal form is `key`.
void DropKept(const std::string& key) {
  auto& kept = Kept();
  for (auto it = kept.begin(); it != kept.end();) {
    it = it->key == key ? kept.erase(it) : it + 1;
  }
}

}  // namespace

std::optional<FileIdentity> SettledIdentity(const Layer& layer) {
  FileIdentity identity;
  if (!ReadIdentity(layer, &identity)) return std::nullopt;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long latest = std::max({identity.mtime_ns, identity.ctime_ns,
                                     identity.folder_mtime_ns, identity.folder_ctime_ns});
  if (Ns(now) - latest < kSettledNs) return std::nullopt;
  return identity;
}

void KeepOrClose(std::unique_ptr<Layer> layer) {
  if (!layer || !layer->Keepable() || !layer->serves()) return;  // closed as it goes
  std::string key = NormalFolder(layer->folder());
  DropKept(key);
  layer->ReleaseLock();  // writers may commit while it is kept; its identity then shows it
  // The blocks GDAL cached for it are let go: a kept layer holds its file and directory, not
  // its cells (a solid layer that read the whole grid keeps those itself).
  GDALFlushRasterCache(layer->band());
  auto& kept = Kept();
  kept.push_back({std::move(key), std::move(layer)});
  if (kept.size() > kKeptMax) kept.erase(kept.begin());
}

std::unique_ptr<Layer> TakeKeptLayer(const std::string& folder, bool* timed_out) {
  auto& kept = Kept();
  if (kept.empty()) return nullptr;
  const std::string key = NormalFolder(folder);
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->key != key) continue;
    std::unique_ptr<Layer> layer = std::move(it->layer);
    kept.erase(it);
    // Compared, and then read, under the readers' lock: no commit comes between the two.
    layer->Hold(std::make_unique<FolderLock>(layer->folder(), LockMode::kShared));
    const FolderLock& lock = *layer->lock();
    FileIdentity now;
    *timed_out = lock.timed_out();
    if (!lock.held() || !ReadIdentity(*layer, &now, lock.fd()) ||
        !Same(now, *layer->identity())) {
      return nullptr;
    }
    layer->MovedTo(folder);
    return layer;
  }
  return nullptr;
}

void DropKeptLayers(const std::string& folder) {
  if (!Kept().empty()) DropKept(NormalFolder(folder));
}

void DropAllKeptLayers() { Kept().clear(); }

}  // namespace corvane_gridio
