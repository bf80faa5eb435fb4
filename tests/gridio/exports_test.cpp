// The server binds the library with dlopen and dlsym: every entry point of the header must
// resolve by its plain C name from the built shared object.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "gridio/gridio.h"

namespace {

TEST(Exports, EveryEntryPointResolvesByItsCName) {
  void* library = dlopen(GRIDIO_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
#define GRIDIO_CHECK(ret, name, params) \
  EXPECT_NE(dlsym(library, #name), nullptr) << #name;
  GRIDIO_ALL_ENTRY_POINTS(GRIDIO_CHECK)
#undef GRIDIO_CHECK
  // Internals stay hidden.
  EXPECT_EQ(dlsym(library, "_ZN14corvane_gridio12CurrentWindowEv"), nullptr);
  using MissingFn = int (*)(float*);
  auto get_missing = reinterpret_cast<MissingFn>(dlsym(library, "GetMissingFloat"));
  ASSERT_NE(get_missing, nullptr);
  float missing = 0;
  EXPECT_GT(get_missing(&missing), 0);
  EXPECT_EQ(missing, -3.40282347e+38f);
  dlclose(library);
}

}  // namespace
