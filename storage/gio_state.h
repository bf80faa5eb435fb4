#pragma once
// The process-wide state behind CGIO (internal to storage/): the library binding, the ready
// flags, the missing values, the log, the root folder, the access window, the confinement root
// and lock "A". One instance for the whole process, created on first use.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "storage/gio.h"
#include "storage/raster_library.h"

namespace vantrel {

// A folder's identity and times at one look.
struct CFolderLook {
  unsigned long long device = 0, inode = 0;
  long long mtime_ns = 0, ctime_ns = 0;
  bool operator==(const CFolderLook& o) const {
    return device == o.device && inode == o.inode && mtime_ns == o.mtime_ns &&
           ctime_ns == o.ctime_ns;
  }
};

struct CGIOState {
  std::unique_ptr<CRasterLibrary> library;  // kept while loaded, and after GridIOSetup refused
  bool loaded = false;                      // the binding succeeded; cleared on release
  bool ready = false;                       // what IsReady answers
  std::string not_ready_reason;             // why the library is not ready (the loader's text)
  int32_t missing_int = 0;                  // -2147483647 once ready
  float missing_float = 0;                  // from the library once ready
  IVtrLog* log = nullptr;                   // not owned
  std::string root_folder;                  // root of the last access-window setup
  CGridWindow access_window;                // unset at start
  std::string confinement_root;             // absolute and normalised; empty: no confinement
  std::string confinement_real;             // RealPath of the confinement root
  bool confinement_resolved = false;        // ... found (else it is the root's text)
  // Grid folders last seen holding regular files alone, by real path, as they were then: the
  // folder's identity and times (see ConfineGrid).
  std::map<std::string, CFolderLook> plain_folders;
  std::recursive_mutex lock;                // lock "A"
};

CGIOState& GIOState();

// The bound table, or null when the library is not loaded at all.
inline const CGridIOTable* GIOTable() {
  const CGIOState& state = GIOState();
  return state.library ? &state.library->Table() : nullptr;
}

}  // namespace vantrel
