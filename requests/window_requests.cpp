// Access-window set, make and get. The window is process-wide: in I/O mode 1 the first
// successful setup stays in force and later setups report it; mode 2 replaces it each time.
#include <string>

#include "cache/layer_cache.h"
#include "protocol/packets.h"
#include "requests/request_processor.h"

namespace vantrel {
namespace {

// Copies the window in force and the memory mode into a window packet.
template <class T>
void FillWindow(T* packet) {
  // m_Box holds x before y, so index 1 feeds the Y corner and index 0 the X corner.
  const CGridWindow& window = CGIO::AccessWindow();
  packet->m_GrdCountY = window.m_Rows;
  packet->m_GrdCountX = window.m_Cols;
  packet->m_CoordYLL = window.m_Box[1];
  packet->m_CoordXLL = window.m_Box[0];
  packet->m_CellSize = window.m_CellSize;
  packet->m_BlockOnly = CLayerCache::IsHollowMode();
}

// With either code a window is in force, so the answer can describe it. On any other code the
// handlers leave the packet's fields as the client sent them.
bool ReportsWindow(ErrorCode code) { return code == ErrNone || code == ErrGridAccessWindowExists; }

}  // namespace

PacketPtr CVtrIO::ProcessAccWndSet(const PacketPtr& request, CVtrPk_AccWndSet* packet) {
  const bool force = m_IOMode == 2;
  const ErrorCode code = CLayerCache::SetAccessWindowFromGrid(m_GridRoot, packet->m_GridName, force);
  if (ReportsWindow(code)) {
    packet->m_GridName = CGIO::GridPath(packet->m_GridName);
    FillWindow(packet);
  }
  return MakeResponse(request, m_Log, code);
}

PacketPtr CVtrIO::ProcessAccWndMake(const PacketPtr& request, CVtrPk_AccWndMake* packet) {
  const bool force = m_IOMode == 2;
  const ErrorCode code =
      CLayerCache::SetAccessWindow(m_GridRoot, packet->m_GrdCountY, packet->m_GrdCountX,
                                   packet->m_CoordYLL, packet->m_CoordXLL, packet->m_CellSize, force);
  if (ReportsWindow(code)) FillWindow(packet);
  return MakeResponse(request, m_Log, code);
}

PacketPtr CVtrIO::ProcessAccWndGet(const PacketPtr& request, CVtrPk_AccWndGet* packet) {
  if (!CGIO::AccessWindow().IsSet()) return MakeResponse(request, m_Log, ErrGridNoAccessWindow);
  packet->m_GridName.clear();
  FillWindow(packet);
  return MakeResponse(request, m_Log, ErrNone);
}

}  // namespace vantrel
