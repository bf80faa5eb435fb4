// A small write through the library (open for writing, 16 x 16 cells, close), or one by a
// program that does not stamp its changes, followed by the wait for a settled identity, as a host that keeps the grid's cells does after its own write
// (a look every 500 us, for at most 25 ms). The wait is counted apart (wait_us: mean per write;
// unsettled: the share of writes whose identity did not settle within 25 ms).
//
// Run with CORVANE_BASELINE_GRIDIO set to another build of the library (one whose writers do not
// stamp their changes, say) to measure it beside this build's, in one run: each library is
// loaded on its own and writes its own grid. The grids go under TMPDIR (else /tmp).

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gridio/gridio.h"

namespace {

// The entry points of one loaded copy of the library.
struct Library {
#define GRIDIO_FIELD(ret, name, params) ret(*name) params = nullptr;
  GRIDIO_ALL_ENTRY_POINTS(GRIDIO_FIELD)
#undef GRIDIO_FIELD
  std::string grid;  // the grid this copy writes
};

bool Load(const char* file, Library* lib) {
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", file, ::dlerror());
    return false;
  }
  bool all = true;
#define GRIDIO_LOOKUP(ret, name, params)                                      \
  lib->name = reinterpret_cast<ret(*) params>(::dlsym(handle, #name));        \
  all = all && lib->name != nullptr;
  GRIDIO_ALL_ENTRY_POINTS(GRIDIO_LOOKUP)
#undef GRIDIO_LOOKUP
  return all;
}

constexpr int kSide = 512;

bool MakeGrid(const Library& lib) {
  double box[4] = {0, 0, kSide, kSide};
  lib.AccessWindowSet(box, 1.0, box);
  const int h = lib.CellLayerCreate(lib.grid.c_str(), 2, 1, 1, 1.0, box);
  const std::vector<int> cells(kSide * kSide, 1);
  return h >= 0 && lib.PutWindowRectangle(h, 0, 0, kSide, kSide, cells.data()) > 0 &&
         lib.CellLyrClose(h) > 0;
}

// A write by a program that does not stamp its changes: the file's first bytes written again
// as they are (the cells stay), as the library's writers left their changes before they
// stamped them.
bool ForeignWrite(const Library& lib) {
  const std::string file = lib.grid + "/grid.tif";
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  char head[64];
  const bool written = fd >= 0 && ::pread(fd, head, sizeof head, 0) == sizeof head &&
                       ::pwrite(fd, head, sizeof head, 0) == sizeof head;
  if (fd >= 0) ::close(fd);
  return written;
}

// 16 x 16 cells of `value` through the library, in a layer opened for them.
bool LibraryWrite(const Library& lib, int value, std::vector<int>* cells) {
  int type = 0;
  double size = 0;
  const int h = lib.CellLayerOpen(lib.grid.c_str(), 2, 1, &type, &size);
  cells->assign(cells->size(), value);
  return h >= 0 && lib.PutWindowRectangle(h, 100, 100, 16, 16, cells->data()) > 0 &&
         lib.CellLyrClose(h) > 0;
}

void WriteThenSettle(benchmark::State& state, const Library* lib, bool foreign) {
  if (lib->GridIOSetup == nullptr) {
    state.SkipWithError("no such library (set CORVANE_BASELINE_GRIDIO)");
    return;
  }
  double box[4] = {0, 0, kSide, kSide};
  lib->AccessWindowSet(box, 1.0, box);
  std::vector<int> cells(16 * 16);
  long long identity[5];
  double waited_us = 0;
  long long unsettled = 0;
  int value = 0;
  for (auto _ : state) {
    if (foreign ? !ForeignWrite(*lib) : !LibraryWrite(*lib, ++value, &cells)) {
      state.SkipWithError("write failed");
      return;
    }
    const auto closed = std::chrono::steady_clock::now();
    const auto deadline = closed + std::chrono::milliseconds(25);
    for (;;) {
      const int result = lib->GridIdentity(lib->grid.c_str(), identity);
      if (result == 1) break;
      if (result < 0 || std::chrono::steady_clock::now() >= deadline) {
        ++unsettled;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    waited_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                           closed)
                     .count();
  }
  state.counters["wait_us"] = benchmark::Counter(waited_us, benchmark::Counter::kAvgIterations);
  state.counters["unsettled"] =
      benchmark::Counter(static_cast<double>(unsettled), benchmark::Counter::kAvgIterations);
}

Library g_This, g_Baseline;

void BM_WriteThenSettledStamp(benchmark::State& state) {
  WriteThenSettle(state, &g_This, false);
}
void BM_WriteThenSettledStampBaseline(benchmark::State& state) {
  WriteThenSettle(state, &g_Baseline, false);
}
void BM_ForeignWriteThenSettledStamp(benchmark::State& state) {
  WriteThenSettle(state, &g_This, true);
}
BENCHMARK(BM_WriteThenSettledStamp)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_WriteThenSettledStampBaseline)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_ForeignWriteThenSettledStamp)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // Under TMPDIR when set: the grids may then lie on another file system.
  const char* tmp = ::getenv("TMPDIR");
  std::string root_name = std::string(tmp != nullptr ? tmp : "/tmp") + "/gridio_settle_XXXXXX";
  char* root = root_name.data();
  if (::mkdtemp(root) == nullptr) return 1;
  if (!Load(GRIDIO_LIBRARY_FILE, &g_This)) return 1;
  g_This.grid = std::string(root) + "/this";
  const char* baseline = ::getenv("CORVANE_BASELINE_GRIDIO");
  if (baseline != nullptr && !Load(baseline, &g_Baseline)) return 1;
  g_Baseline.grid = std::string(root) + "/baseline";
  for (Library* lib : {&g_This, &g_Baseline}) {
    if (lib->GridIOSetup != nullptr && (lib->GridIOSetup() <= 0 || !MakeGrid(*lib))) return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (Library* lib : {&g_This, &g_Baseline}) {
    if (lib->GridIOSetup != nullptr) {
      lib->GridDelete(lib->grid.c_str());
      lib->GridIOExit();
    }
  }
  ::rmdir(root);
  return 0;
}
