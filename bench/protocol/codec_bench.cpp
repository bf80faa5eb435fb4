// Encoding and decoding a whole-grid packet of 16 Mi float cells (64 MiB), beside a plain copy
// of the same bytes. Three copy baselines: into a buffer that is already mapped (what encoding
// into a reused string does), into a freshly allocated one (what decoding into a new packet
// must do, since the cells land in new memory), and into fresh memory with the huge-page hint
// that the codec gives its own large buffers.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "protocol/archive.h"
#include "protocol/coding.h"
#include "protocol/packets.h"

namespace vantrel {
namespace {

constexpr std::size_t kCells = std::size_t{16} << 20;
constexpr std::size_t kCellBytes = kCells * sizeof(float);

std::shared_ptr<CVtrPk_GridOp> BigGridOp() {
  auto op = std::make_shared<CVtrPk_GridOp>();
  op->m_Signature = g_Signature;
  op->m_ActionID = GridLoad;
  op->m_ActionType = atResponse;
  op->m_GridName = "grids/big";
  op->m_GrdCellType = 2;
  op->m_GrdCountY = 4096;
  op->m_GrdCountX = 4096;
  op->m_GrdDataFLT.resize(kCells);
  for (std::size_t i = 0; i < kCells; ++i)
    op->m_GrdDataFLT[i] = static_cast<float>(i % 1000) * 0.5f;
  return op;
}

const std::shared_ptr<CVtrPk_GridOp>& Packet() {
  static const auto op = BigGridOp();
  return op;
}

void BM_MemcpyWarm(benchmark::State& state) {
  const float* src = Packet()->m_GrdDataFLT.data();
  std::unique_ptr<char[]> dst(new char[kCellBytes]);
  std::memset(dst.get(), 1, kCellBytes);  // map every page before timing
  for (auto _ : state) {
    std::memcpy(dst.get(), src, kCellBytes);
    benchmark::DoNotOptimize(dst.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCellBytes));
}

void BM_MemcpyFresh(benchmark::State& state) {
  const float* src = Packet()->m_GrdDataFLT.data();
  for (auto _ : state) {
    char* dst = static_cast<char*>(std::malloc(kCellBytes));
    std::memcpy(dst, src, kCellBytes);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
    std::free(dst);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCellBytes));
}

// Fresh memory with the huge-page hint the codec gives its large buffers.
void BM_MemcpyFreshAdvised(benchmark::State& state) {
  const float* src = Packet()->m_GrdDataFLT.data();
  for (auto _ : state) {
    char* dst = static_cast<char*>(std::malloc(kCellBytes));
    coding::AdviseHugePages(dst, kCellBytes);
    std::memcpy(dst, src, kCellBytes);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
    std::free(dst);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCellBytes));
}

// Into one string reused across iterations, as a connection that keeps its buffer would.
void BM_EncodeReused(benchmark::State& state) {
  const auto& op = Packet();
  std::string out;
  EncodePacket(op.get(), &out);
  for (auto _ : state) {
    out.clear();
    EncodePacket(op.get(), &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCellBytes));
}

// Into a new string every time.
void BM_EncodeFresh(benchmark::State& state) {
  const auto& op = Packet();
  for (auto _ : state) {
    std::string out = EncodePacket(op);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCellBytes));
}

// Into a new packet every time, as the connection does.
void BM_Decode(benchmark::State& state) {
  const std::string archive = EncodePacket(Packet());
  std::string error;
  for (auto _ : state) {
    PacketPtr packet;
    if (!DecodePacket(archive.data(), archive.size(), &packet, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(packet.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCellBytes));
}

BENCHMARK(BM_MemcpyWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyFresh)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyFreshAdvised)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeReused)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeFresh)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
