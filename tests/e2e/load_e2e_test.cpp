// Many clients at once, and many idle connections, against the real server.
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace vantrel {
namespace e2e {
namespace {

// Raises this process's descriptor limit (inherited by the server it starts) to at least `want`.
bool RaiseDescriptorLimit(rlim_t want) {
  // Only the soft limit is changed, and only upwards. With a soft limit of 1024, a hard limit of
  // 1048576 and `want` 4096, the soft limit becomes 4096. A hard limit below `want` gives false
  // without an attempt to raise it.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= want) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) return false;
  limit.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

class LoadTest : public ServerTest {
 protected:
  // A short idle time lets the server drop silent connections while the test is waiting.
  std::map<std::string, std::string> Environment() override {
    return {{"VTR_IDLE_TIMEOUT_S", "2"}};
  }
  void SetUp() override {
    // This has to come before the base SetUp, because the server inherits the limit at the moment
    // it is started. The skip returns from here, so no server is started in that case.
    if (!RaiseDescriptorLimit(4096)) GTEST_SKIP() << "cannot raise RLIMIT_NOFILE to 4096";
    ServerTest::SetUp();
  }
};

TEST_F(LoadTest, TwoHundredClientsAtOnceAreAllAnswered) {
  constexpr int kClients = 200;
  std::atomic<int> answered{0};
  // Holds the threads back until all of them exist, so that their exchanges overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // `i` is captured by value because the loop goes on changing it. The other captures are
    // references, which stay valid because every thread is joined below.
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      CVtrClient client(m_Options);
      PacketPtr response;
      std::string error;
      // The text has to be this client's own, so an answer delivered to the wrong client is not
      // counted.
      if (client.Exchange(*Control(PingServer, "client " + std::to_string(i)), &response, &error) &&
          response && response->m_ErrorCode == ErrNone &&
          response->m_ClientText == "client " + std::to_string(i)) {
        ++answered;
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered, kClients);
}

TEST_F(LoadTest, AThousandIdleConnectionsNeitherBlockOthersNorStayOpen) {
  constexpr int kIdle = 1000;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(m_Options.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> idle;
  // Each connection is opened and then left silent.
  for (int i = 0; i < kIdle; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  // The ping has to be answered while the idle connections are still being held.
  EXPECT_TRUE(PingAnswered());

  // Within the idle time and some margin, the server closes every one of them (end of stream).
  int closed = 0;
  // Eight seconds leave a wide margin over the idle time of 2 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  std::vector<bool> done(kIdle, false);
  while (closed < kIdle && std::chrono::steady_clock::now() < deadline) {
    // The list is rebuilt from the connections still open. A closed one stays readable, so keeping
    // it would make poll return at once every time.
    std::vector<pollfd> fds;
    for (int i = 0; i < kIdle; ++i) {
      if (!done[i]) fds.push_back({idle[i], POLLIN, 0});
    }
    // The 200 ms limit brings the loop back to its deadline check even when nothing happens.
    poll(fds.data(), fds.size(), 200);
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      char byte;
      // Zero is the end of the stream, and a reset connection gives a negative result, which
      // counts as closed too.
      if (recv(p.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
        // `fds` leaves out finished connections, so its positions do not match those in `idle` and
        // the descriptor is looked up.
        for (int i = 0; i < kIdle; ++i) {
          if (idle[i] == p.fd && !done[i]) {
            done[i] = true;
            ++closed;
          }
        }
      }
    }
  }
  // The descriptors are closed only after the loop, so each number stands for one connection
  // throughout.
  for (int fd : idle) close(fd);
  EXPECT_EQ(closed, kIdle);
  EXPECT_TRUE(WaitForErrLines("Connection timed out", kIdle));
  EXPECT_TRUE(PingAnswered());
}

}  // namespace
}  // namespace e2e
}  // namespace vantrel
