#pragma once
// For tests of the farm: the real corvane-farm program run on a free loopback port over a root,
// its output captured, the ids and ports of its servers and front read from its log lines, and
// typed requests sent through the client library to the front or to one server.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "protocol/packets.h"
#include "tests/support/server_process.h"

namespace vantrel {
namespace farm_test {

// One running corvane-farm.
class FarmProcess {
 public:
  // Starts bin/corvane-farm PORT `root` with VTR_BIND_ADDRESS=127.0.0.1 and `env` on a free
  // port, and waits (at most 20 s) until it logs that it serves. Null, with the reason and its
  // output in *error, when it does not come up.
  static std::unique_ptr<FarmProcess> Start(const std::string& root,
                                            const std::map<std::string, std::string>& env,
                                            std::string* error);
  // SIGTERM, then SIGKILL after a grace period, if it still runs.
  ~FarmProcess();

  uint16_t port() const { return m_Port; }
  pid_t pid() const { return m_Pid; }
  // Sends `signal` and waits at most `timeout_ms` for the end: its exit code, -1 otherwise.
  int Stop(int signal, int timeout_ms);
  std::string Out() const;
  std::string Err() const;
  // Waits until `text` occurs at least `count` times in the output (at most `timeout_ms`).
  bool WaitForOut(const std::string& text, int count, int timeout_ms);
  // The servers as the log names them now (the last start of each), by number from 1.
  std::map<int, std::pair<pid_t, uint16_t>> Servers() const;
  // The front's process id as the log names it; -1 when not found.
  pid_t Front() const;

 private:
  FarmProcess() = default;
  testing_support::TempDir m_Capture;
  pid_t m_Pid = -1;
  uint16_t m_Port = 0;
  bool m_Ended = false;
};

// The program's path in the build.
std::string FarmProgram();

// True when process `pid` exists (a zombie counts as ended).
bool ProcessAlive(pid_t pid);

// Sends `packet` as a request of `id` to 127.0.0.1:`port`; the answer cast to T, or null when
// the exchange failed (the reason in *error when given).
template <class T>
std::shared_ptr<T> Ask(uint16_t port, std::shared_ptr<T> packet, ActionID id,
                       std::string* error = nullptr, const std::string& host = "127.0.0.1") {
  packet->m_ActionID = id;
  packet->m_ActionType = atRequest;
  packet->m_Signature = g_Signature;
  packet->m_ClientText = "farm test";
  ClientOptions options;
  options.host = host;
  options.port = port;
  options.timeout_ms = 15000;
  CVtrClient client(options);
  PacketPtr response;
  std::string why;
  if (!client.Exchange(*packet, &response, &why)) {
    if (error != nullptr) *error = why;
    return nullptr;
  }
  return std::dynamic_pointer_cast<T>(response);
}

// Geometry of a window: rows, columns, lower-left corner, cell size.
struct Geometry {
  int32_t rows;
  int32_t cols;
  double x_ll;
  double y_ll;
  double cell_size;
  bool operator==(const Geometry& o) const {
    return rows == o.rows && cols == o.cols && x_ll == o.x_ll && y_ll == o.y_ll &&
           cell_size == o.cell_size;
  }
};
std::ostream& operator<<(std::ostream& out, const Geometry& g);

// Makes the window `g` through 127.0.0.1:`port`; the answer's code and the window it reports.
ErrorCode MakeWindow(uint16_t port, const Geometry& g, Geometry* reported,
                     const std::string& host = "127.0.0.1");
// The window 127.0.0.1:`port` reports (AccWndGet): its code and geometry.
ErrorCode GetWindow(uint16_t port, Geometry* reported, const std::string& host = "127.0.0.1");
// A ping through 127.0.0.1:`port`; true when answered ErrNone.
bool Ping(uint16_t port, int timeout_ms = 5000, const std::string& host = "127.0.0.1");

}  // namespace farm_test
}  // namespace vantrel
