// Grids on an object store against the same grids in a local root: a block write (open, one
// rectangle, close: a commit) of 256 x 256 and 1024 x 1024 float cells into grids of 1024, 2048
// and 4096 cells a side, which must not cost more as the grid grows; a block read of
// 1024 x 1024 (open, read, close) from a version in the cache; and a block write followed by a
// block read of the version it made. GDAL alone reading the same window from the base object is
// the read's baseline.
//
// Resolving a grid's head, the part of every request that goes to the store: a GET of one
// small object (what a single mutable pointer costs) against the listing of a versions folder
// holding 1, 10, 100 and 1000 versions, and the library's own answer to "does this grid exist".
//
// The store is a local folder standing in for one, or, with CORVANE_BENCH_STORE=/vsis3/BUCKET
// (and the AWS_* settings of the store), that bucket of a real one.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gdal.h>

#include "gridio/gridio.h"
#include "objstore/open_store.h"

namespace {

using vantrel::objstore::ObjectInfo;
using vantrel::objstore::ObjectStore;
using vantrel::objstore::PutCondition;

std::string g_Top;  // the bench's folder: the store (when a folder), its cache and the local root
std::string g_Bucket = "bench";
std::string g_Prefix;  // keys of this run: "bench-PID/"
std::unique_ptr<ObjectStore> g_Store;  // the bucket, for the bench's own objects

std::string GridPath(bool store, int side) {
  const std::string name = "g" + std::to_string(side);
  return store ? "/vsis3/" + g_Bucket + "/" + g_Prefix + name : g_Top + "/local/" + name;
}

void SetWindow(int side) {
  double box[4] = {0, 0, static_cast<double>(side), static_cast<double>(side)};
  AccessWindowSet(box, 1.0, box);
}

bool MakeGrid(bool store, int side) {
  SetWindow(side);
  const double box[4] = {0, 0, static_cast<double>(side), static_cast<double>(side)};
  const int h = CellLayerCreate(GridPath(store, side).c_str(), 2, 1, 2, 1.0, box);
  if (h < 0) return false;
  std::vector<float> row(static_cast<std::size_t>(side));
  for (int r = 0; r < side; ++r) {
    for (int c = 0; c < side; ++c) row[c] = static_cast<float>(r * 7 + c);
    if (PutWindowRow(h, r, row.data()) < 0) return false;
  }
  return CellLyrClose(h) == 1;
}

// Args: store (0/1), grid side, block side.
void BM_BlockWrite(benchmark::State& state) {
  const bool store = state.range(0) != 0;
  const int side = static_cast<int>(state.range(1));
  const int block = static_cast<int>(state.range(2));
  SetWindow(side);
  const std::string path = GridPath(store, side);
  std::vector<float> cells(static_cast<std::size_t>(block) * block);
  float value = 0;
  for (auto _ : state) {
    std::fill(cells.begin(), cells.end(), value += 1);
    const int h = CellLayerOpen(path.c_str(), 2, 1, nullptr, nullptr);
    const int at = std::min(side / 4, side - block);
    if (h < 0 || PutWindowRectangle(h, at, at, block, block, cells.data()) < 0 ||
        CellLyrClose(h) != 1) {
      state.SkipWithError("block write failed");
      break;
    }
  }
  state.SetLabel(store ? "store" : "local");
}

// Args: store (0/1), grid side.
void BM_BlockRead(benchmark::State& state) {
  const bool store = state.range(0) != 0;
  const int side = static_cast<int>(state.range(1));
  SetWindow(side);
  const std::string path = GridPath(store, side);
  std::vector<float> cells(1024 * 1024);
  for (auto _ : state) {
    const int h = CellLayerOpen(path.c_str(), 1, 1, nullptr, nullptr);
    if (h < 0 || GetWindowRectangleFloat(h, 0, 0, 1024, 1024, cells.data()) < 0 ||
        CellLyrClose(h) != 1) {
      state.SkipWithError("block read failed");
      break;
    }
    benchmark::DoNotOptimize(cells.data());
  }
  state.SetLabel(store ? "store" : "local");
}

// Args: store (0/1). A 256 x 256 block write and then a 1024 x 1024 block read of the version it
// made (a reader after every commit), in a grid of 4096 cells a side.
void BM_WriteThenRead(benchmark::State& state) {
  const bool store = state.range(0) != 0;
  const int side = 4096;
  SetWindow(side);
  const std::string path = GridPath(store, side);
  std::vector<float> block(256 * 256), cells(1024 * 1024);
  float value = 0;
  for (auto _ : state) {
    std::fill(block.begin(), block.end(), value += 1);
    int h = CellLayerOpen(path.c_str(), 2, 1, nullptr, nullptr);
    if (h < 0 || PutWindowRectangle(h, 512, 512, 256, 256, block.data()) < 0 ||
        CellLyrClose(h) != 1) {
      state.SkipWithError("block write failed");
      break;
    }
    h = CellLayerOpen(path.c_str(), 1, 1, nullptr, nullptr);
    if (h < 0 || GetWindowRectangleFloat(h, 0, 0, 1024, 1024, cells.data()) < 0 ||
        CellLyrClose(h) != 1 || cells[513 * 1024 + 513] != value) {
      state.SkipWithError("block read failed or missed the write");
      break;
    }
  }
  state.SetLabel(store ? "store" : "local");
}

// GDAL alone reading the same 1024 x 1024 window from the store's object of the grid's base,
// opened and closed each time.
void BM_GdalAloneOnTheBase(benchmark::State& state) {
  std::vector<ObjectInfo> versions;
  std::vector<std::string> folded;
  std::string body;
  if (!g_Store->List(g_Prefix + "g4096/.corvane/versions/", "/", &versions, &folded).ok() ||
      versions.empty() || !g_Store->Get(versions.front().key, &body).ok()) {  // the newest
    state.SkipWithError("no version");
    return;
  }
  const std::size_t at = body.find("\"base\":\"");
  const std::string base = body.substr(at + 8, body.find('"', at + 8) - (at + 8));
  const std::string file = g_Store->ReadPath(base);
  std::vector<float> cells(1024 * 1024);
  for (auto _ : state) {
    GDALDatasetH ds = GDALOpen(file.c_str(), GA_ReadOnly);
    if (ds == nullptr ||
        GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, 1024, 1024, cells.data(), 1024,
                     1024, GDT_Float32, 0, 0) != CE_None) {
      state.SkipWithError("GDAL read failed");
      if (ds != nullptr) GDALClose(ds);
      break;
    }
    GDALClose(ds);
    benchmark::DoNotOptimize(cells.data());
  }
  state.SetLabel("GDAL alone");
}

// A version's body as the library writes one (about 600 bytes: a pointer with a few packs).
std::string VersionBody(int n) {
  std::string body = "{\"id\":\"" + std::to_string(n) + "\",\"packs\":[";
  while (body.size() < 600) body += "{\"key\":\"bench/.corvane/objects/0123456789abcdef.pack\"},";
  return body + "{}]}";
}

// The old way to resolve a head: one GET of the grid's single pointer object.
void BM_HeadByPointerGet(benchmark::State& state) {
  const std::string key = g_Prefix + "pointer/grid.ptr";
  const std::string body = VersionBody(0);
  if (!g_Store->Put(key, body.data(), body.size(), PutCondition::kAlways, "").ok()) {
    state.SkipWithError("cannot store the pointer");
    return;
  }
  std::string got;
  for (auto _ : state) {
    if (!g_Store->Get(key, &got).ok()) {
      state.SkipWithError("GET failed");
      break;
    }
  }
  state.SetLabel("GET of one pointer");
}

// Arg: versions in the folder. The listing that resolves a head now (its body is fetched only
// the first time a process sees the version).
void BM_HeadByVersionsListing(benchmark::State& state) {
  const int versions = static_cast<int>(state.range(0));
  const std::string folder = g_Prefix + "listed" + std::to_string(versions) + "/.corvane/versions/";
  for (int n = 1; n <= versions; ++n) {
    char digits[21];
    std::snprintf(digits, sizeof digits, "%020d", n);
    const std::string body = VersionBody(n);
    if (!g_Store->Put(folder + digits, body.data(), body.size(), PutCondition::kAlways, "").ok()) {
      state.SkipWithError("cannot store the versions");
      return;
    }
  }
  std::vector<ObjectInfo> listed;
  std::vector<std::string> folded;
  for (auto _ : state) {
    if (!g_Store->List(folder, "/", &listed, &folded).ok() ||
        listed.size() != static_cast<std::size_t>(versions)) {
      state.SkipWithError("listing failed");
      break;
    }
  }
  state.SetLabel("listing of the versions");
}

// Arg: grid side. The library resolving a grid's head (a version it has seen before): the grid
// of 256 has the two versions it was made with, the others those the writes above added.
void BM_GridExists(benchmark::State& state) {
  const std::string path = GridPath(true, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (GridExists(path.c_str()) != 1) {
      state.SkipWithError("no grid");
      break;
    }
  }
  std::vector<ObjectInfo> listed;
  std::vector<std::string> folded;
  g_Store->List(g_Prefix + "g" + std::to_string(state.range(0)) + "/.corvane/versions/", "/",
                &listed, &folded);
  state.SetLabel("GridExists, versions: " + std::to_string(listed.size()));
}

void WriteArgs(benchmark::internal::Benchmark* b) {
  for (const int store : {0, 1}) {
    for (const int side : {1024, 2048, 4096}) {
      for (const int block : {256, 1024}) b->Args({store, side, block});
    }
  }
}

// The reads first, while the grids are as made: one version, cached once read.
BENCHMARK(BM_BlockRead)->Args({0, 4096})->Args({1, 4096})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GdalAloneOnTheBase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockWrite)->Apply(WriteArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteThenRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeadByPointerGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeadByVersionsListing)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GridExists)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  g_Top = (fs::temp_directory_path() / ("corvane-store-bench-" + std::to_string(::getpid())))
              .string();
  fs::create_directories(g_Top + "/local");
  const char* root = std::getenv("CORVANE_BENCH_STORE");
  vantrel::objstore::StoreAddress address;
  std::string error;
  if (root != nullptr && !vantrel::objstore::ParseStoreRoot(root, &address, &error)) {
    std::fprintf(stderr, "CORVANE_BENCH_STORE: %s\n", error.c_str());
    return 2;
  }
  if (root != nullptr) {
    ::unsetenv("VTR_STORE_FOLDER");
    ::setenv("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR", 1);
    g_Bucket = address.bucket;
  } else {
    ::setenv("VTR_STORE_FOLDER", (g_Top + "/store").c_str(), 1);
  }
  address.bucket = g_Bucket;
  g_Prefix = "bench-" + std::to_string(::getpid()) + "/";
  g_Store = vantrel::objstore::OpenStore(address, &error);
  if (!g_Store) {
    std::fprintf(stderr, "cannot open the store: %s\n", error.c_str());
    return 2;
  }
  ::setenv("VTR_STORE_CACHE", (g_Top + "/cache").c_str(), 1);
  int status = 0;
  bool made = true;
  for (const bool store : {false, true}) {
    for (const int side : {256, 1024, 2048, 4096}) made = made && MakeGrid(store, side);
  }
  if (!made) {
    std::fprintf(stderr, "cannot make the bench grids\n");
    status = 1;
  } else {
    GDALAllRegister();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  GridIOExit();
  g_Store.reset();
  std::error_code ec;
  fs::remove_all(g_Top, ec);
  return status;
}
