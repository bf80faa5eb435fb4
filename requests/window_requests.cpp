// Access-window set, make and get. Until these handlers are written they answer
// ErrPackFunction, as for an action without a handler.
#include "requests/request_processor.h"

namespace vantrel {

PacketPtr CVtrIO::ProcessAccWndSet(PacketPtr request, std::string*) { return MakeResponse(request, m_Log, ErrPackFunction); }
PacketPtr CVtrIO::ProcessAccWndMake(PacketPtr request, std::string*) { return MakeResponse(request, m_Log, ErrPackFunction); }
PacketPtr CVtrIO::ProcessAccWndGet(PacketPtr request, std::string*) { return MakeResponse(request, m_Log, ErrPackFunction); }

}  // namespace vantrel
