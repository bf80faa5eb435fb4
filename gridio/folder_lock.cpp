#include "gridio/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>

namespace corvane_gridio {
namespace {

struct Held {
  dev_t dev;
  ino_t ino;
  int fd;
  int count;
};

// Folders this process holds locked, by identity (the same folder reached by two paths is
// one entry). Only touched under the library's lock. An object rather than a pointer to one:
// the library may be unloaded before the process ends, and a block held only by its unloaded
// data would be lost.
std::list<Held>& Registry() {
  static std::list<Held> held;
  return held;
}

}  // namespace

FolderLock::FolderLock(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  for (Held& h : Registry()) {
    if (h.dev == st.st_dev && h.ino == st.st_ino) {
      ::close(fd);
      ++h.count;
      m_Key = &h;
      return;
    }
  }
  int result;
  do {
    result = ::flock(fd, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    ::close(fd);
    return;
  }
  Registry().push_back(Held{st.st_dev, st.st_ino, fd, 1});
  m_Key = &Registry().back();
  m_First = true;
}

FolderLock::~FolderLock() {
  if (m_Key == nullptr) return;
  auto& registry = Registry();
  for (auto it = registry.begin(); it != registry.end(); ++it) {
    if (&*it != m_Key) continue;
    if (--it->count == 0) {
      ::close(it->fd);  // closing the last descriptor releases the flock
      registry.erase(it);
    }
    return;
  }
}

bool SyncWrites() {
  static const bool sync = [] {
    const char* text = std::getenv("VTR_SYNC_WRITES");
    return text != nullptr && std::strcmp(text, "1") == 0;
  }();
  return sync;
}

void SyncFolder(const std::string& folder) {
  if (!SyncWrites()) return;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool SyncFile(int fd) { return !SyncWrites() || ::fsync(fd) == 0; }

}  // namespace corvane_gridio
