#pragma once
// The binding to the raster library: the shared object is opened with dlopen and every one of its
// entry points is resolved once into a table of function pointers. The object owns the handle and
// closes it when destroyed. Used only by the grid I/O facade.

#include <memory>
#include <string>

#include "gridio/gridio.h"

namespace vantrel {

// One function pointer per entry point, in binding order; null while unbound.
struct CGridIOTable {
#define GRIDIO_TABLE_POINTER(ret, name, params) ret(*name) params = nullptr;
  GRIDIO_ALL_ENTRY_POINTS(GRIDIO_TABLE_POINTER)
#undef GRIDIO_TABLE_POINTER
};

class CRasterLibrary {
 public:
  // How far a load got.
  enum class State {
    kNoLibrary,     // no file could be opened
    kNoSetup,       // GridIOSetup is missing (library closed again)
    kSetupFailed,   // GridIOSetup answered 0 (library kept, nothing else bound)
    kMissingEntry,  // another entry point is missing (library closed again)
    kReady,         // every entry point bound and the library set up
  };

  struct LoadResult {
    std::unique_ptr<CRasterLibrary> library;  // set for kSetupFailed and kReady
    State state = State::kNoLibrary;
    std::string error;  // why it is not ready (the dlerror text, or which step failed)
  };

  // Loads the file named by VTR_GRIDIO_LIB when that is set (only that file); otherwise
  // GRIDIO_PRIMARY_NAME, then GRIDIO_FALLBACK_NAME, by bare name (the program's run path finds
  // the library built beside it).
  static LoadResult Load();
  // Loads exactly `file` (dlopen rules: a name without "/" is searched for).
  static LoadResult LoadFile(const std::string& file);
  // LoadFile of `name` through the loader's search, then beside the running program.
  static LoadResult LoadByName(const std::string& name);

  ~CRasterLibrary();  // dlclose
  CRasterLibrary(const CRasterLibrary&) = delete;
  CRasterLibrary& operator=(const CRasterLibrary&) = delete;

  // The bound entry points (all of them once ready; only GridIOSetup after kSetupFailed).
  const CGridIOTable& Table() const { return m_Table; }
  // The file that was opened.
  const std::string& File() const { return m_File; }

  // Number of entry points in the table.
  static constexpr int kEntryPointCount = 0
#define GRIDIO_COUNT_ONE(ret, name, params) +1
      GRIDIO_ENTRY_POINTS(GRIDIO_COUNT_ONE)
#undef GRIDIO_COUNT_ONE
      ;

 private:
  CRasterLibrary(void* handle, std::string file) : m_Handle(handle), m_File(std::move(file)) {}

  void* m_Handle;
  std::string m_File;
  CGridIOTable m_Table;
};

}  // namespace vantrel
