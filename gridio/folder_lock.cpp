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
  pid_t pid;  // the process that took it
  dev_t dev;
  ino_t ino;
  int fd;
  int shared;     // shared holders in this process
  int exclusive;  // exclusive holders in this process; the flock is exclusive while any
};

// Folders this process holds locked, by identity (the same folder reached by two paths is
// one entry). Only touched under the library's lock. An object rather than a pointer to one:
// the library may be unloaded before the process ends, and a block held only by its unloaded
// data would be lost.
std::list<Held>& Registry() {
  static std::list<Held> held;
  return held;
}

// A child made by fork inherits the entries with their descriptors, which share the parent's
// locks (a lock lasts while any descriptor of it is open). The child closes its copies before
// it takes a lock of its own, so that it waits for its parent's readers and writers as any
// other process does, and never keeps a lock of its parent's held. (Its parent's holders that
// it inherited then count in nothing.)
void ForgetInherited(pid_t self) {
  auto& registry = Registry();
  for (auto it = registry.begin(); it != registry.end();) {
    if (it->pid == self) {
      ++it;
      continue;
    }
    ::close(it->fd);
    it = registry.erase(it);
  }
}

bool Flock(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace

FolderLock::FolderLock(const std::string& folder, LockMode mode) : m_Mode(mode) {
  const bool exclusive = mode == LockMode::kExclusive;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  const pid_t self = ::getpid();
  m_Pid = self;
  ForgetInherited(self);
  for (Held& h : Registry()) {
    if (h.dev != st.st_dev || h.ino != st.st_ino) continue;
    ::close(fd);
    if (exclusive && h.exclusive == 0) {
      // Held shared here only: the lock becomes exclusive, which waits for other processes'
      // readers (and lets go of this process's shared lock meanwhile).
      if (!Flock(h.fd, LOCK_EX)) {
        Flock(h.fd, LOCK_SH);  // back to what the shared holders had, as far as it goes
        return;
      }
      m_First = true;
      m_Converted = true;
    }
    ++(exclusive ? h.exclusive : h.shared);
    m_Key = &h;
    return;
  }
  if (!Flock(fd, exclusive ? LOCK_EX : LOCK_SH)) {
    ::close(fd);
    return;
  }
  Registry().push_back(
      Held{self, st.st_dev, st.st_ino, fd, exclusive ? 0 : 1, exclusive ? 1 : 0});
  m_Key = &Registry().back();
  m_First = true;
}

FolderLock::~FolderLock() {
  // A holder inherited from the parent: its entry is gone (see ForgetInherited).
  if (m_Key == nullptr || m_Pid != ::getpid()) return;
  auto& registry = Registry();
  for (auto it = registry.begin(); it != registry.end(); ++it) {
    if (&*it != m_Key) continue;
    --(m_Mode == LockMode::kExclusive ? it->exclusive : it->shared);
    if (it->exclusive == 0 && it->shared == 0) {
      ::close(it->fd);  // closing the last descriptor releases the flock
      registry.erase(it);
    } else if (m_Mode == LockMode::kExclusive && it->exclusive == 0) {
      // Readers here still hold it: shared again, which another process's waiting writer
      // cannot take in between (nothing else can hold the folder while it is exclusive).
      Flock(it->fd, LOCK_SH);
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
