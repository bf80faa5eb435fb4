/*
 * Turns packets into frames, runs one exchange whose reply is decoded and checked, and reduces
 * timed rounds to a median; failures go through Fail, which ends the process, so a caller only
 * gets back a payload that decoded with the expected error code.
 */
#include "bench/perf/exchange.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bench/perf/wire.h"
#include "net/frame.h"
#include "protocol/archive.h"

namespace vantrel {
namespace perf {

void Fail(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::exit(1);
}

std::string Frame(const CVtrPacket& packet) {
  std::string payload;
  EncodePacket(&packet, &payload);
  return FormatFrameHeader(payload.size()) + payload;
}

std::vector<char> CheckedPayload(const std::string& what, uint16_t port,
                                 const std::string& request, ErrorCode expected,
                                 std::chrono::steady_clock::duration timeout) {
  std::vector<char> payload;
  // The deadline is computed once, so sending and receiving share a single timeout.
  if (!ExchangeFrame(port, request, &payload, std::chrono::steady_clock::now() + timeout)) {
    Fail(what + ": the exchange failed");
  }
  PacketPtr response;
  std::string error;
  if (!DecodePacket(payload.data(), payload.size(), &response, &error) || !response) {
    Fail(what + ": undecodable response: " + error);
  }
  if (response->m_ErrorCode != expected) {
    Fail(what + ": answered error " + std::to_string(static_cast<int>(response->m_ErrorCode)));
  }
  return payload;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // Index size / 2 of the sorted values: four values give index 2, the third smallest.
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace perf
}  // namespace vantrel
