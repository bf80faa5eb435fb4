// Feeds request packets into the request processor over a temporary root with a few small
// grids: every action, packets decoded from archives or built with arbitrary members, in solid
// and hollow mode, with and without forced window setups.
//
// Input: one setup byte, then up to kMaxRequests records. Setup bit 0 chooses hollow mode (the
// cache's RAM seam reports no free memory) or solid mode (it reports kSolidRamMB); bit 1 makes
// window setups forced (I/O mode 2); bits 2-3 choose the first window (none, from g_int, from
// g_half, or an explicit one). A record whose first byte is 0xC0 or more is a 16-bit length and
// that many bytes of archive; any other record is a packet built from the bytes that follow.
//
// Every answer is checked: never empty, always a response, its cells present only on success
// and then exactly as many as the block asks for, blocks of a negative size or beyond what one
// block may hold refused, and the answer encodable as the server would send it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cache/layer_cache.h"
#include "fuzz/fuzz_root.h"
#include "fuzz/request_builder.h"
#include "memgrid/block_rows.h"
#include "protocol/archive.h"
#include "protocol/packets.h"
#include "requests/request_processor.h"
#include "shell/multi_log.h"
#include "storage/gio.h"

namespace {

using namespace vantrel;
using fuzzing::CByteSource;

constexpr int kMaxRequests = 12;
// Free memory the seam reports in solid mode: small, so that fillers and solid layers stay
// within 16 MiB whatever window an input sets up.
constexpr uint32_t kSolidRamMB = 16;
// Windows wider than this would make every hollow row buffer huge; an input that sets one up
// ends there (the process must not be asked for gigabytes).
constexpr int32_t kMaxWindowCols = 1 << 14;
// Blocks between this many cells and the most a block may hold would be allocated for real.
constexpr int64_t kMaxFuzzBlockCells = 1 << 20;
constexpr int64_t kMaxFuzzBlockSide = 1 << 16;
// Taller windows make every solid layer and every block walk long.
constexpr int32_t kMaxWindowRows = 1 << 20;

#define FUZZ_CHECK(condition, what)                                                   \
  do {                                                                                \
    if (!(condition)) {                                                               \
      std::fprintf(stderr, "fuzz_requests: %s (%s:%d)\n", what, __FILE__, __LINE__); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

struct FuzzState {
  fuzzing::CFuzzRoot root;
  std::shared_ptr<IVtrLog> log = CreateLog(false, true, "/dev/null");
  std::unique_ptr<CVtrIO> processors[2];
  bool dirty = false;  // the root may differ from its pristine content
  FuzzState() {
    processors[0] = std::make_unique<CVtrIO>(root.Root(), 1, log.get());
    processors[1] = std::make_unique<CVtrIO>(root.Root(), 2, log.get());
  }
};

FuzzState& State() {
  static FuzzState* state = new FuzzState();  // lives to the end of the process
  return *state;
}

bool Mutates(int32_t id) {
  return id == GridWrite || id == BlockWrite || id == GridKill || id == GridCreate ||
         id == GridCopy;
}

// No window, an empty cache and solid mode, whatever the last input left.
void ResetFacade(const std::string& root) {
  if (CLayerCache::IsHollowMode() || CLayerCache::StrategyMode() == 0) {
    CLayerCache::SetAvailableRamSource([] { return 7u; });  // just solid, three fillers
    CLayerCache::SetAccessWindow(root, 1, 1, 0, 0, 1, true);
  }
  CLayerCache::ClearCache();
  CGIO::AccessWindow().Clear();
  CGIO::RootFolder().clear();
}

// Whether the processor may be given `packet` without the process allocating gigabytes.
bool WithinBounds(const CVtrPacket& packet) {
  const auto* block = dynamic_cast<const CVtrPk_BlockOp*>(&packet);
  if (block == nullptr) return true;
  const int64_t rows = block->m_GrdCountY, cols = block->m_GrdCountX;
  if (rows < 0 || cols < 0 || rows * cols > kMaxBlockCells) return true;  // refused outright
  // An empty block of many rows still walks every row it shares with the window.
  return rows * cols <= kMaxFuzzBlockCells && rows <= kMaxFuzzBlockSide &&
         cols <= kMaxFuzzBlockSide;
}

void CheckResponse(const PacketPtr& response, int32_t id, int64_t block_rows,
                   int64_t block_cols) {
  FUZZ_CHECK(response != nullptr, "empty response");
  FUZZ_CHECK(response->m_ActionType == atResponse, "response not marked atResponse");
  const ErrorCode code = response->m_ErrorCode;
  const bool keeps_data = code == ErrNone || code == ErrGridAccessWindowExists;
  if (const auto* op = dynamic_cast<const CVtrPk_GridOp*>(response.get())) {
    if (!keeps_data) {
      FUZZ_CHECK(op->m_GrdDataINT.empty() && op->m_GrdDataFLT.empty(), "failed answer with cells");
    }
  }
  if (const auto* block = dynamic_cast<const CVtrPk_BlockOp*>(response.get())) {
    if (!keeps_data) {
      FUZZ_CHECK(block->m_BlkDataINT.empty() && block->m_BlkDataFLT.empty(),
                 "failed block answer with cells");
    }
    const bool oversized = block_rows < 0 || block_cols < 0 ||
                           block_rows * block_cols > kMaxBlockCells;
    if ((id == BlockLoad || id == BlockWrite) && oversized) {
      FUZZ_CHECK(code != ErrNone, "a block of impossible size answered ErrNone");
    }
    if (id == BlockLoad && code == ErrNone) {
      const auto cells = static_cast<std::size_t>(block_rows * block_cols);
      const bool is_int = block->m_GrdCellType == 1;
      FUZZ_CHECK(block->m_GrdCellType == 1 || block->m_GrdCellType == 2, "cell type unsettled");
      // Cells lent to the answer stand for the array of its type, which is then empty.
      const CLentCells& lent = block->m_BlkLent;
      const bool lent_cells = lent.m_Owner != nullptr;
      if (lent_cells) FUZZ_CHECK(lent.StandsFor(is_int), "cells lent of the other type");
      const std::size_t own = is_int ? block->m_BlkDataINT.size() : block->m_BlkDataFLT.size();
      FUZZ_CHECK((lent_cells ? lent.m_Count : own) == cells, "block answer of the wrong size");
      FUZZ_CHECK(!lent_cells || own == 0, "block answer with lent and own cells");
      FUZZ_CHECK((is_int ? block->m_BlkDataFLT.size() : block->m_BlkDataINT.size()) == 0,
                 "block answer with both arrays");
    }
    if (id == BlockWrite) {
      FUZZ_CHECK(block->m_BlkDataINT.empty() && block->m_BlkDataFLT.empty(),
                 "block write answered with cells");
    }
  }
  // The server encodes every answer it sends; what it encodes must decode to the same bytes.
  const std::string bytes = EncodePacket(response);
  PacketPtr again;
  std::string error;
  FUZZ_CHECK(DecodePacket(bytes.data(), bytes.size(), &again, &error), "answer does not decode");
  FUZZ_CHECK(EncodePacket(again) == bytes, "answer does not round-trip");
}

// Sends one request; false when the input should end here.
bool Send(FuzzState& state, CVtrIO& processor, PacketPtr request) {
  if (request && !WithinBounds(*request)) return false;
  const int32_t id = request ? static_cast<int32_t>(request->m_ActionID) : -1;
  int64_t block_rows = 0, block_cols = 0;
  if (const auto* block = dynamic_cast<const CVtrPk_BlockOp*>(request.get())) {
    block_rows = block->m_GrdCountY;
    block_cols = block->m_GrdCountX;
  }
  if (Mutates(id)) state.dirty = true;
  std::string error;
  PacketPtr response = processor.ProcessRequest(request, &error);
  CheckResponse(response, id, block_rows, block_cols);
  if (Mutates(id) || id == GridDescribe || id == AccWndSet) {
    FUZZ_CHECK(state.root.OutsideIntact(), "a request changed the folder beside the root");
  }
  return CGIO::AccessWindow().m_Cols <= kMaxWindowCols &&
         CGIO::AccessWindow().m_Rows <= kMaxWindowRows;
}

void SetUpWindow(FuzzState& state, CVtrIO& processor, int choice) {
  if (choice == 0) return;
  PacketPtr packet;
  if (choice == 3) {
    auto make = std::make_shared<CVtrPk_AccWndMake>();
    make->m_GrdCountY = 10;
    make->m_GrdCountX = 12;
    make->m_CellSize = 10;
    make->m_ActionID = AccWndMake;
    packet = make;
  } else {
    auto set = std::make_shared<CVtrPk_AccWndSet>();
    set->m_GridName = choice == 1 ? "g_int" : "g_half";
    set->m_ActionID = AccWndSet;
    packet = set;
  }
  packet->m_ActionType = atRequest;
  packet->m_Signature = g_Signature;
  Send(state, processor, packet);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzState& state = State();
  if (state.dirty) {
    state.root.Restore();
    state.dirty = false;
  }
  CByteSource in(data, size);
  const uint8_t setup = in.U8();
  ResetFacade(state.root.Root());
  const bool hollow = (setup & 1) != 0;
  CLayerCache::SetAvailableRamSource([hollow] { return hollow ? 0u : kSolidRamMB; });
  CVtrIO& processor = *state.processors[(setup >> 1) & 1];
  SetUpWindow(state, processor, (setup >> 2) & 3);

  for (int i = 0; i < kMaxRequests && !in.Empty(); ++i) {
    const uint8_t kind = in.U8();
    PacketPtr request;
    if (kind >= 0xC0) {
      std::size_t taken = 0;
      const uint8_t* bytes = in.Take(in.U16() % 8192, &taken);
      std::string error;
      if (!DecodePacket(reinterpret_cast<const char*>(bytes), taken, &request, &error)) continue;
    } else {
      fuzzing::BuildContext context{state.root.Root(), CGIO::AccessWindow()};
      request = fuzzing::BuildPacket(&in, context);
    }
    if (!Send(state, processor, request)) break;
  }
  return 0;
}
