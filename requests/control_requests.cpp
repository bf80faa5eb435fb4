// Ping and retire: the two control requests, the only ones whose signature is compared.
// The processor stops nothing; the server stops after the retire response has been written.
#include <string>

#include "requests/request_processor.h"

namespace vantrel {

PacketPtr CVtrIO::ProcessPingServer(const PacketPtr& request, CVtrPk_PingServer*) {
  const ErrorCode code = request->m_Signature == g_Signature ? ErrNone : ErrPackVersion;
  return MakeResponse(request, m_Log, code);
}

PacketPtr CVtrIO::ProcessTarvellionRetire(const PacketPtr& request, CVtrPk_TarvellionRetire*) {
  ErrorCode code = ErrNone;
  if (request->m_Signature != g_Signature) {
    code = ErrPackVersion;
  } else if (m_IOMode != 1) {
    code = ErrTarvellionRetireBadIOMode;
  }
  return MakeResponse(request, m_Log, code);
}

}  // namespace vantrel
