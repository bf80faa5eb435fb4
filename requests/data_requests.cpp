// Whole-grid and block loads and writes. Cells are reached through the layers that the cache
// hands out; whole-grid requests are refused while new layers are hollow (block-only mode) by
// the handler frame (request_processor.cpp). A layer whose write failed may hold cells that were
// never stored, and a layer that failed reset itself, so either leaves the cache and the next
// request reads the stored grid again.
#include <cstddef>
#include <string>

#include "cache/answer_budget.h"
#include "cache/layer_cache.h"
#include "memgrid/grid_stream.h"
#include "memgrid/mem_grid.h"
#include "protocol/packets.h"
#include "requests/request_processor.h"

namespace vantrel {
namespace {

// A layer leaves the cache after a failed write (its cells in memory may differ from the stored
// grid) and after any failure that reset it (a hollow layer whose grid went away), so that the
// next request opens the grid afresh.
void ForgetFailedLayer(const std::shared_ptr<CVtrMemGrid>& layer, ErrorCode code, bool wrote) {
  if (code == ErrNone) return;
  if (wrote || layer->m_Status != ErrNone) CLayerCache::ForgetLayer(layer);
}

}  // namespace

PacketPtr CVtrIO::ProcessGridLoad(const PacketPtr& request, CVtrPk_GridOp* packet) {
  // The answer carries the window's cells: refused before anything is done when answers in
  // flight hold too much memory already.
  const CGridWindow& window = CGIO::AccessWindow();
  auto charge = CAnswerBudget::Charge(CellBytes(window.m_Rows, window.m_Cols));
  if (!charge) return MakeResponse(request, m_Log, ErrGridMemAlloc);

  int32_t result = ErrNone;
  const auto layer = CLayerCache::GetLayer(packet->m_GridName, &result, CLayerCells::kStored,
                                           CLayerCaching::kCached);
  if (!layer) return MakeResponse(request, m_Log, static_cast<ErrorCode>(result));

  packet->m_Hold = std::move(charge);
  packet->m_GridName = layer->m_Path;
  packet->m_GrdCountY = layer->m_GrdCountY;
  packet->m_GrdCountX = layer->m_GrdCountX;
  packet->m_CoordYLL = layer->m_CoordYLL;
  packet->m_CoordXLL = layer->m_CoordXLL;
  packet->m_CellSize = layer->m_CellSize;
  packet->m_GrdCellType = layer->m_GrdCellType;
  // A cached layer lends its cells; else the one copy of them. Either way missing cells go out
  // in the value the client asked for.
  // The array of the other type goes back as it came.
  if (layer->LendCells(packet->m_MissingINT, packet->m_MissingFLT, &packet->m_GrdLent)) {
    if (CellTypeOf(layer->m_GrdCellType) == CellType::kInt) {
      IntCells().swap(packet->m_GrdDataINT);
    } else {
      FloatCells().swap(packet->m_GrdDataFLT);
    }
  } else if (CellTypeOf(layer->m_GrdCellType) == CellType::kInt) {
    ReplaceValue(layer->IntCells(), CGIO::MissingInt(), &packet->m_GrdDataINT,
                 packet->m_MissingINT);
  } else {
    ReplaceValue(layer->FloatCells(), CGIO::MissingFloat(), &packet->m_GrdDataFLT,
                 packet->m_MissingFLT);
  }
  return MakeResponse(request, m_Log, ErrNone);
}

std::shared_ptr<IVtrArrival> CVtrIO::BeginGridWriteArrival(const CVtrPacket& head,
                                                           bool int_cells, char* cells,
                                                           std::size_t bytes) {
  // Only a write that ProcessGridWrite will store whole through the window as it stands: the
  // same checks as the handler and the solid layer make, on the members before the cells.
  if (CLayerCache::IsHollowMode()) return nullptr;
  const auto* packet = dynamic_cast<const CVtrPk_GridOp*>(&head);
  const CGridWindow& window = CGIO::AccessWindow();
  if (packet == nullptr || !window.IsSet()) return nullptr;
  const CellType type = CellTypeOf(packet->m_GrdCellType);
  if (int_cells != (type == CellType::kInt)) return nullptr;
  const auto given = [](double value, double window_value) {
    return value == -1.0 || value == window_value;
  };
  const bool fits =
      (packet->m_GrdCountY == -1 || packet->m_GrdCountY == window.m_Rows) &&
      (packet->m_GrdCountX == -1 || packet->m_GrdCountX == window.m_Cols) &&
      given(packet->m_CellSize, window.m_CellSize) && given(packet->m_CoordXLL, window.m_Box[0]) &&
      given(packet->m_CoordYLL, window.m_Box[1]) &&
      bytes == CellBytes(window.m_Rows, window.m_Cols);
  std::string path;
  if (!fits || !CLayerCache::LayerPath(packet->m_GridName, &path)) return nullptr;
  return std::make_shared<CGridStream>(
      path, CellsInBytes(type, cells), window,
      CMissingSwap(type, packet->m_MissingINT, packet->m_MissingFLT));
}

PacketPtr CVtrIO::ProcessGridWrite(const PacketPtr& request, CVtrPk_GridOp* packet) {
  // Not opened: the stored cells are about to be replaced, so they are not read first.
  int32_t result = ErrNone;
  const auto layer = CLayerCache::GetLayer(packet->m_GridName, &result, CLayerCells::kReplaced,
                                           CLayerCaching::kCached);
  if (!layer) return MakeResponse(request, m_Log, static_cast<ErrorCode>(result));

  // The layer takes the packet's cell array over; nothing is copied.
  const ErrorCode code = layer->PutGrid(packet);
  ForgetFailedLayer(layer, code, true);
  if (code == ErrNone) {
    packet->m_GridName = layer->m_Path;
    packet->m_CoordYLL = layer->m_CoordYLL;
    packet->m_CoordXLL = layer->m_CoordXLL;
    packet->m_CellSize = layer->m_CellSize;
  }
  return MakeResponse(request, m_Log, code);
}

PacketPtr CVtrIO::ProcessBlockLoad(const PacketPtr& request, CVtrPk_BlockOp* packet) {
  // The answer carries the block's cells, as many as it asks for.
  auto charge = CAnswerBudget::Charge(CellBytes(packet->m_GrdCountY, packet->m_GrdCountX));
  if (!charge) return MakeResponse(request, m_Log, ErrGridMemAlloc);

  int32_t result = ErrNone;
  const auto layer = CLayerCache::GetLayer(packet->m_GridName, &result, CLayerCells::kStored,
                                           CLayerCaching::kCached);
  if (!layer) return MakeResponse(request, m_Log, static_cast<ErrorCode>(result));

  // A cached layer lends its rows to the response rather than copying them.
  const ErrorCode code = layer->LendBlock(packet);
  if (code == ErrNone) packet->m_Hold = std::move(charge);
  ForgetFailedLayer(layer, code, false);
  packet->m_GridName = layer->m_Path;
  packet->m_CellSize = layer->m_CellSize;
  return MakeResponse(request, m_Log, code);
}

PacketPtr CVtrIO::ProcessBlockWrite(const PacketPtr& request, CVtrPk_BlockOp* packet) {
  int32_t result = ErrNone;
  const auto layer = CLayerCache::GetLayer(packet->m_GridName, &result, CLayerCells::kStored,
                                           CLayerCaching::kCached);
  if (!layer) return MakeResponse(request, m_Log, static_cast<ErrorCode>(result));

  const ErrorCode code = layer->PutBlock(packet);
  ForgetFailedLayer(layer, code, true);
  // The layer may finish its part of the write once the answer is out.
  if (code == ErrNone) m_Unsettled.push_back(layer);
  // The written cells are not sent back, also on success.
  packet->m_BlkDataINT.clear();
  packet->m_BlkDataINT.shrink_to_fit();
  packet->m_BlkDataFLT.clear();
  packet->m_BlkDataFLT.shrink_to_fit();
  packet->m_GridName = layer->m_Path;
  packet->m_CellSize = layer->m_CellSize;
  return MakeResponse(request, m_Log, code);
}

}  // namespace vantrel
