// Reading a 4096 x 4096 float32 window that is aligned with its grid, row by row through the
// library, against GDAL reading the same cells itself (whole window in one call, and row by
// row). A nearest-neighbour window (shifted by half a cell) shows the mapped path. A 1024 x 1024
// rectangle opened, read and closed each time is what a block read of a layer not held in
// memory costs, beside GDAL doing the same. The same read with missing cells given the
// caller's value (what a hollow block load does), of a grid one cell in 97 of which is missing,
// for 256 x 256 and 1024 x 1024 rectangles.

#include <benchmark/benchmark.h>
#include <gdal.h>
#include <stdlib.h>

#include <cfloat>
#include <filesystem>
#include <string>
#include <vector>

#include "gridio/gridio.h"

namespace {

constexpr int kSide = 4096;
constexpr double kCell = 10.0;
std::string g_Grid;   // the grid folder made by main
std::string g_Holes;  // ... and the one with missing cells

void SetAlignedWindow(double shift) {
  double box[4] = {shift, shift, kSide * kCell + shift, kSide * kCell + shift};
  AccessWindowSet(box, kCell, box);
}

void ReadThroughLibrary(benchmark::State& state, double shift) {
  int type = 0;
  double size = 0;
  const int h = CellLayerOpen(g_Grid.c_str(), 1, 1, &type, &size);
  if (h < 0) {
    state.SkipWithError("cannot open the grid");
    return;
  }
  SetAlignedWindow(shift);
  std::vector<float> row(kSide);
  for (auto _ : state) {
    for (int r = 0; r < kSide; ++r) {
      if (GetWindowRowFloat(h, r, row.data()) < 0) state.SkipWithError("row read failed");
    }
    benchmark::DoNotOptimize(row.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kSide} * kSide * 4);
  CellLyrClose(h);
}

void BM_LibraryRowsAligned(benchmark::State& state) { ReadThroughLibrary(state, 0.0); }
void BM_LibraryRowsNearestNeighbour(benchmark::State& state) {
  ReadThroughLibrary(state, kCell / 2);
}

void ReadThroughGdal(benchmark::State& state, bool whole) {
  GDALDatasetH ds = GDALOpen((g_Grid + "/grid.tif").c_str(), GA_ReadOnly);
  if (ds == nullptr) {
    state.SkipWithError("cannot open the file");
    return;
  }
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  std::vector<float> cells(whole ? static_cast<std::size_t>(kSide) * kSide : kSide);
  for (auto _ : state) {
    if (whole) {
      if (GDALRasterIO(band, GF_Read, 0, 0, kSide, kSide, cells.data(), kSide, kSide,
                       GDT_Float32, 0, 0) != CE_None) {
        state.SkipWithError("read failed");
      }
    } else {
      for (int r = 0; r < kSide; ++r) {
        if (GDALRasterIO(band, GF_Read, 0, r, kSide, 1, cells.data(), kSide, 1, GDT_Float32, 0,
                         0) != CE_None) {
          state.SkipWithError("read failed");
        }
      }
    }
    benchmark::DoNotOptimize(cells.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kSide} * kSide * 4);
  GDALClose(ds);
}

void BM_GdalWholeWindow(benchmark::State& state) { ReadThroughGdal(state, true); }
void BM_GdalRows(benchmark::State& state) { ReadThroughGdal(state, false); }

constexpr int kRectSide = 1024;

void BM_LibraryRectangleOpened(benchmark::State& state) {
  SetAlignedWindow(0.0);
  std::vector<float> cells(static_cast<std::size_t>(kRectSide) * kRectSide);
  for (auto _ : state) {
    int type = 0;
    double size = 0;
    const int h = CellLayerOpen(g_Grid.c_str(), 1, 1, &type, &size);
    if (h < 0 ||
        GetWindowRectangleFloat(h, kRectSide, 2 * kRectSide, kRectSide, kRectSide,
                                cells.data()) < 0) {
      state.SkipWithError("rectangle read failed");
    }
    CellLyrClose(h);
    benchmark::DoNotOptimize(cells.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kRectSide} * kRectSide * 4);
}

void BM_GdalRectangleOpened(benchmark::State& state) {
  std::vector<float> cells(static_cast<std::size_t>(kRectSide) * kRectSide);
  for (auto _ : state) {
    GDALDatasetH ds = GDALOpen((g_Grid + "/grid.tif").c_str(), GA_ReadOnly);
    if (ds == nullptr ||
        GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 2 * kRectSide, kRectSide, kRectSide,
                     kRectSide, cells.data(), kRectSide, kRectSide, GDT_Float32, 0,
                     0) != CE_None) {
      state.SkipWithError("rectangle read failed");
    }
    if (ds != nullptr) GDALClose(ds);
    benchmark::DoNotOptimize(cells.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kRectSide} * kRectSide * 4);
}

void BM_LibraryRectangleAsOpened(benchmark::State& state) {
  SetAlignedWindow(0.0);
  const int side = static_cast<int>(state.range(0));
  std::vector<float> cells(static_cast<std::size_t>(side) * side);
  for (auto _ : state) {
    int type = 0;
    double size = 0;
    const int h = CellLayerOpen(g_Holes.c_str(), 1, 1, &type, &size);
    if (h < 0 || GetWindowRectangleFloatAs(h, kSide / 4, kSide / 2, side, side, -9999.0f,
                                           cells.data()) < 0) {
      state.SkipWithError("rectangle read failed");
    }
    CellLyrClose(h);
    benchmark::DoNotOptimize(cells.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t{side} * side * 4);
}

BENCHMARK(BM_LibraryRowsAligned)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GdalRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GdalWholeWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryRowsNearestNeighbour)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryRectangleOpened)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GdalRectangleOpened)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibraryRectangleAsOpened)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

// Writes the 4096 x 4096 grid through the library, every cell set, or with `holes` one cell in
// 97 missing.
bool MakeGrid(const std::string& folder, bool holes) {
  double box[4] = {0, 0, kSide * kCell, kSide * kCell};
  const int h = CellLayerCreate(folder.c_str(), 2, 1, 2, kCell, box);
  if (h < 0) return false;
  SetAlignedWindow(0.0);
  std::vector<float> row(kSide);
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) {
      const bool hole = holes && (static_cast<long long>(r) * kSide + c) % 97 == 0;
      row[c] = hole ? -FLT_MAX : static_cast<float>(r * 0.5 + c);
    }
    if (PutWindowRow(h, r, row.data()) < 0) return false;
  }
  return CellLyrClose(h) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (GridIOSetup() <= 0) return 1;
  char root[] = "/tmp/gridio_bench_XXXXXX";
  if (::mkdtemp(root) == nullptr) return 1;
  g_Grid = std::string(root) + "/grid4096";
  g_Holes = std::string(root) + "/holes4096";
  int status = 1;
  if (MakeGrid(g_Grid, false) && MakeGrid(g_Holes, true)) {
    benchmark::RunSpecifiedBenchmarks();
    status = 0;
  }
  GridIOExit();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  benchmark::Shutdown();
  return status;
}
