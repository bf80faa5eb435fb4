#pragma once
// Writers of one grid, in this process or another, take turns: an exclusive flock(2) on the
// grid's folder is held while a layer writes it. Within the process the lock is shared by
// every holder of the same folder (counted), so nested holders never wait on themselves.

#include <string>

namespace corvane_gridio {

class FolderLock {
 public:
  // Blocks until the folder is locked; held() is false when the folder cannot be opened.
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  bool held() const { return m_Key != nullptr; }
  // True when no other holder in this process had the folder locked when this one took it.
  bool first() const { return m_First; }

 private:
  void* m_Key = nullptr;  // the registry entry this holder counts in
  bool m_First = false;
};

// VTR_SYNC_WRITES=1: every commit point of a write is made durable with fsync.
bool SyncWrites();
// fsync of the folder itself (for a name made, renamed or removed in it), when SyncWrites.
void SyncFolder(const std::string& folder);
// fsync of an open file, when SyncWrites; false when it fails.
bool SyncFile(int fd);

}  // namespace corvane_gridio
