// The real raster library with one fault added: the Nth call of PutWindowRow,
// PutWindowRectangle or PutWindowRectangleStride answers -1 without writing, N taken from FAKE_GRIDIO_FAIL_PUT_ROW (unset or 0: never), counted from the last
// GridIOSetup. Every other entry point is the real library's: this module depends on it, so a
// look-up in this module's handle finds them there.
#include <dlfcn.h>

#include <cstdlib>

#include "gridio/gridio.h"

namespace {

int g_PutRowCalls = 0;

// The real library's entry point `name` (already loaded as this module's dependency).
template <class Fn>
Fn Real(const char* name) {
  static void* handle = dlopen(GRIDIO_PRIMARY_NAME, RTLD_NOW);
  return handle ? reinterpret_cast<Fn>(dlsym(handle, name)) : nullptr;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int GridIOSetup(void) {
  g_PutRowCalls = 0;
  static auto real = Real<int (*)(void)>("GridIOSetup");
  return real ? real() : 0;
}

__attribute__((visibility("default"))) int PutWindowRow(int handle, int row, const void* buffer) {
  const char* fail = std::getenv("FAKE_GRIDIO_FAIL_PUT_ROW");
  if (fail && ++g_PutRowCalls == std::atoi(fail)) return -1;
  static auto real = Real<int (*)(int, int, const void*)>("PutWindowRow");
  return real ? real(handle, row, buffer) : -1;
}

__attribute__((visibility("default"))) int PutWindowRectangle(int handle, int first_row,
                                                             int first_col, int row_count,
                                                             int col_count, const void* buffer) {
  const char* fail = std::getenv("FAKE_GRIDIO_FAIL_PUT_ROW");
  if (fail && ++g_PutRowCalls == std::atoi(fail)) return -1;
  static auto real =
      Real<int (*)(int, int, int, int, int, const void*)>("PutWindowRectangle");
  return real ? real(handle, first_row, first_col, row_count, col_count, buffer) : -1;
}

__attribute__((visibility("default"))) int PutWindowRectangleStride(int handle, int first_row,
                                                                   int first_col, int row_count,
                                                                   int col_count, int row_stride,
                                                                   const void* buffer) {
  const char* fail = std::getenv("FAKE_GRIDIO_FAIL_PUT_ROW");
  if (fail && ++g_PutRowCalls == std::atoi(fail)) return -1;
  static auto real =
      Real<int (*)(int, int, int, int, int, int, const void*)>("PutWindowRectangleStride");
  return real ? real(handle, first_row, first_col, row_count, col_count, row_stride, buffer)
              : -1;
}

// Calls of PutWindowRow, PutWindowRectangle and PutWindowRectangleStride counted since the last GridIOSetup (while FAKE_GRIDIO_FAIL_PUT_ROW is set).
__attribute__((visibility("default"))) int FakeGridioPutRowCalls(void) { return g_PutRowCalls; }

}  // extern "C"
