#pragma once
// Client side of the protocol: one fresh TCP connection per exchange, one framed request out,
// one framed response in, with a deadline over the whole exchange. Uses the same packet classes
// and archive codec as the server. Blocking; safe to use from one thread per client object.

#include <cstdint>
#include <string>

#include "protocol/packet.h"

namespace vantrel {

// Why an exchange failed.
enum class ClientFailure {
  kNone,         // success
  kRefused,      // nothing listens on the address (connection refused or unreachable)
  kTimedOut,     // no complete response before the deadline
  kClosedEarly,  // the server closed the connection before a whole response arrived
  kUndecodable,  // the response frame or archive could not be decoded
  kOther,        // any other socket or resolver error
};

struct ClientOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  int timeout_ms = 30000;  // for the whole exchange
};

class CVtrClient {
 public:
  explicit CVtrClient(ClientOptions options);

  // Sends `request` and reads the response into `*response`. On failure returns false, sets
  // `*error` to a one-line human text and Failure() to the reason.
  bool Exchange(const CVtrPacket& request, PacketPtr* response, std::string* error);

  // Sends raw bytes (a frame, or anything) and reads whatever comes back until the server closes
  // or the deadline passes; for tests of malformed input. Returns false on a connect error.
  // With `close_send` the sending side is shut down after the bytes (the server sees the end of
  // the stream). Failure() is kTimedOut when the deadline passed before the server closed.
  bool SendRaw(const std::string& bytes, std::string* reply, std::string* error,
               bool close_send = false);

  ClientFailure Failure() const { return m_Failure; }
  const ClientOptions& Options() const { return m_Options; }

 private:
  ClientOptions m_Options;
  ClientFailure m_Failure = ClientFailure::kNone;
};

}  // namespace vantrel
