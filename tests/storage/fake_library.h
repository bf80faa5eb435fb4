#pragma once
// Loads one of the fake raster libraries through VTR_GRIDIO_LIB into the process-wide facade for
// the lifetime of the object, and reads the fake's call counters.

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "storage/gio.h"

namespace vantrel {
namespace testing_support {

// True while `file` is loaded in this process (does not load it).
inline bool LibraryLoaded(const std::string& file) {
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

class FakeGridio {
 public:
  // Points VTR_GRIDIO_LIB at `file` and constructs the facade's holder.
  explicit FakeGridio(const std::string& file) : m_File(file) {
    setenv("VTR_GRIDIO_LIB", file.c_str(), 1);
    m_Holder = std::make_unique<CGIO_Holder>();
  }
  ~FakeGridio() {
    m_Holder.reset();
    CGIO::SetConfinementRoot("");
    unsetenv("VTR_GRIDIO_LIB");
  }

  CGIO_Holder& holder() { return *m_Holder; }
  // Destroys the holder (releasing the library) before the object goes.
  void Release() { m_Holder.reset(); }

  // Calls of entry point `name` counted by the fake; -1 when the fake is not loaded.
  int Calls(const char* name) const {
    void* handle = dlopen(m_File.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return -1;
    auto fn = reinterpret_cast<int (*)(const char*)>(dlsym(handle, "FakeGridioCalls"));
    const int calls = fn ? fn(name) : -1;
    dlclose(handle);
    return calls;
  }
  // The path the fake's last path-taking entry point was given; "" when the fake is not loaded.
  std::string LastPath() const {
    void* handle = dlopen(m_File.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return {};
    auto fn = reinterpret_cast<const char* (*)()>(dlsym(handle, "FakeGridioLastPath"));
    const std::string path = fn ? fn() : "";
    dlclose(handle);
    return path;
  }
  // Sets the fake's counters to 0.
  void ResetCalls() const {
    void* handle = dlopen(m_File.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return;
    auto fn = reinterpret_cast<void (*)()>(dlsym(handle, "FakeGridioReset"));
    if (fn) fn();
    dlclose(handle);
  }

 private:
  std::string m_File;
  std::unique_ptr<CGIO_Holder> m_Holder;
};

}  // namespace testing_support
}  // namespace vantrel
