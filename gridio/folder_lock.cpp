#include "gridio/folder_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace corvane_gridio {
namespace {

struct Held {
  pid_t pid;  // the process that opened it
  dev_t dev;
  ino_t ino;
  int fd;
  int shared;     // shared holders in this process
  int exclusive;  // exclusive holders in this process; the flock is exclusive while any
  bool idle() const { return shared == 0 && exclusive == 0; }
};

// Entries whose holders are all gone stay, unlocked and with their folder open, for the next
// holder of the same folder (readers of one grid come request after request): it locks without
// opening the folder again. At most this many; the oldest idle ones are closed first. (An open
// folder cannot lose its inode number to another, so an entry always stands for one folder.)
constexpr std::size_t kIdleMax = 8;

// Folders this process holds locked, or held last, by identity (the same folder reached by two
// paths is one entry); oldest first. Only touched under the library's lock. An object rather
// than a pointer to one: the library may be unloaded before the process ends, and a block held
// only by its unloaded data would be lost.
std::list<Held>& Registry() {
  static std::list<Held> held;
  return held;
}

// This process's id, looked up once (and again in a child made by fork).
pid_t& KnownPid() {
  static pid_t pid = 0;
  return pid;
}
pid_t Self() {
  static std::once_flag registered;
  std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, [] { KnownPid() = 0; }); });
  pid_t& pid = KnownPid();
  if (pid == 0) pid = ::getpid();
  return pid;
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

// Closes idle entries beyond kIdleMax, oldest first.
void TrimIdle() {
  auto& registry = Registry();
  std::size_t idle = 0;
  for (const Held& h : registry) idle += h.idle() ? 1 : 0;
  for (auto it = registry.begin(); it != registry.end() && idle > kIdleMax;) {
    if (!it->idle()) {
      ++it;
      continue;
    }
    ::close(it->fd);
    it = registry.erase(it);
    --idle;
  }
}

bool Flock(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// How long a lock held by another process is waited for: VTR_LOCK_TIMEOUT_S seconds (positive,
// fractions allowed), 10 when it is unset or not such a number. Read at each wait, which is
// rare, so that a host may change it while it runs.
double LockTimeoutSeconds() {
  constexpr double kDefault = 10.0;
  const char* text = std::getenv("VTR_LOCK_TIMEOUT_S");
  if (text == nullptr || *text == '\0') return kDefault;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0) return kDefault;
  return seconds;
}

enum class Taken { kYes, kFailed, kTimedOut };

// flock(2) `operation` (LOCK_SH or LOCK_EX) waiting at most the lock timeout for holders in
// other processes: tried without blocking, then again after pauses that grow from 1 ms to 10 ms.
Taken FlockBounded(int fd, int operation) {
  if (Flock(fd, operation | LOCK_NB)) return Taken::kYes;
  if (errno != EWOULDBLOCK) return Taken::kFailed;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(LockTimeoutSeconds()));
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Taken::kTimedOut;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    if (Flock(fd, operation | LOCK_NB)) return Taken::kYes;
    if (errno != EWOULDBLOCK) return Taken::kFailed;
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}

// One line on standard error for a folder another process held beyond the lock timeout: the
// host's operator learns which grid is stuck.
void ReportHeld(const std::string& folder, LockMode mode) {
  std::fprintf(stderr,
               "corvane_gridio: the grid folder %s is held by another process; gave up waiting "
               "for it (%s) after %g s (VTR_LOCK_TIMEOUT_S)\n",
               folder.c_str(), mode == LockMode::kExclusive ? "to write" : "to read",
               LockTimeoutSeconds());
  std::fflush(stderr);
}

// The entry of the folder that `folder` names now, made (unlocked) when there is none; null
// when it is no folder that can be opened.
Held* EntryOf(const std::string& folder, pid_t self) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  auto& registry = Registry();
  for (Held& h : registry) {
    if (h.dev == st.st_dev && h.ino == st.st_ino) return &h;
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // What was opened, should another folder have taken the name since the look.
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  for (Held& h : registry) {
    if (h.dev == st.st_dev && h.ino == st.st_ino) {
      ::close(fd);
      return &h;
    }
  }
  registry.push_back(Held{self, st.st_dev, st.st_ino, fd, 0, 0});
  return &registry.back();
}

}  // namespace

FolderLock::FolderLock(const std::string& folder, LockMode mode) : m_Mode(mode) {
  const bool exclusive = mode == LockMode::kExclusive;
  const pid_t self = Self();
  m_Pid = self;
  ForgetInherited(self);
  Held* h = EntryOf(folder, self);
  if (h == nullptr) return;
  const bool idle = h->idle();
  if (exclusive && h->exclusive == 0) {
    // Held shared here: the lock becomes exclusive, which waits for other processes' readers
    // (and lets go of this process's shared lock meanwhile).
    const Taken taken = FlockBounded(h->fd, LOCK_EX);
    if (taken != Taken::kYes) {
      m_TimedOut = taken == Taken::kTimedOut;
      if (m_TimedOut) ReportHeld(folder, mode);
      // Back to what the shared holders had, if it can be had within the bound.
      if (!idle) FlockBounded(h->fd, LOCK_SH);
      return;
    }
    m_First = true;
    m_Converted = !idle;
  } else if (!exclusive && idle) {
    const Taken taken = FlockBounded(h->fd, LOCK_SH);
    if (taken != Taken::kYes) {
      m_TimedOut = taken == Taken::kTimedOut;
      if (m_TimedOut) ReportHeld(folder, mode);
      return;
    }
    m_First = true;
  }
  ++(exclusive ? h->exclusive : h->shared);
  m_Key = h;
}

FolderLock::~FolderLock() {
  // A holder inherited from the parent: its entry is gone (see ForgetInherited).
  if (m_Key == nullptr || m_Pid != Self()) return;
  Held* h = static_cast<Held*>(m_Key);
  --(m_Mode == LockMode::kExclusive ? h->exclusive : h->shared);
  if (h->idle()) {
    Flock(h->fd, LOCK_UN);
    TrimIdle();
  } else if (m_Mode == LockMode::kExclusive && h->exclusive == 0) {
    // Readers here still hold it: shared again, which another process's waiting writer cannot
    // take in between (nothing else can hold the folder while it is exclusive).
    Flock(h->fd, LOCK_SH);
  }
}

int FolderLock::fd() const { return m_Key == nullptr ? -1 : static_cast<Held*>(m_Key)->fd; }

bool FolderLock::Names(const std::string& folder) const {
  if (m_Key == nullptr) return false;
  const Held* h = static_cast<const Held*>(m_Key);
  struct stat st;
  return ::stat(folder.c_str(), &st) == 0 && st.st_dev == h->dev && st.st_ino == h->ino;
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
