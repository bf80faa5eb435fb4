// The server under faults from outside: writes cut short by a file-size limit, a low open-files
// limit flooded with idle connections, and clients that close before reading a large answer.
// In each case the server answers what it can, reports what failed with its code, keeps the
// stored grids whole, and goes on serving.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace
}  // namespace stress
}  // namespace vantrel
