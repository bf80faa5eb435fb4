// The server's memory and descriptors under clients that hold on to them: uploads that stop
// short of their end, and requests that trickle in a byte at a time. What they hold stays
// within its bound, goes when they go, and other clients are served meanwhile.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/frame.h"
#include "protocol/archive.h"
#include "tests/stress/server_test.h"
#include "tests/stress/stress_support.h"
#include "tests/support/resident_memory.h"
#include "tests/support/server_process.h"

namespace vantrel {
namespace stress {
namespace {

class BudgetTest : public ServerTest {};

// Closes every socket in `fds` with a reset, so that the server sees them go at once.
void ResetAll(std::vector<int>* fds) {
  for (int fd : *fds) {
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  }
  fds->clear();
}

// Uploads of a whole 16 MiB grid that stop at 95% of their bytes, many more than the memory
// budget holds: those beyond it are answered ErrGridMemAlloc (a complete one is seen to be) and
// change nothing, resident memory grows by no more than the budget while they stall, and what
// they held goes back once they go.
struct StalledUploadCase {
  const char* label;
  bool grid_write;  // GridWrite; else a BlockWrite of every cell
};

class StalledUploadTest : public BudgetTest,
                          public ::testing::WithParamInterface<StalledUploadCase> {};

TEST_P(StalledUploadTest, StalledUploadsStayWithinTheBudgetAndTheirMemoryGoesWithThem) {
  const StalledUploadCase& mode = GetParam();
  const GridShape shape{2048, 2048, 0, 0, 10};
  constexpr int kBudgetMB = 256;
  constexpr int kStalled = 60;
  MakeGrid("large", shape);
  Start({{"VTR_RAM_CEILING_MB", std::to_string(kBudgetMB)}}, ChildLimits{});
  SetWindow("large", false);

  // One whole upload first, so that what stays in the heap after a served one is there.
  PacketPtr warm = Send(*WriteEverything("large", shape, mode.grid_write, 0));
  ASSERT_TRUE(warm);
  ASSERT_EQ(warm->m_ErrorCode, ErrNone);
  const double before = ResidentMiB(m_Server->pid());

  const PacketPtr upload = WriteEverything("large", shape, mode.grid_write, kNewCell);
  const std::string archive = EncodePacket(upload);
  const std::string frame = FormatFrameHeader(archive.size()) + archive;
  const std::string most = frame.substr(0, frame.size() * 95 / 100);
  std::vector<int> stalled;
  for (int i = 0; i < kStalled; ++i) {
    const int fd = ConnectLoopback(m_Server->port());
    ASSERT_GE(fd, 0);
    stalled.push_back(fd);
    ASSERT_TRUE(SendAll(fd, most)) << "upload " << i;
  }
  // The server has taken in what was sent once it answers a later client.
  ASSERT_TRUE(PingAnswered()) << m_Server->Err();
  const double during = ResidentMiB(m_Server->pid());
  if (testing_support::kResidentBoundsHold) {
    EXPECT_LT(during - before, kBudgetMB + 32)
        << "resident " << before << " MiB before the stalled uploads, " << during << " with them";
  }

  // A whole upload beyond the budget is refused and changes nothing.
  PacketPtr refused = Send(*upload);
  ASSERT_TRUE(refused) << m_Server->Err();
  EXPECT_EQ(refused->m_ErrorCode, ErrGridMemAlloc);
  Cells cells;
  std::string why;
  ASSERT_TRUE(ReadGrid(m_Root + "/large", shape, &cells, &why)) << why;
  EXPECT_EQ(std::count(cells.begin(), cells.end(), 0.0), static_cast<long>(cells.size()))
      << "the refused upload changed the grid the first upload stored";

  ResetAll(&stalled);
  // Once they are gone, what they held goes back to the system (the heap keeps at most 256 MiB
  // of freed memory for later requests), and an upload is served again.
  constexpr double kKeptMiB = 256 + 16;
  double gone = ResidentMiB(m_Server->pid());
  for (int wait = 0; testing_support::kResidentBoundsHold && wait < 50 && gone - before >= kKeptMiB;
       ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gone = ResidentMiB(m_Server->pid());
  }
  if (testing_support::kResidentBoundsHold) {
    EXPECT_LT(gone - before, kKeptMiB) << "resident " << before << " MiB before the stalled "
                                       << "uploads, " << gone << " once they went";
  }
  PacketPtr again;
  for (int attempt = 0; attempt < 100; ++attempt) {
    again = Send(*upload);
    if (!again || again->m_ErrorCode != ErrGridMemAlloc) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->m_ErrorCode, ErrNone);
  const double after = ResidentMiB(m_Server->pid());
  if (testing_support::kResidentBoundsHold) {
    EXPECT_LT(after - before, kKeptMiB) << "resident " << before << " MiB before the stalled "
                                       << "uploads, " << after << " after another upload";
  }
  EXPECT_TRUE(m_Server->Running()) << m_Server->Ending();
}

INSTANTIATE_TEST_SUITE_P(Uploads, StalledUploadTest,
                         ::testing::Values(StalledUploadCase{"GridWrite", true},
                                           StalledUploadCase{"BlockWrite", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// Requests that announce 4 GiB and then send one byte a second, more of them than the server
// has descriptors, each byte well within the idle timeout: a good client is served while they
// trickle (the connections that have waited longest make room for it), and every trickle is
// closed once its first seconds are over, with a line on standard error.
TEST_F(BudgetTest, TrickledRequestsAreClosedAndAGoodClientIsServedWhenDescriptorsRunShort) {
  constexpr int kTrickles = 100;  // about twice what the server can hold open
  MakeGrid("small", GridShape{});
  Start({{"VTR_IDLE_TIMEOUT_S", "3"}}, ChildLimits{RLIM_INFINITY, 64, false});
  std::vector<int> trickles;
  for (int i = 0; i < kTrickles; ++i) {
    const int fd = ConnectLoopback(m_Server->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "ffffffff"));
    trickles.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  const auto give_up = start + std::chrono::seconds(40);
  std::atomic<int> open_trickles{kTrickles};
  std::thread trickler([&] {
    std::vector<bool> closed(trickles.size(), false);
    while (open_trickles > 0 && std::chrono::steady_clock::now() < give_up) {
      for (std::size_t i = 0; i < trickles.size(); ++i) {
        if (closed[i]) continue;
        // A byte the peer could not take, or an end of stream, means the server closed it.
        char byte = 0;
        const ssize_t got = recv(trickles[i], &byte, 1, MSG_DONTWAIT);
        const bool ended = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        if (ended || send(trickles[i], "0", 1, MSG_NOSIGNAL) != 1) {
          closed[i] = true;
          --open_trickles;
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });

  // A good client gets in while they trickle.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  m_Options.timeout_ms = 2000;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < start + std::chrono::seconds(6)) {
    answered = PingAnswered();
  }
  EXPECT_TRUE(answered) << "no good client served while the requests trickled";
  trickler.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(open_trickles, 0) << "trickled requests still open after " << took << " s";
  for (int fd : trickles) close(fd);
  m_Options.timeout_ms = 10000;
  EXPECT_TRUE(PingAnswered());
  EXPECT_NE(m_Server->Err().find("VTR_REQUEST_MIN_RATE"), std::string::npos) << m_Server->Err();
  EXPECT_TRUE(m_Server->Running()) << m_Server->Ending();
}

}  // namespace
}  // namespace stress
}  // namespace vantrel
