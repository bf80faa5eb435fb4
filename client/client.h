#pragma once
// Client side of the protocol: one fresh TCP connection per exchange, one framed request out,
// one framed response in, with a deadline over the whole exchange. Uses the same packet classes
// and archive codec as the server. Blocking; safe to use from one thread per client object.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/packet.h"

namespace vantrel {

// Why an exchange failed.
enum class ClientFailure {
  kNone,         // success
  kRefused,      // nothing listens on the address (connection refused or unreachable)
  kTimedOut,     // no complete response before the deadline
  kClosedEarly,  // the server closed the connection before a whole response arrived
  kUndecodable,  // the response frame or archive could not be decoded
  kTooLarge,     // the response frame announced more bytes than any answer to the request takes
  kOther,        // any other socket or resolver error
};

struct ClientOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  int timeout_ms = 30000;  // for the whole exchange
};

// The bytes a GridList answer may take with its names: far more than any folder's listing.
constexpr std::size_t kLargestListing = 64u << 20;

// The largest payload of a response frame that can answer `request`. An answer is its request
// changed in place: the request's own archive, room for the texts the server fills in (a grid's
// full path), and the cells the answer carries: a BlockLoad's rows x columns (4 bytes each), a
// GridLoad's `window_cells` (the access window's rows x columns), a GridList's names up to
// kLargestListing bytes. A GridLoad whose window is not known is bounded only by the frame
// itself; every other request has a bound of its own.
std::size_t LargestAnswer(const CVtrPacket& request,
                          std::optional<std::size_t> window_cells = std::nullopt);

// How far one exchange has come: bytes of the request payload sent (`receiving` false), or of
// the response payload received (`receiving` true), of `total`. Called on the exchange's thread.
using ExchangeProgress = std::function<void(bool receiving, std::size_t done, std::size_t total)>;

// What one exchange accepts beyond the request itself.
struct ExchangeLimits {
  std::size_t largest_answer = 0;  // 0: LargestAnswer(request)
  ExchangeProgress progress;       // may be empty
  // Where a large cell array of the answer goes when it has exactly `cells_bytes` bytes of
  // int32 (`cells_int`) or float32 cells: received straight into `cells_into` from the socket
  // (none: null). When the cells went there, `*cells_placed` (may be null) is set to true and
  // the decoded answer holds that array empty; otherwise the answer holds its cells as always
  // (the bytes at `cells_into` may have been written all the same).
  void* cells_into = nullptr;
  std::size_t cells_bytes = 0;
  bool cells_int = false;
  bool* cells_placed = nullptr;
};

class CVtrClient {
 public:
  explicit CVtrClient(ClientOptions options);

  // Sends `request` and reads the response into `*response`. On failure returns false, sets
  // `*error` to a one-line human text that begins with the server's host:port, and Failure() to
  // the reason. A response frame that announces more than `limits.largest_answer` bytes is
  // refused (kTooLarge) before anything is held for it; a smaller one is held only as its bytes
  // arrive.
  bool Exchange(const CVtrPacket& request, PacketPtr* response, std::string* error,
                const ExchangeLimits& limits = {});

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

// One exchange of ExchangeAtOnce: its request (kept alive by the caller) and limits in, its
// answer or why it failed out (the error text begins with the server's host:port).
struct ExchangeJob {
  const CVtrPacket* request = nullptr;
  ExchangeLimits limits;
  PacketPtr response;
  std::string error;
  ClientFailure failure = ClientFailure::kNone;
};

// An event loop a caller keeps for exchange after exchange (used by one thread at a time, one
// ExchangeAtOnce after another): each call on it is spared the making and closing of a loop of
// its own (an epoll set, an event and a timer descriptor, about 10 us a call here).
class ExchangeLoop {
 public:
  ExchangeLoop();
  ~ExchangeLoop();
  ExchangeLoop(const ExchangeLoop&) = delete;
  ExchangeLoop& operator=(const ExchangeLoop&) = delete;

  // What the loop holds, known to the client's own code only.
  struct State;
  State& state() { return *m_State; }

 private:
  std::unique_ptr<State> m_State;
};

// Runs the exchange of every job at once, each on a connection of its own, on one event loop of
// the calling thread (no thread is started; `kept`'s when given) with `options.timeout_ms` over
// all of them. With `then`, one more exchange is begun once every job's answer has begun to
// arrive: the server has answered each before it reads `then`'s request (when a job fails
// first, `then` is not sent and fails naming that). True when every exchange succeeded; each
// job tells its own outcome.
bool ExchangeAtOnce(const ClientOptions& options, std::vector<ExchangeJob>* jobs,
                    ExchangeJob* then = nullptr, ExchangeLoop* kept = nullptr);

}  // namespace vantrel
