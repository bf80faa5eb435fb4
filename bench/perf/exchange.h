#pragma once
// What the end-to-end benches say to a real server: request packets stamped as a client would,
// their frames, one checked exchange through the lean client, and the median of timed rounds.
// A bench that meets something it cannot measure ends the process with a line naming itself.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "protocol/packets.h"

namespace vantrel {
namespace perf {

// Writes "PROGRAM: why" on standard error and exits 1.
[[noreturn]] void Fail(const std::string& why);

// A request of `id`, stamped with the signature and `client_text`.
template <class T>
std::shared_ptr<T> Request(ActionID id, const char* client_text) {
  auto packet = std::make_shared<T>();
  packet->m_Signature = g_Signature;
  packet->m_ClientText = client_text;
  packet->m_ActionID = id;
  packet->m_ActionType = atRequest;
  return packet;
}

// The packet encoded and framed (header and payload), ready for ExchangeFrame.
std::string Frame(const CVtrPacket& packet);

// One exchange with 127.0.0.1:`port` within `timeout`; exits (naming `what`) unless it is
// answered `expected`. Returns the response's payload.
std::vector<char> CheckedPayload(const std::string& what, uint16_t port,
                                 const std::string& request, ErrorCode expected,
                                 std::chrono::steady_clock::duration timeout);

// The middle value (the upper one of an even count); 0 for none.
double Median(std::vector<double> values);

}  // namespace perf
}  // namespace vantrel
