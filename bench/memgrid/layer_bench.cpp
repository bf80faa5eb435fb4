// A 1024 x 1024 block of the layer's own type from a 4096 x 4096 integer grid: the solid layer
// against memcpy of the same 4 MiB (and with the check of the stored grid's identity each
// request makes first), the hollow layer against GDAL RasterIO of the same window
// of the stored GeoTIFF; block writes of both layers (from warm and from cold caches) beside
// plain pwrite of the same bytes; float block merges, the test whether a float block is stored
// straight from its array, and a whole-grid write's missing-value mapping. Run: memgrid_bench
// (needs the raster library built beside it).
#include <benchmark/benchmark.h>
#include <gdal.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "memgrid/block_rows.h"
#include "memgrid/grid_writer.h"
#include "memgrid/mem_grid_hollow.h"
#include "memgrid/mem_grid_solid.h"
#include "protocol/packets.h"
#include "storage/gio.h"
#include "tests/support/grid_fixture.h"
#include "tests/support/request_packets.h"
#include "tests/support/server_process.h"

namespace vantrel {
namespace {

constexpr int kSide = 4096;
constexpr int kBlock = 1024;
constexpr int kBlockAt = 1536;  // first row and column of the block
constexpr std::size_t kBlockBytes = static_cast<std::size_t>(kBlock) * kBlock * 4;

// The library, a stored 4096 x 4096 integer grid, the window over it, and a loaded solid layer.
struct CBenchWorld {
  std::unique_ptr<CGIO_Holder> m_Holder;
  std::unique_ptr<testing_support::TempDir> m_Dir;
  std::string m_Path;
  std::unique_ptr<CVtrMemGrid_Solid> m_Solid;
  std::unique_ptr<CVtrMemGrid_Hollow> m_Hollow;
  std::string m_Error;

  CBenchWorld() {
    ::setenv("VTR_GRIDIO_LIB", MEMGRID_BENCH_GRIDIO, 1);
    m_Holder = std::make_unique<CGIO_Holder>();
    if (!m_Holder->IsReady()) {
      m_Error = "raster library not ready: " MEMGRID_BENCH_GRIDIO;
      return;
    }
    m_Dir = std::make_unique<testing_support::TempDir>();
    m_Path = m_Dir->Sub("big");
    testing_support::SetGridWindow(kSide, kSide, 0, 0, 1.0);
    {
      std::vector<int32_t> cells(static_cast<std::size_t>(kSide) * kSide);
      for (int r = 0; r < kSide; ++r) {
        for (int c = 0; c < kSide; ++c) cells[static_cast<std::size_t>(r) * kSide + c] = r * 7 + c;
      }
      const CGridWindow& window = CGIO::AccessWindow();
      testing_support::WriteLibraryGrid(m_Path, 1, 1.0, window.m_Box, kSide, kSide, cells.data());
    }
    m_Solid = std::make_unique<CVtrMemGrid_Solid>(m_Path, nullptr);
    m_Hollow = std::make_unique<CVtrMemGrid_Hollow>(m_Path, nullptr);
    if (m_Solid->Load("") != ErrNone || m_Hollow->Open("") != ErrNone) m_Error = "layers did not open";
  }
};

std::unique_ptr<CBenchWorld>& WorldHolder() {
  static std::unique_ptr<CBenchWorld> world;
  return world;
}

CBenchWorld& World() {
  if (!WorldHolder()) WorldHolder() = std::make_unique<CBenchWorld>();
  return *WorldHolder();
}

std::shared_ptr<CVtrPk_BlockOp> BlockPacket(int32_t type) {
  return testing_support::BlockPacket("", type, kBlockAt, kBlockAt, kBlock, kBlock,
                                      CGIO::MissingInt(), CGIO::MissingFloat());
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockBytes);
}

// Baseline: one 4 MiB memcpy between buffers that are already paged in.
void BM_Memcpy4MiB(benchmark::State& state) {
  std::vector<char> from(kBlockBytes, 1), to(kBlockBytes, 2);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kBlockBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}

// The solid layer into a packet whose array is already sized (as memcpy's destination is).
void BM_SolidGetBlock(benchmark::State& state) {
  if (!World().m_Error.empty()) return state.SkipWithError(World().m_Error.c_str());
  auto p = BlockPacket(1);
  for (auto _ : state) {
    if (World().m_Solid->GetBlock(p.get()) != ErrNone) return state.SkipWithError("GetBlock failed");
    benchmark::DoNotOptimize(p->m_BlkDataINT.data());
  }
  SetBytes(state);
}

// BM_SolidGetBlock with the check every request makes of a cached layer first: the stored
// grid's identity compared with the one the layer recorded (unchanged here, so nothing is read
// again). Beside BM_SolidGetBlock, the check's share of a block read.
void BM_SolidRefreshGetBlock(benchmark::State& state) {
  if (!World().m_Error.empty()) return state.SkipWithError(World().m_Error.c_str());
  auto p = BlockPacket(1);
  for (auto _ : state) {
    if (World().m_Solid->Refresh() != ErrNone) return state.SkipWithError("Refresh failed");
    if (World().m_Solid->GetBlock(p.get()) != ErrNone) return state.SkipWithError("GetBlock failed");
    benchmark::DoNotOptimize(p->m_BlkDataINT.data());
  }
  SetBytes(state);
}

// The check alone.
void BM_SolidRefreshUnchanged(benchmark::State& state) {
  if (!World().m_Error.empty()) return state.SkipWithError(World().m_Error.c_str());
  for (auto _ : state) {
    if (World().m_Solid->Refresh() != ErrNone) return state.SkipWithError("Refresh failed");
  }
}

// The block asked with a missing value of its own: every cell goes through the select that maps
// the layer's missing value to the packet's.
void BM_SolidGetBlockOwnMissing(benchmark::State& state) {
  if (!World().m_Error.empty()) return state.SkipWithError(World().m_Error.c_str());
  auto p = BlockPacket(1);
  p->m_MissingINT = -9999;
  for (auto _ : state) {
    if (World().m_Solid->GetBlock(p.get()) != ErrNone) return state.SkipWithError("GetBlock failed");
    benchmark::DoNotOptimize(p->m_BlkDataINT.data());
  }
  SetBytes(state);
}

// The same with a fresh packet each time: the response array is allocated and paged in too.
void BM_SolidGetBlockFreshPacket(benchmark::State& state) {
  if (!World().m_Error.empty()) return state.SkipWithError(World().m_Error.c_str());
  for (auto _ : state) {
    auto p = BlockPacket(1);
    if (World().m_Solid->GetBlock(p.get()) != ErrNone) return state.SkipWithError("GetBlock failed");
    benchmark::DoNotOptimize(p->m_BlkDataINT.data());
  }
  SetBytes(state);
}

// Float cells asked of the integer layer: the converting loop instead of memcpy.
void BM_SolidGetBlockConverted(benchmark::State& state) {
  if (!World().m_Error.empty()) return state.SkipWithError(World().m_Error.c_str());
  auto p = BlockPacket(2);
  for (auto _ : state) {
    if (World().m_Solid->GetBlock(p.get()) != ErrNone) return state.SkipWithError("GetBlock failed");
    benchmark::DoNotOptimize(p->m_BlkDataFLT.data());
  }
  SetBytes(state);
}

// A float layer held in memory only (never stored): cells r * 7 + c + 0.5, every 97th missing.
CVtrMemGrid_Solid& FloatLayer() {
  static std::unique_ptr<CVtrMemGrid_Solid> layer;
  if (!layer) {
    layer = std::make_unique<CVtrMemGrid_Solid>("", nullptr);
    layer->m_GrdCellType = 2;
    layer->m_GrdCountY = kSide;
    layer->m_GrdCountX = kSide;
    layer->FloatCells().resize(static_cast<std::size_t>(kSide) * kSide);
    for (std::size_t i = 0; i < layer->FloatCells().size(); ++i) {
      layer->FloatCells()[i] =
          i % 97 == 0 ? CGIO::MissingFloat() : static_cast<float>((i / kSide) * 7 + i % kSide) + 0.5f;
    }
  }
  return *layer;
}

// Integer cells asked of a float layer: every cell converted from float to integer.
void BM_SolidGetBlockFloatAsInt(benchmark::State& state) {
  if (!World().m_Error.empty()) return state.SkipWithError(World().m_Error.c_str());
  CVtrMemGrid_Solid& layer = FloatLayer();
  auto p = BlockPacket(1);
  for (auto _ : state) {
    if (layer.GetBlock(p.get()) != ErrNone) return state.SkipWithError("GetBlock failed");
    benchmark::DoNotOptimize(p->m_BlkDataINT.data());
  }
  SetBytes(state);
}

// A block of the layer's type, no missing cell, that covers its tiles whole, with cells that
// change from one write to the next (as a client's blocks do).
std::shared_ptr<CVtrPk_BlockOp> WritePacket() {
  auto p = BlockPacket(1);
  p->m_BlkDataINT.resize(static_cast<std::size_t>(kBlock) * kBlock);
  for (std::size_t i = 0; i < p->m_BlkDataINT.size(); ++i) {
    p->m_BlkDataINT[i] = static_cast<int32_t>(i % 100000);
  }
  p->m_Transparency = 0;
  return p;
}

// A float block merged (replace) into the integer layer in memory, not saved: every cell
// converted from float to integer on its way in.
void BM_SolidMergeFloatIntoInt(benchmark::State& state) {
  if (!World().m_Error.empty()) return state.SkipWithError(World().m_Error.c_str());
  auto p = BlockPacket(2);
  p->m_BlkDataFLT.resize(static_cast<std::size_t>(kBlock) * kBlock);
  for (std::size_t i = 0; i < p->m_BlkDataFLT.size(); ++i) {
    p->m_BlkDataFLT[i] = static_cast<float>(i % 100000) - 0.75f;
  }
  p->m_Transparency = 0;
  for (auto _ : state) {
    if (World().m_Solid->MergeBlock(p.get()) != ErrNone) return state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(World().m_Solid->IntCells().data());
  }
  SetBytes(state);
}

// An integer block merged (replace) into the integer layer in memory, not saved: the block's
// missing value (none of its cells) becomes the facade's, the rest goes in as it is.
void BM_SolidMergeReplaceInt(benchmark::State& state) {
  if (!World().m_Error.empty()) return state.SkipWithError(World().m_Error.c_str());
  auto p = WritePacket();
  p->m_MissingINT = -9999;
  for (auto _ : state) {
    if (World().m_Solid->MergeBlock(p.get()) != ErrNone) return state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(World().m_Solid->IntCells().data());
  }
  SetBytes(state);
}

// An integer block added (transparency 2) into the integer layer in memory, not saved.
void BM_SolidMergeAddInt(benchmark::State& state) {
  if (!World().m_Error.empty()) return state.SkipWithError(World().m_Error.c_str());
  auto p = BlockPacket(1);
  p->m_BlkDataINT.assign(static_cast<std::size_t>(kBlock) * kBlock, 3);
  p->m_Transparency = 2;
  for (auto _ : state) {
    if (World().m_Solid->MergeBlock(p.get()) != ErrNone) return state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(World().m_Solid->IntCells().data());
  }
  SetBytes(state);
}

// A float block of the float layer's type, every 4099th cell the block's missing value -9999
// and every 4111th a NaN (both missing), merged by `transparency` into the layer in memory.
void MergeFloat(benchmark::State& state, int32_t transparency) {
  if (!World().m_Error.empty()) return state.SkipWithError(World().m_Error.c_str());
  CVtrMemGrid_Solid& layer = FloatLayer();
  auto p = BlockPacket(2);
  p->m_BlkDataFLT.resize(static_cast<std::size_t>(kBlock) * kBlock);
  for (std::size_t i = 0; i < p->m_BlkDataFLT.size(); ++i) {
    p->m_BlkDataFLT[i] = i % 4099 == 0   ? -9999.0f
                         : i % 4111 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                         : static_cast<float>(i % 100000) + 0.25f;
  }
  p->m_MissingFLT = -9999.0f;
  p->m_Transparency = transparency;
  for (auto _ : state) {
    if (layer.MergeBlock(p.get()) != ErrNone) return state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(layer.FloatCells().data());
  }
  SetBytes(state);
}
void BM_SolidMergeReplaceFloat(benchmark::State& state) { MergeFloat(state, 0); }
void BM_SolidMergeTransparentFloat(benchmark::State& state) { MergeFloat(state, 1); }
void BM_SolidMergeAddFloat(benchmark::State& state) { MergeFloat(state, 2); }

// Whether a 1024 x 1024 float block without missing cells, under the facade's missing value,
// may be stored straight from its array (the test every block write of the layer's type makes
// before choosing how to store it).
void BM_FloatBlockKeepsItsCells(benchmark::State& state) {
  auto p = BlockPacket(2);
  p->m_BlkDataFLT.assign(static_cast<std::size_t>(kBlock) * kBlock, 1.5f);
  const CBlockSpan span = WholeLayerSpan(kBlock, kBlock);
  p->m_BlkMinY = p->m_BlkMaxX = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ReplaceKeepsBlockCells(*p, span, CellType::kFloat));
  }
  SetBytes(state);
}

// A whole-grid write's missing cells given the library's value, 1024 x 1024 float cells of
// which every 4099th holds the writer's value and every 4111th is NaN (planted again before each
// pass, which costs a few hundred stores): under a writer's value of its own (-9999), and under
// the library's own value.
void MapFloatRows(benchmark::State& state, float writer_missing) {
  std::vector<float> cells(static_cast<std::size_t>(kBlock) * kBlock);
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<float>(i % 100000) + 0.25f;
  for (auto _ : state) {
    for (std::size_t i = 0; i < cells.size(); i += 4099) cells[i] = writer_missing;
    for (std::size_t i = 1; i < cells.size(); i += 4111) {
      cells[i] = std::numeric_limits<float>::quiet_NaN();
    }
    CMissingSwap swap(CellType::kFloat, CGIO::MissingInt(), writer_missing);
    swap.MapRows(cells.data(), kBlock, kBlock);
    benchmark::DoNotOptimize(cells.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}
void BM_MissingSwapFloatOwnValue(benchmark::State& state) { MapFloatRows(state, -9999.0f); }
void BM_MissingSwapFloatLibraryValue(benchmark::State& state) {
  MapFloatRows(state, CGIO::MissingFloat());
}

// The solid layer's block write: merged into the layer and stored in place in the grid file
// (new room for each tile, committed through the journal), as each BlockWrite request does.
// A block stored first hands its arrays over to the layer, so each write gets a fresh copy of
// the block (not timed).
void BM_SolidPutBlock(benchmark::State& state) {
  if (!World().m_Error.empty()) return state.SkipWithError(World().m_Error.c_str());
  const auto block = WritePacket();
  for (auto _ : state) {
    state.PauseTiming();
    block->m_BlkDataINT[0] += 1;
    auto p = std::make_shared<CVtrPk_BlockOp>(*block);
    state.ResumeTiming();
    if (World().m_Solid->PutBlock(p.get()) != ErrNone) return state.SkipWithError("PutBlock failed");
  }
  SetBytes(state);
}

// Writes over 64 MiB, so that no cell of the block, the layer or the file's pages is left in
// the processor's caches (as on a server whose caches the upload and other work went through).
void EvictCaches() {
  static std::vector<char> sweep(std::size_t{64} << 20);
  for (std::size_t i = 0; i < sweep.size(); i += 64) sweep[i] = static_cast<char>(sweep[i] + 1);
  benchmark::ClobberMemory();
}

// BM_SolidPutBlock from cold caches (the sweep is not timed).
void BM_SolidPutBlockCold(benchmark::State& state) {
  if (!World().m_Error.empty()) return state.SkipWithError(World().m_Error.c_str());
  const auto block = WritePacket();
  for (auto _ : state) {
    state.PauseTiming();
    block->m_BlkDataINT[0] += 1;
    auto p = std::make_shared<CVtrPk_BlockOp>(*block);
    EvictCaches();
    state.ResumeTiming();
    if (World().m_Solid->PutBlock(p.get()) != ErrNone) return state.SkipWithError("PutBlock failed");
  }
  SetBytes(state);
}

// The hollow layer's block write: stored in place straight from the block's array.
void BM_HollowPutBlock(benchmark::State& state) {
  if (!World().m_Error.empty()) return state.SkipWithError(World().m_Error.c_str());
  auto p = WritePacket();
  for (auto _ : state) {
    p->m_BlkDataINT[0] += 1;
    if (World().m_Hollow->PutBlock(p.get()) != ErrNone) return state.SkipWithError("PutBlock failed");
  }
  SetBytes(state);
}

// The hollow layer's block write of a block with missing cells: merged band by band in a buffer
// (its missing cells become the facade's) and stored from there.
void BM_HollowPutBlockWithMissing(benchmark::State& state) {
  if (!World().m_Error.empty()) return state.SkipWithError(World().m_Error.c_str());
  auto p = WritePacket();
  p->m_MissingINT = -9999;
  for (std::size_t i = 0; i < p->m_BlkDataINT.size(); i += 4099) p->m_BlkDataINT[i] = -9999;
  for (auto _ : state) {
    p->m_BlkDataINT[1] += 1;
    if (World().m_Hollow->PutBlock(p.get()) != ErrNone) return state.SkipWithError("PutBlock failed");
  }
  SetBytes(state);
}

// Baseline: the same 4 MiB written as 16 tiles of 256 KiB into a file's page cache, pwrite
// after pwrite, without opening, merging or committing anything.
void BM_Pwrite16Tiles(benchmark::State& state) {
  if (!World().m_Error.empty()) return state.SkipWithError(World().m_Error.c_str());
  const std::string file = World().m_Dir->Sub("pwrite.bin");
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return state.SkipWithError("cannot make the file");
  std::vector<char> cells(kBlockBytes, 5);
  constexpr std::size_t kTile = kBlockBytes / 16;
  for (auto _ : state) {
    for (std::size_t k = 0; k < 16; ++k) {
      if (::pwrite(fd, cells.data() + k * kTile, kTile, static_cast<off_t>(k * kTile)) !=
          static_cast<ssize_t>(kTile)) {
        ::close(fd);
        return state.SkipWithError("pwrite failed");
      }
    }
  }
  ::close(fd);
  SetBytes(state);
}

// Baseline: GDAL opens the stored GeoTIFF, reads the block's window with RasterIO and closes it,
// which is the work a hollow read has to do on every request.
void BM_GdalRasterIOOpenReadClose(benchmark::State& state) {
  if (!World().m_Error.empty()) return state.SkipWithError(World().m_Error.c_str());
  GDALAllRegister();
  const std::string file = World().m_Path + "/grid.tif";
  std::vector<int32_t> cells(static_cast<std::size_t>(kBlock) * kBlock);
  for (auto _ : state) {
    GDALDatasetH ds = GDALOpen(file.c_str(), GA_ReadOnly);
    if (ds == nullptr) return state.SkipWithError("GDALOpen failed");
    const CPLErr err = GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, kBlockAt, kBlockAt, kBlock,
                                    kBlock, cells.data(), kBlock, kBlock, GDT_Int32, 0, 0);
    GDALClose(ds);
    if (err != CE_None) return state.SkipWithError("RasterIO failed");
    benchmark::DoNotOptimize(cells.data());
  }
  SetBytes(state);
}

// For reference: the same with the block's rows read across the whole window width, which is
// what reading one window row per block row has to fetch (4 x the block's cells here).
void BM_GdalRasterIOFullRowsOpenReadClose(benchmark::State& state) {
  if (!World().m_Error.empty()) return state.SkipWithError(World().m_Error.c_str());
  GDALAllRegister();
  const std::string file = World().m_Path + "/grid.tif";
  std::vector<int32_t> cells(static_cast<std::size_t>(kSide) * kBlock);
  for (auto _ : state) {
    GDALDatasetH ds = GDALOpen(file.c_str(), GA_ReadOnly);
    if (ds == nullptr) return state.SkipWithError("GDALOpen failed");
    const CPLErr err = GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, kBlockAt, kSide,
                                    kBlock, cells.data(), kSide, kBlock, GDT_Int32, 0, 0);
    GDALClose(ds);
    if (err != CE_None) return state.SkipWithError("RasterIO failed");
    benchmark::DoNotOptimize(cells.data());
  }
  SetBytes(state);
}

// For reference: RasterIO of the same window on a dataset kept open (its block cache warm).
void BM_GdalRasterIOKeptOpen(benchmark::State& state) {
  if (!World().m_Error.empty()) return state.SkipWithError(World().m_Error.c_str());
  GDALAllRegister();
  const std::string file = World().m_Path + "/grid.tif";
  GDALDatasetH ds = GDALOpen(file.c_str(), GA_ReadOnly);
  if (ds == nullptr) return state.SkipWithError("GDALOpen failed");
  std::vector<int32_t> cells(static_cast<std::size_t>(kBlock) * kBlock);
  for (auto _ : state) {
    const CPLErr err = GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, kBlockAt, kBlockAt,
                                    kBlock, kBlock, cells.data(), kBlock, kBlock, GDT_Int32, 0, 0);
    if (err != CE_None) break;
    benchmark::DoNotOptimize(cells.data());
  }
  GDALClose(ds);
  SetBytes(state);
}

void BM_HollowGetBlock(benchmark::State& state) {
  if (!World().m_Error.empty()) return state.SkipWithError(World().m_Error.c_str());
  auto p = BlockPacket(1);
  for (auto _ : state) {
    if (World().m_Hollow->GetBlock(p.get()) != ErrNone) return state.SkipWithError("GetBlock failed");
    benchmark::DoNotOptimize(p->m_BlkDataINT.data());
  }
  SetBytes(state);
}

BENCHMARK(BM_Memcpy4MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolidGetBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolidRefreshGetBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolidRefreshUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolidGetBlockOwnMissing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolidGetBlockFreshPacket)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolidGetBlockConverted)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolidGetBlockFloatAsInt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolidMergeFloatIntoInt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolidMergeReplaceInt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolidMergeAddInt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolidMergeReplaceFloat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolidMergeTransparentFloat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolidMergeAddFloat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloatBlockKeepsItsCells)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MissingSwapFloatOwnValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MissingSwapFloatLibraryValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolidPutBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolidPutBlockCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HollowPutBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HollowPutBlockWithMissing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pwrite16Tiles)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GdalRasterIOOpenReadClose)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GdalRasterIOFullRowsOpenReadClose)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GdalRasterIOKeptOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HollowGetBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrel

// The world (library, stored grid, layers) is released before exit handlers run, while the
// raster library's own state still lives.
int main(int argc, char** argv) {
  ::benchmark::Initialize(&argc, argv);
  if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  vantrel::WorldHolder().reset();
  return 0;
}
