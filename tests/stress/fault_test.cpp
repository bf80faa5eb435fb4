// The server under faults from outside: writes cut short by a file-size limit, a low open-files
// limit flooded with idle connections, clients that close before reading a large answer, and
// clients that never read theirs.
// In each case the server answers what it can, reports what failed with its code, keeps the
// stored grids whole, and goes on serving.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "client/client.h"
#include "net/frame.h"
#include "protocol/archive.h"
#include "tests/stress/server_test.h"
#include "tests/stress/stress_support.h"
#include "tests/support/resident_memory.h"
#include "tests/support/server_process.h"

namespace vantrel {
namespace stress {
namespace {

class FaultTest : public ServerTest {};

// 512 x 512 integer cells: about 1 MiB on disk, four times the file-size limit below.
const GridShape kLargeShape{512, 512, 0, 0, 10};
constexpr rlim_t kFileSizeLimit = 256 * 1024;

std::shared_ptr<CVtrPk_BlockOp> WholeBlockOfNewCells(const GridShape& shape) {
  auto block = BlockRequest(BlockWrite, "large", 1, 0, 0, shape.rows, shape.cols);
  block->m_BlkDataINT.assign(static_cast<std::size_t>(shape.rows) * shape.cols, kNewCell);
  return block;
}

TEST_F(FaultTest, SolidSavesCutShortByTheFileSizeLimitKeepTheStoredGridAndAreReported) {
  MakeGrid("large", kLargeShape);
  Start({}, ChildLimits{kFileSizeLimit, RLIM_INFINITY, true});
  SetWindow("large", false);

  auto write = Request<CVtrPk_GridOp>(GridWrite);
  write->m_GridName = "large";
  write->m_GrdCellType = 1;
  write->m_GrdCountY = write->m_GrdCountX = -1;
  write->m_CoordXLL = write->m_CoordYLL = write->m_CellSize = -1;
  write->m_MissingINT = -9999;
  write->m_GrdDataINT.assign(static_cast<std::size_t>(kLargeShape.rows) * kLargeShape.cols, kNewCell);
  PacketPtr answer = Send(*write);
  ASSERT_TRUE(answer) << m_Server->Ending() << " " << m_Server->Err();
  EXPECT_EQ(answer->m_ErrorCode, ErrGridCannotWrite);
  ExpectWhole("large", kLargeShape, "a whole-grid write");

  answer = Send(*WholeBlockOfNewCells(kLargeShape));
  ASSERT_TRUE(answer) << m_Server->Ending() << " " << m_Server->Err();
  EXPECT_EQ(answer->m_ErrorCode, ErrGridCannotWrite);
  ExpectWhole("large", kLargeShape, "a solid block write");

  // The failed layer left the cache: a load reads the stored grid again.
  auto load = BlockRequest(BlockLoad, "large", 1, 0, 0, 1, 3);
  answer = Send(*load);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->m_ErrorCode, ErrNone);
  const auto& cells = dynamic_cast<CVtrPk_BlockOp&>(*answer).m_BlkDataINT;
  EXPECT_EQ(std::vector<int32_t>(cells.begin(), cells.end()), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_TRUE(PingAnswered());
  EXPECT_TRUE(m_Server->Running()) << m_Server->Ending();
}

TEST_F(FaultTest, HollowBlockWriteCutShortByTheFileSizeLimitKeepsTheStoredGridWholeAndIsReported) {
  MakeGrid("large", kLargeShape);
  Start({{"VTR_RAM_CEILING_MB", "1"}}, ChildLimits{kFileSizeLimit, RLIM_INFINITY, true});
  SetWindow("large", true);

  PacketPtr answer = Send(*WholeBlockOfNewCells(kLargeShape));
  ASSERT_TRUE(answer) << m_Server->Ending() << " " << m_Server->Err();
  EXPECT_NE(answer->m_ErrorCode, ErrNone) << "a write that could not reach the disk answered ErrNone";
  ExpectWhole("large", kLargeShape, "a hollow block write");
  EXPECT_TRUE(PingAnswered());
  EXPECT_TRUE(m_Server->Running()) << m_Server->Ending();
}

TEST_F(FaultTest, LowOpenFilesLimitFloodedWithIdleConnectionsAnswersOnceTheyClose) {
  MakeGrid("large", GridShape{});
  Start({{"VTR_IDLE_TIMEOUT_S", "60"}}, ChildLimits{RLIM_INFINITY, 64, false});
  std::vector<int> idle;
  for (int i = 0; i < 120; ++i) {  // about twice what the server can hold open
    const int fd = ConnectLoopback(m_Server->port());
    if (fd >= 0) idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int fd : idle) close(fd);

  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    m_Options.timeout_ms = 2000;
    answered = PingAnswered();
  }
  EXPECT_TRUE(answered) << "no answer after the idle connections closed: " << m_Server->Err();
  auto describe = Request<CVtrPk_GridDescribe>(GridDescribe);
  describe->m_GridName = "large";
  m_Options.timeout_ms = 10000;
  PacketPtr answer = Send(*describe);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->m_ErrorCode, ErrNone);  // opening grids works again too
  EXPECT_TRUE(m_Server->Running()) << m_Server->Ending();
}

TEST_F(FaultTest, ClientsClosingBeforeReadingALargeAnswerNeverKillTheServer) {
  const GridShape shape{2048, 2048, 0, 0, 10};  // a 16 MiB answer: far beyond socket buffers
  MakeGrid("large", shape);
  Start({{"VTR_RAM_CEILING_MB", "128"}}, ChildLimits{});
  SetWindow("large", false);
  auto load = Request<CVtrPk_GridOp>(GridLoad);
  load->m_GridName = "large";
  const std::string archive = EncodePacket(load);
  const std::string frame = FormatFrameHeader(archive.size()) + archive;
  for (int i = 0; i < 4; ++i) {
    const int fd = ConnectLoopback(m_Server->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, frame));
    if (i % 2 == 0) {  // half of them reset the connection, half close it politely
      const linger reset{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close(fd);
    m_Options.timeout_ms = 30000;
    EXPECT_TRUE(PingAnswered()) << "after client " << i << ": " << m_Server->Ending();
  }
  EXPECT_TRUE(m_Server->Running()) << m_Server->Ending();
}

// Answers that their clients never read, in both memory modes: the cells they hold count
// against the answer budget, requests beyond it are answered ErrGridMemAlloc while other clients
// are served, resident memory grows by no more than the budget, and all is well again once the
// stalled clients go.
struct StalledCase {
  const char* label;
  bool hollow;
  const char* ceiling_mb;
  const char* budget_mb;
  int admitted;  // stalled answers that fit in the budget
  int stalled;   // stalled clients
};

class StalledAnswerTest : public FaultTest, public ::testing::WithParamInterface<StalledCase> {};

TEST_P(StalledAnswerTest, UnreadAnswersStayWithinTheBudget) {
  const StalledCase& mode = GetParam();
  const GridShape shape{2048, 2048, 0, 0, 10};  // a 16 MiB answer: far beyond socket buffers
  MakeGrid("large", shape);
  Start({{"VTR_RAM_CEILING_MB", mode.ceiling_mb}, {"VTR_ANSWER_BUDGET_MB", mode.budget_mb}},
        ChildLimits{});
  SetWindow("large", mode.hollow);

  // Solid: the whole grid, each followed by a one-cell write that makes the layer change the
  // cells the unread answer still sends from. Hollow: the whole window as one block.
  auto stalled_request = [&](const std::string& text) -> PacketPtr {
    if (mode.hollow) {
      auto block = BlockRequest(BlockLoad, "large", 1, 0, 0, shape.rows, shape.cols);
      block->m_ClientText = text;
      return block;
    }
    auto load = Request<CVtrPk_GridOp>(GridLoad);
    load->m_GridName = "large";
    load->m_ClientText = text;
    return load;
  };
  auto one_cell = BlockRequest(BlockWrite, "large", 1, 5, 5, 1, 1);
  one_cell->m_BlkDataINT.assign(1, kNewCell);
  auto small_read = BlockRequest(BlockLoad, "large", 1, 0, 0, 1, 4);

  // Served once by a client that reads it, so that what stays in the heap afterwards is there.
  PacketPtr warm = Send(*stalled_request("warm"));
  ASSERT_TRUE(warm);
  ASSERT_EQ(warm->m_ErrorCode, ErrNone);
  const double before = ResidentMiB(m_Server->pid());

  std::vector<int> stalled;
  for (int i = 0; i < mode.stalled; ++i) {
    const std::string text = "stalled " + std::to_string(i);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 16 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    close(fd);
    const int client = ConnectLoopback(m_Server->port());
    ASSERT_GE(client, 0);
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    stalled.push_back(client);
    const std::string archive = EncodePacket(stalled_request(text));
    ASSERT_TRUE(SendAll(client, FormatFrameHeader(archive.size()) + archive));
    // The answer's code, from the server's log, without reading the answer.
    std::string code;
    for (int wait = 0; wait < 1000 && code.empty(); ++wait) {
      std::ifstream log(m_Root + "/kestovan_log.txt");
      for (std::string line; std::getline(log, line);) {
        const std::string key = " | " + text + " | ";
        const std::size_t at = line.find(key);
        if (at != std::string::npos) code = line.substr(at + key.size());
        code.erase(code.find_last_not_of(' ') + 1);
      }
      if (code.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(code, i < mode.admitted ? "ErrNone" : "ErrGridMemAlloc") << text;
    // Other clients go on being served meanwhile.
    EXPECT_TRUE(PingAnswered()) << text;
    PacketPtr small_answer = Send(*small_read);
    ASSERT_TRUE(small_answer);
    EXPECT_EQ(small_answer->m_ErrorCode, ErrNone) << text;
    PacketPtr written = Send(*one_cell);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->m_ErrorCode, ErrNone) << text;
  }
  const double during = ResidentMiB(m_Server->pid());
  if (testing_support::kResidentBoundsHold) {
    EXPECT_LT(during - before, std::stod(mode.budget_mb) + 16)
        << "resident " << before << " MiB before the stalled clients, " << during << " with them";
  }

  for (int fd : stalled) {
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  }
  // Once they are gone, a whole answer is served again.
  PacketPtr again;
  for (int attempt = 0; attempt < 100; ++attempt) {
    again = Send(*stalled_request("again"));
    if (!again || again->m_ErrorCode != ErrGridMemAlloc) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->m_ErrorCode, ErrNone);
  // What their answers held is freed; the heap keeps at most 256 MiB of it.
  const double after = ResidentMiB(m_Server->pid());
  if (testing_support::kResidentBoundsHold) {
    EXPECT_LT(after - before, 256 + 16) << "resident " << before << " MiB before the stalled "
                                        << "clients, " << after << " after they went";
  }
  EXPECT_TRUE(m_Server->Running()) << m_Server->Ending();
}

// Two hollow servers on one root: a large block whose client never reads it holds nothing of
// the grid while its server waits for the client, so the other server writes the grid at once
// (a reader's lock held across the wait would keep the writer out until the idle timeout).
TEST_F(FaultTest, AStalledHollowAnswerKeepsNoWriterOfAnotherServerWaiting) {
  const GridShape shape{2048, 2048, 0, 0, 10};  // a 16 MiB answer: far beyond socket buffers
  MakeGrid("large", shape);
  const std::map<std::string, std::string> hollow{{"VTR_RAM_CEILING_MB", "1"}};
  Start(hollow, ChildLimits{});
  SetWindow("large", true);
  std::string error;
  auto other = testing_support::ServerProcess::Start(m_Root, hollow, ChildLimits{}, &error);
  ASSERT_TRUE(other) << error;
  ClientOptions other_options = m_Options;
  other_options.port = other->port();
  other_options.timeout_ms = 10000;  // far below the idle timeout the stalled client gets
  auto window = Request<CVtrPk_AccWndSet>(AccWndSet);
  window->m_GridName = "large";
  PacketPtr set = testing_support::ExchangeOrFail(other_options, *window);
  ASSERT_TRUE(set);
  ASSERT_EQ(set->m_ErrorCode, ErrNone);

  const int client = ConnectLoopback(m_Server->port());
  ASSERT_GE(client, 0);
  const int small = 16 * 1024;
  setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto stalled = BlockRequest(BlockLoad, "large", 1, 0, 0, shape.rows, shape.cols);
  stalled->m_ClientText = "stalled";
  const std::string archive = EncodePacket(stalled);
  ASSERT_TRUE(SendAll(client, FormatFrameHeader(archive.size()) + archive));
  // Answered (its line is in the log) and then stuck in sending: the next request the server
  // serves comes after it has waited for the stalled client.
  bool answered = false;
  for (int wait = 0; wait < 1000 && !answered; ++wait) {
    std::ifstream log(m_Root + "/kestovan_log.txt");
    for (std::string line; std::getline(log, line);) {
      answered = answered || line.find(" | stalled | ErrNone") != std::string::npos;
    }
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(answered);
  ASSERT_TRUE(PingAnswered());

  auto write = BlockRequest(BlockWrite, "large", 1, 5, 5, 1, 1);
  write->m_BlkDataINT.assign(1, kNewCell);
  PacketPtr written = testing_support::ExchangeOrFail(other_options, *write);
  ASSERT_TRUE(written) << "the other server's write did not come back in time";
  EXPECT_EQ(written->m_ErrorCode, ErrNone);
  auto read = BlockRequest(BlockLoad, "large", 1, 5, 5, 1, 1);
  PacketPtr cell = testing_support::ExchangeOrFail(other_options, *read);
  ASSERT_TRUE(cell);
  const auto& block = dynamic_cast<CVtrPk_BlockOp&>(*cell);
  ASSERT_EQ(block.m_BlkDataINT.size(), 1u);
  EXPECT_EQ(block.m_BlkDataINT[0], kNewCell);
  const linger reset{1, 0};
  setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(client);
  EXPECT_TRUE(m_Server->Running()) << m_Server->Ending();
  EXPECT_TRUE(other->Running()) << other->Ending();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StalledAnswerTest,
    ::testing::Values(StalledCase{"solid", false, "128", "40", 2, 6},
                      StalledCase{"hollow", true, "1", "24", 1, 5},
                      // More held than the heap keeps once they are freed.
                      StalledCase{"solid_large_budget", false, "128", "360", 22, 23}),
    [](const testing::TestParamInfo<StalledCase>& info) { return info.param.label; });

}  // namespace
}  // namespace stress
}  // namespace vantrel
