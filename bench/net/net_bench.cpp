// Pings per second against the real server (a child process on loopback) with 1 and 8 client
// threads, and in the same run the same client loop against a minimal loopback server of this
// program's own that only reads one request frame and writes one canned response frame per
// connection. The ratio says what the server's request cycle costs over bare TCP.
//
// Usage: net_bench [PINGS_PER_RUN]   (default 4000; each run is also capped at 20 s)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "net/frame.h"
#include "protocol/archive.h"
#include "protocol/packet.h"
#include "tests/support/server_process.h"

namespace vantrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRunCap = std::chrono::seconds(20);

PacketPtr Ping() {
  auto ping = std::make_shared<CVtrPk_PingServer>();
  ping->m_Signature = g_Signature;
  ping->m_ActionID = PingServer;
  ping->m_ActionType = atRequest;
  return ping;
}

std::string Frame(const std::string& payload) { return FormatFrameHeader(payload.size()) + payload; }

// The baseline: one thread, blocking accept; per connection read the request frame's bytes,
// write the response frame, close.
class BareServer {
 public:
  BareServer(std::size_t request_size, std::string response)
      : m_RequestSize(request_size), m_Response(std::move(response)) {
    m_Listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(m_Listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_Listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_Listener, SOMAXCONN) != 0) {
      std::perror("baseline server");
      std::exit(1);
    }
    socklen_t length = sizeof address;
    getsockname(m_Listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_Port = ntohs(address.sin_port);
    m_Thread = std::thread([this] { Serve(); });
  }
  ~BareServer() {
    m_Stop = true;
    shutdown(m_Listener, SHUT_RDWR);
    close(m_Listener);
    m_Thread.join();
  }
  uint16_t port() const { return m_Port; }

 private:
  void Serve() {
    std::vector<char> buffer(m_RequestSize);
    while (!m_Stop) {
      const int fd = accept(m_Listener, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::size_t have = 0;
      while (have < m_RequestSize) {
        const ssize_t n = read(fd, buffer.data() + have, m_RequestSize - have);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
      }
      if (have == m_RequestSize) {
        ssize_t ignored = write(fd, m_Response.data(), m_Response.size());
        (void)ignored;
      }
      close(fd);
    }
  }

  std::size_t m_RequestSize;
  std::string m_Response;
  int m_Listener = -1;
  uint16_t m_Port = 0;
  std::atomic<bool> m_Stop{false};
  std::thread m_Thread;
};

struct Result {
  double per_second = 0;
  int done = 0;
  int failed = 0;
};

// `threads` clients share `total` pings, each a fresh connection through the client library.
Result Measure(uint16_t port, int threads, int total) {
  const PacketPtr ping = Ping();
  std::atomic<int> next{0}, failed{0}, done{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      ClientOptions options;
      options.port = port;
      options.timeout_ms = 5000;
      CVtrClient client(options);
      while (next++ < total && Clock::now() - start < kRunCap) {
        PacketPtr response;
        std::string error;
        if (client.Exchange(*ping, &response, &error) && response &&
            response->m_ErrorCode == ErrNone) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {done / seconds, done.load(), failed.load()};
}

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  using namespace vantrel;
  const int total = argc > 1 ? std::max(100, std::atoi(argv[1])) : 4000;

  testing_support::TempDir root;
  std::string error;
  auto server = testing_support::ServerProcess::Start(root.path(), {}, &error);
  if (!server) {
    std::fprintf(stderr, "net_bench: cannot start the server: %s\n", error.c_str());
    return 1;
  }
  const std::string request = Frame(EncodePacket(Ping()));
  PacketPtr answer = Ping();
  answer->m_ActionType = atResponse;
  const std::string response = Frame(EncodePacket(answer));
  BareServer bare(request.size(), response);
  std::printf("request frame %zu bytes, response frame %zu bytes, %d pings per run\n",
              request.size(), response.size(), total);

  // Warm both up (page cache, first connections), then measure each pair back to back.
  Measure(bare.port(), 2, 200);
  Measure(server->port(), 2, 200);
  std::printf("%-8s %14s %14s %8s\n", "clients", "server ping/s", "bare TCP /s", "ratio");
  for (int threads : {1, 8}) {
    const Result base = Measure(bare.port(), threads, total);
    const Result real = Measure(server->port(), threads, total);
    std::printf("%-8d %14.0f %14.0f %7.0f%%", threads, real.per_second, base.per_second,
                100.0 * real.per_second / base.per_second);
    if (real.failed + base.failed > 0) std::printf("  (failed: server %d, bare %d)", real.failed, base.failed);
    std::printf("\n");
  }
  return 0;
}
