// Whole-grid and block loads and writes. Until these handlers are written they answer
// ErrPackFunction, as for an action without a handler.
#include "requests/request_processor.h"

namespace vantrel {

PacketPtr CVtrIO::ProcessGridLoad(PacketPtr request, std::string*) { return MakeResponse(request, m_Log, ErrPackFunction); }
PacketPtr CVtrIO::ProcessGridWrite(PacketPtr request, std::string*) { return MakeResponse(request, m_Log, ErrPackFunction); }
PacketPtr CVtrIO::ProcessBlockLoad(PacketPtr request, std::string*) { return MakeResponse(request, m_Log, ErrPackFunction); }
PacketPtr CVtrIO::ProcessBlockWrite(PacketPtr request, std::string*) { return MakeResponse(request, m_Log, ErrPackFunction); }

}  // namespace vantrel
