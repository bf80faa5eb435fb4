#include "storage/raster_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

namespace vantrel {
namespace {

std::string LastDlError() {
  const char* text = dlerror();
  return text ? text : "unknown dynamic loader error";
}

// Resolves `name` into `slot`; false (with the loader's text in `error`) when it is absent.
template <class Fn>
bool Resolve(void* handle, const char* name, Fn* slot, std::string* error) {
  dlerror();
  void* symbol = dlsym(handle, name);
  if (!symbol) {
    *error = LastDlError();
    return false;
  }
  *slot = reinterpret_cast<Fn>(symbol);
  return true;
}

// The folder of the running program, with a trailing "/"; empty when it cannot be read.
std::string ProgramFolder() {
  char buffer[4096];
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return "";
  std::string path(buffer, static_cast<std::size_t>(length));
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace

CRasterLibrary::LoadResult CRasterLibrary::Load() {
  const char* chosen = std::getenv("VTR_GRIDIO_LIB");
  if (chosen && *chosen) return LoadFile(chosen);
  LoadResult result = LoadByName(GRIDIO_PRIMARY_NAME);
  if (result.state != State::kNoLibrary) return result;
  LoadResult fallback = LoadByName(GRIDIO_FALLBACK_NAME);
  if (fallback.state == State::kNoLibrary) fallback.error = result.error + "; " + fallback.error;
  return fallback;
}

CRasterLibrary::LoadResult CRasterLibrary::LoadByName(const std::string& name) {
  // The loader's own search first (the program's run path finds the library beside it); then
  // the program's folder by absolute path, for hosts whose dlopen does not honour the run path
  // (sanitizer runtimes intercept it).
  LoadResult result = LoadFile(name);
  if (result.state != State::kNoLibrary) return result;
  std::string folder = ProgramFolder();
  if (folder.empty()) return result;
  LoadResult beside = LoadFile(folder + name);
  if (beside.state == State::kNoLibrary) beside.error = result.error + "; " + beside.error;
#ifdef CORVANE_GRIDIO_FROM_PROGRAM
  // Installed, the library lies in a private folder that the run path names relative to the
  // program; the same folder by absolute path, for the hosts above.
  if (beside.state != State::kNoLibrary) return beside;
  LoadResult installed = LoadFile(folder + CORVANE_GRIDIO_FROM_PROGRAM + name);
  if (installed.state == State::kNoLibrary) installed.error = beside.error + "; " + installed.error;
  return installed;
#else
  return beside;
#endif
}

CRasterLibrary::LoadResult CRasterLibrary::LoadFile(const std::string& file) {
  LoadResult result;
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    result.error = LastDlError();
    return result;
  }
  std::unique_ptr<CRasterLibrary> library(new CRasterLibrary(handle, file));
  CGridIOTable& table = library->m_Table;

  // GridIOSetup first: without it nothing else is looked at; when it refuses, the library stays
  // loaded but nothing else is bound.
  if (!Resolve(handle, "GridIOSetup", &table.GridIOSetup, &result.error)) {
    result.state = State::kNoSetup;
    return result;  // `library` closes the handle
  }
  if (table.GridIOSetup() == 0) {
    result.state = State::kSetupFailed;
    result.error = "GridIOSetup of " + file + " answered 0";
    result.library = std::move(library);
    return result;
  }

  CGridIOTable bound;
  bound.GridIOSetup = table.GridIOSetup;
  bool complete = true;
#define GRIDIO_RESOLVE(ret, name, params)                                             \
  if (complete && bound.name == nullptr &&                                            \
      !Resolve(handle, #name, &bound.name, &result.error)) {                          \
    complete = false;                                                                 \
  }
  GRIDIO_ALL_ENTRY_POINTS(GRIDIO_RESOLVE)
#undef GRIDIO_RESOLVE
  if (!complete) {
    result.state = State::kMissingEntry;
    return result;  // `library` closes the handle
  }
  table = bound;
  result.state = State::kReady;
  result.library = std::move(library);
  return result;
}

CRasterLibrary::~CRasterLibrary() {
  if (m_Handle) dlclose(m_Handle);
}

}  // namespace vantrel
