#pragma once
// The process-wide state behind CGIO (internal to storage/): the library binding, the ready
// flags, the missing values, the log, the root folder, the access window, the confinement root
// (a local folder or a store prefix, see grid_root.h) and lock "A". One instance for the whole
// process, created on first use.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "storage/gio.h"
#include "storage/grid_root.h"
#include "storage/raster_library.h"

namespace vantrel {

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
  std::unique_ptr<CGridRoot> root;          // the confinement root; null: none yet
  std::recursive_mutex lock;                // lock "A"
};

CGIOState& GIOState();

// The bound table, or null when the library is not loaded at all.
inline const CGridIOTable* GIOTable() {
  const CGIOState& state = GIOState();
  return state.library ? &state.library->Table() : nullptr;
}

}  // namespace vantrel
