// Entry points for a host that keeps a grid's cells: the stored grid's identity, to tell whether
// it is still the grid the host read, and a hold of the grid against other writers, so that the
// host can compare, read again, merge and store without another process writing in between.

#include <unistd.h>

#include <memory>
#include <vector>

#include "gridio/exported.h"
#include "gridio/folder_lock.h"
#include "gridio/grid_folder.h"
#include "gridio/grid_identity.h"
#include "gridio/layer.h"
#include "gridio/library_state.h"
#include "gridio/store_commit.h"
#include "gridio/store_grid.h"

using namespace corvane_gridio;

namespace {

// A hold: a folder's lock, or nothing for a grid on a store (its conditional commit keeps a
// writer from storing over a version it did not read).
struct Hold {
  bool held = false;
  std::unique_ptr<FolderLock> lock;
};

// Holds by their number; a released one leaves a free slot. A plain object, not a pointer: a
// hold is released by its holder before the library is let go.
std::vector<Hold>& Holds() {
  static std::vector<Hold> holds;
  return holds;
}

int AddHold(std::unique_ptr<FolderLock> lock) {
  auto& holds = Holds();
  for (std::size_t i = 0; i < holds.size(); ++i) {
    if (!holds[i].held) {
      holds[i] = Hold{true, std::move(lock)};
      return static_cast<int>(i);
    }
  }
  holds.push_back(Hold{true, std::move(lock)});
  return static_cast<int>(holds.size() - 1);
}

}  // namespace

extern "C" {

int GridIdentity(const char* path, long long* identity) {
  GRIDIO_ENTER();
  if (path == nullptr || path[0] == '\0' || identity == nullptr) return -1;
  if (IsStorePath(path)) return StoreIdentity(path, identity);
  StoredIdentity id;
  bool settled = false;
  if (!ReadGridIdentity(path, &id, &settled)) return -1;
  identity[0] = id.device;
  identity[1] = id.inode;
  identity[2] = id.size;
  identity[3] = id.mtime_ns;
  identity[4] = id.ctime_ns;
  return settled ? 1 : 0;
}

int GridHold(const char* path) {
  GRIDIO_ENTER();
  if (path == nullptr || path[0] == '\0') return -1;
  if (IsStorePath(path)) {
    StoreGrid grid;
    return ResolveStoreGrid(path, &grid) ? AddHold(nullptr) : -1;
  }
  auto lock = std::make_unique<FolderLock>(path, LockMode::kExclusive);
  if (!lock->held()) return -1;
  // As for the first writer of a folder: what a writer that stopped left goes (the new GeoTIFF
  // it did not finish, a replaced file's hidden name), and, should another process have
  // committed while the lock was converted, this process's readers of the grid parse it again.
  if (lock->first()) {
    ::unlink(JoinPath(path, kNewTiffName).c_str());
    ::unlink(JoinPath(path, kRetiredTiffName).c_str());
  }
  if (lock->converted()) RefreshReadersOf(path);
  return AddHold(std::move(lock));
}

int GridHoldRelease(int hold) {
  GRIDIO_ENTER();
  auto& holds = Holds();
  if (hold < 0 || static_cast<std::size_t>(hold) >= holds.size() || !holds[hold].held) return -1;
  holds[hold] = Hold{};
  return 1;
}

}  // extern "C"
