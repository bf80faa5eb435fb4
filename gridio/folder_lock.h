#pragma once
// Writers and readers of one grid, in this process or another, take turns: a writer holds an
// exclusive flock(2) on the grid's folder while it writes, a reader a shared one from the moment
// it looks at the file's identity and directory until its last read. So a reader never reads
// tiles a commit has moved, or room a later commit has given to another tile.
//
// Within the process the lock is one per folder, counted by holder: nested holders never wait
// on themselves, and a shared holder counts in when the process already holds the folder
// exclusively. An exclusive holder that comes while the process holds the folder only shared
// converts the lock; flock lets go of the shared lock while it waits for other processes'
// readers, so what this process's readers parsed of the folder may be stale afterwards
// (converted()), and callers refresh them.

#include <string>

namespace corvane_gridio {

enum class LockMode { kShared, kExclusive };

class FolderLock {
 public:
  // Waits until the folder is locked in `mode`, for another process's holder at most
  // VTR_LOCK_TIMEOUT_S seconds (default 10; then one line on standard error names the folder);
  // held() is false when the folder cannot be opened or locked, timed_out() also when the wait
  // ran out.
  explicit FolderLock(const std::string& folder, LockMode mode = LockMode::kExclusive);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  bool held() const { return m_Key != nullptr; }
  bool timed_out() const { return m_TimedOut; }
  // True when no other holder in this process had the folder locked in this mode or a stronger
  // one when this one took it (an exclusive holder: no other writer here).
  bool first() const { return m_First; }
  // True when this exclusive holder converted the process's shared lock (see above).
  bool converted() const { return m_Converted; }
  // The folder, open while the lock is held (-1 when it is not): what it shows (fstat) cannot
  // change at the hands of a holder of the other kind meanwhile.
  int fd() const;
  // True while `folder` names the folder this holder locked (not one made since under its
  // name after the locked one was removed).
  bool Names(const std::string& folder) const;

 private:
  void* m_Key = nullptr;  // the registry entry this holder counts in
  LockMode m_Mode;
  int m_Pid = 0;  // the process that took it
  bool m_First = false;
  bool m_Converted = false;
  bool m_TimedOut = false;  // another process held the folder beyond the lock timeout
};

// VTR_SYNC_WRITES=1: every commit point of a write is made durable with fsync.
bool SyncWrites();
// fsync of the folder itself (for a name made, renamed or removed in it), when SyncWrites.
void SyncFolder(const std::string& folder);
// fsync of an open file, when SyncWrites; false when it fails.
bool SyncFile(int fd);

}  // namespace corvane_gridio
