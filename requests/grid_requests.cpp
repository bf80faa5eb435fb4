// Describe, create, copy, kill and list. Until these handlers are written they answer
// ErrPackFunction, as for an action without a handler.
#include "requests/request_processor.h"

namespace vantrel {

PacketPtr CVtrIO::ProcessGridDescribe(PacketPtr request, std::string*) { return MakeResponse(request, m_Log, ErrPackFunction); }
PacketPtr CVtrIO::ProcessGridCreate(PacketPtr request, std::string*) { return MakeResponse(request, m_Log, ErrPackFunction); }
PacketPtr CVtrIO::ProcessGridCopy(PacketPtr request, std::string*) { return MakeResponse(request, m_Log, ErrPackFunction); }
PacketPtr CVtrIO::ProcessGridKill(PacketPtr request, std::string*) { return MakeResponse(request, m_Log, ErrPackFunction); }
PacketPtr CVtrIO::ProcessGridList(PacketPtr request, std::string*) { return MakeResponse(request, m_Log, ErrPackFunction); }

}  // namespace vantrel
