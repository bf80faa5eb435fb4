// The server's memory and descriptors under clients that hold on to them: uploads that stop
// short of their end, and requests that trickle in a byte at a time. What they hold stays
// within its bound, goes when they go, and other clients are served meanwhile.

#include <sys/socket.h>
#include <unistd.h>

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
  EXPECT_LT(during - before, kBudgetMB + 32)
      << "resident " << before << " MiB before the stalled uploads, " << during << " with them";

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
  // Once they are gone, an upload is served again, and what they held has gone back to the
  // system (the heap keeps at most 256 MiB of freed memory for later requests).
  PacketPtr again;
  for (int attempt = 0; attempt < 100; ++attempt) {
    again = Send(*upload);
    if (!again || again->m_ErrorCode != ErrGridMemAlloc) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->m_ErrorCode, ErrNone);
  const double after = ResidentMiB(m_Server->pid());
  EXPECT_LT(after - before, 256 + 16) << "resident " << before << " MiB before the stalled "
                                      << "uploads, " << after << " after they went";
  EXPECT_TRUE(m_Server->Running()) << m_Server->Ending();
}

INSTANTIATE_TEST_SUITE_P(Uploads, StalledUploadTest,
                         ::testing::Values(StalledUploadCase{"GridWrite", true},
                                           StalledUploadCase{"BlockWrite", false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace stress
}  // namespace vantrel
