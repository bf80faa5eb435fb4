#pragma once
// The two ends that every figure of corvane_bench shares: a lean blocking client that sends one
// pre-encoded request frame on a fresh loopback connection and reads one response frame into a
// reused buffer, and the baseline server, a bare loopback TCP server that reads one request
// frame and writes canned reply bytes, one connection per exchange. The real server and the
// baseline are driven by the very same client loop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench/perf/placement.h"

namespace vantrel {
namespace perf {

// One exchange on a new connection to 127.0.0.1:`port`: writes `request` (a whole frame), reads
// the 8-character header and the payload it announces into `*payload`. False on any socket
// failure, an unreadable header, or when `deadline` passes.
bool ExchangeFrame(uint16_t port, const std::string& request, std::vector<char>* payload,
                   std::chrono::steady_clock::time_point deadline);

// The baseline: one thread, blocking accept on 127.0.0.1 (port chosen by the kernel); per
// connection it reads one request frame (header, then its payload into a reused buffer), writes
// `reply` and closes. The thread runs on `cpus` (anywhere when empty). With `thread_each`, every
// connection is served by a thread of its own (on `cpus` too), as a server with free threads
// would, instead of one after another. Stopped and joined by the destructor.
class CLoopbackServer {
 public:
  CLoopbackServer(std::string reply, const CCpuSet& cpus, bool thread_each = false);
  ~CLoopbackServer();
  CLoopbackServer(const CLoopbackServer&) = delete;
  CLoopbackServer& operator=(const CLoopbackServer&) = delete;

  uint16_t port() const { return m_Port; }

 private:
  void Serve();
  // Reads one request frame on `fd`, writes the reply and closes it.
  void Answer(int fd, std::vector<char>* payload) const;

  std::string m_Reply;
  CCpuSet m_Cpus;
  int m_Listener = -1;
  uint16_t m_Port = 0;
  bool m_ThreadEach = false;
  std::atomic<bool> m_Stop{false};
  std::atomic<int> m_Running{0};  // connection threads not done yet
  std::thread m_Thread;
};

}  // namespace perf
}  // namespace vantrel
