// 64 client threads against one server: pings, describes, block loads and block writes of known
// patterns (each client owns a distinct block of one of three shared grids), interleaved with
// bad frames, clients that vanish mid-frame and idle connections. Every well-formed request
// must get its correct answer, the server must stay the same process and keep answering, and
// afterwards every stored grid must hold exactly the cells the writes put there, read cell by
// cell through the raster library. Run in solid and in hollow mode.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "client/client.h"
#include "net/frame.h"
#include "protocol/archive.h"
#include "tests/stress/stress_support.h"
#include "tests/support/server_process.h"

namespace vantrel {
namespace stress {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 64;
constexpr int kRoundsPerClient = 64;   // bounded in count...
constexpr auto kTimeBudget = std::chrono::seconds(150);  // ...and in time
constexpr int kBlock = 16;             // each client owns a 16 x 16 block
constexpr int kIdleConnections = 8;

struct GridInfo {
  const char* name;
  int cell_type;
};
const GridInfo kGrids[] = {{"s_int", 1}, {"s_flt", 2}, {"s_int2", 1}};
constexpr int kGridCount = 3;

// The value a stored cell holds before any write, and what client `client` writes in round
// `round` (all exact in a 32-bit float and never the packets' missing value -9999).
double Initial(int grid, int row, int col) { return grid * 100000 + row * 256 + col; }
double Written(int client, int round, int i, int j) {
  return 1000000 + client * 10000 + round * 300 + i * kBlock + j;
}

// Where client `client` writes: its grid and the window row and column of its block.
struct Region {
  int grid, row, col;
};
Region RegionOf(int client) {
  const int slot = client / kGridCount;  // 0..21 on each grid, 8 blocks a row
  return {client % kGridCount, (slot / 8) * kBlock, (slot % 8) * kBlock};
}

struct Totals {
  std::atomic<int> sent{0}, answered{0}, correct{0}, bad_frames{0}, vanished{0}, idle{0};
  std::atomic<int> bad_frames_answered{0}, idle_not_closed{0};
  std::vector<std::string> failures;  // the first few wrong answers, for the report
  std::mutex mutex;
  void Wrong(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failures.size() < 10) failures.push_back(what);
  }
};

// Malformed frames: a header without a number, a zero length, a payload that is no archive,
// an archive of a key nobody registered, a header alone.
std::string BadFrame(int n) {
  const std::string ping = EncodePacket(Request<CVtrPk_PingServer>(PingServer));
  std::string unregistered = ping;
  const auto key = unregistered.find("CVtrPk_PingServer");
  unregistered[key] = 'X';
  switch (n % 5) {
    case 0: return "zzzzzzzz" + ping;
    case 1: return FormatFrameHeader(0);
    case 2: return FormatFrameHeader(40) + std::string(40, '\x7f');
    case 3: return FormatFrameHeader(unregistered.size()) + unregistered;
    default: return std::string("      1");
  }
}

class StressRun {
 public:
  StressRun(uint16_t port, const GridShape& shape) : m_Shape(shape) {
    m_Options.port = port;
    m_Options.timeout_ms = 60000;
  }

  // One well-formed exchange; counts it and returns the response (null when none came).
  PacketPtr Exchange(const CVtrPacket& request) {
    ++m_Totals.sent;
    CVtrClient client(m_Options);
    PacketPtr response;
    std::string error;
    if (!client.Exchange(request, &response, &error) || !response) {
      m_Totals.Wrong("no answer: " + error);
      return nullptr;
    }
    ++m_Totals.answered;
    return response;
  }

  void Client(int client, Clock::time_point deadline) {
    const Region region = RegionOf(client);
    const GridInfo& grid = kGrids[region.grid];
    int last_round = -1;  // the round whose pattern the block holds; -1: the initial cells
    for (int round = 0; round < kRoundsPerClient && Clock::now() < deadline; ++round) {
      switch ((client + round) % 6) {
        case 0: Ping(); break;
        case 1: Describe(grid); break;
        case 2: case 4: Load(client, region, last_round); break;
        case 3: case 5:
          if (Write(client, region, round)) last_round = round;
          break;
      }
      if ((client * 7 + round) % 11 == 0) Bad(client + round);
      if ((client * 5 + round) % 17 == 0) Vanish(client + round);
    }
    // Whatever the mix, the last word on the block is a checked load.
    Load(client, region, last_round);
    m_LastRound[client] = last_round;
  }

  // Idle connection: opens, sends half a header or nothing, and waits to be closed.
  void Idle(int n) {
    const int fd = ConnectLoopback(m_Options.port);
    if (fd < 0) {
      m_Totals.Wrong("idle connection refused");
      return;
    }
    ++m_Totals.idle;
    if (n % 2 == 1) SendAll(fd, "    ");
    if (!WaitForClose(fd, 20000)) ++m_Totals.idle_not_closed;
    close(fd);
  }

  void Verify(const std::string& root) {
    for (int g = 0; g < kGridCount; ++g) {
      Cells cells;
      std::string why;
      ASSERT_TRUE(ReadGrid(root + "/" + kGrids[g].name, m_Shape, &cells, &why)) << why;
      int wrong = 0;
      for (int r = 0; r < m_Shape.rows; ++r) {
        for (int c = 0; c < m_Shape.cols; ++c) {
          const double expected = ExpectedCell(g, r, c);
          if (cells[r * m_Shape.cols + c] != expected && wrong++ < 5) {
            ADD_FAILURE() << kGrids[g].name << " cell (" << r << ", " << c << ") holds "
                          << cells[r * m_Shape.cols + c] << ", expected " << expected;
          }
        }
      }
      EXPECT_EQ(wrong, 0) << kGrids[g].name;
    }
  }

  Totals& totals() { return m_Totals; }

 private:
  double ExpectedCell(int g, int r, int c) const {
    for (int client = 0; client < kClients; ++client) {
      const Region region = RegionOf(client);
      if (region.grid != g || r < region.row || r >= region.row + kBlock || c < region.col ||
          c >= region.col + kBlock) {
        continue;
      }
      const int round = m_LastRound[client];
      return round < 0 ? Initial(g, r, c) : Written(client, round, r - region.row, c - region.col);
    }
    return Initial(g, r, c);
  }

  void Ping() {
    PacketPtr response = Exchange(*Request<CVtrPk_PingServer>(PingServer));
    if (!response) return;
    if (response->m_ErrorCode == ErrNone && response->m_ActionType == atResponse) {
      ++m_Totals.correct;
    } else {
      m_Totals.Wrong("ping answered " + std::to_string(response->m_ErrorCode));
    }
  }

  void Describe(const GridInfo& grid) {
    auto request = Request<CVtrPk_GridDescribe>(GridDescribe);
    request->m_GridName = grid.name;
    PacketPtr response = Exchange(*request);
    auto* describe = dynamic_cast<CVtrPk_GridDescribe*>(response.get());
    if (!response) return;
    if (describe && describe->m_ErrorCode == ErrNone && describe->m_GrdCountY == m_Shape.rows &&
        describe->m_GrdCountX == m_Shape.cols && describe->m_GrdCellType == grid.cell_type) {
      ++m_Totals.correct;
    } else {
      m_Totals.Wrong(std::string("describe of ") + grid.name + " answered " +
                     std::to_string(response->m_ErrorCode));
    }
  }

  void Load(int client, const Region& region, int last_round) {
    const GridInfo& grid = kGrids[region.grid];
    PacketPtr response = Exchange(*BlockRequest(BlockLoad, grid.name, grid.cell_type, region.row,
                                                region.col, kBlock, kBlock));
    auto* block = dynamic_cast<CVtrPk_BlockOp*>(response.get());
    if (!response) return;
    if (!block || block->m_ErrorCode != ErrNone) {
      m_Totals.Wrong("block load answered " + std::to_string(response->m_ErrorCode));
      return;
    }
    const std::size_t held = grid.cell_type == 1 ? block->m_BlkDataINT.size() : block->m_BlkDataFLT.size();
    bool right = held == static_cast<std::size_t>(kBlock * kBlock);
    for (int i = 0; right && i < kBlock; ++i) {
      for (int j = 0; right && j < kBlock; ++j) {
        const double got = grid.cell_type == 1 ? block->m_BlkDataINT[i * kBlock + j]
                                               : block->m_BlkDataFLT[i * kBlock + j];
        const double want = last_round < 0 ? Initial(region.grid, region.row + i, region.col + j)
                                           : Written(client, last_round, i, j);
        right = got == want;
      }
    }
    if (right) {
      ++m_Totals.correct;
    } else {
      m_Totals.Wrong("client " + std::to_string(client) + " read back other cells");
    }
  }

  bool Write(int client, const Region& region, int round) {
    const GridInfo& grid = kGrids[region.grid];
    auto request = BlockRequest(BlockWrite, grid.name, grid.cell_type, region.row, region.col,
                                kBlock, kBlock);
    for (int i = 0; i < kBlock; ++i) {
      for (int j = 0; j < kBlock; ++j) {
        const double value = Written(client, round, i, j);
        if (grid.cell_type == 1) request->m_BlkDataINT.push_back(static_cast<int32_t>(value));
        else request->m_BlkDataFLT.push_back(static_cast<float>(value));
      }
    }
    PacketPtr response = Exchange(*request);
    if (!response) return false;
    if (response->m_ErrorCode == ErrNone) {
      ++m_Totals.correct;
      return true;
    }
    m_Totals.Wrong("block write answered " + std::to_string(response->m_ErrorCode));
    return false;
  }

  // A malformed frame gets no answer: the server closes the connection.
  void Bad(int n) {
    ++m_Totals.bad_frames;
    CVtrClient client(m_Options);
    std::string reply, error;
    client.SendRaw(BadFrame(n), &reply, &error, true);
    if (!reply.empty()) ++m_Totals.bad_frames_answered;
  }

  // A client that announces a payload, sends part of it and goes away.
  void Vanish(int n) {
    const int fd = ConnectLoopback(m_Options.port);
    if (fd < 0) return;
    ++m_Totals.vanished;
    const std::string ping = EncodePacket(Request<CVtrPk_PingServer>(PingServer));
    SendAll(fd, FormatFrameHeader(ping.size()) + ping.substr(0, n % ping.size()));
    close(fd);
  }

  GridShape m_Shape;
  ClientOptions m_Options;
  Totals m_Totals;
  int m_LastRound[kClients] = {};
};

struct Mode {
  const char* name;
  const char* ram_ceiling_mb;  // VTR_RAM_CEILING_MB: 1 holds fewer than seven grids (hollow)
  bool hollow;
};

class StressTest : public ::testing::TestWithParam<Mode> {};

TEST_P(StressTest, EveryRequestAnsweredAndEveryCellWhereTheWritesPutIt) {
  if (!boost::filesystem::exists(testing_support::BinDir() + "/corvane-server")) {
    GTEST_SKIP() << "bin/corvane-server is not built";
  }
  ASSERT_TRUE(LibraryReady());
  testing_support::TempDir temp;
  const std::string root = temp.Sub("root");
  const GridShape shape;
  for (int g = 0; g < kGridCount; ++g) {
    Cells cells;
    for (int r = 0; r < shape.rows; ++r) {
      for (int c = 0; c < shape.cols; ++c) cells.push_back(Initial(g, r, c));
    }
    ASSERT_TRUE(WriteGrid(root + "/" + kGrids[g].name, kGrids[g].cell_type, shape, cells));
  }
  std::string error;
  auto server = testing_support::ServerProcess::Start(
      root, {{"VTR_RAM_CEILING_MB", GetParam().ram_ceiling_mb}, {"VTR_IDLE_TIMEOUT_S", "2"}},
      &error);
  ASSERT_TRUE(server) << error;
  const pid_t pid = server->pid();

  StressRun run(server->port(), shape);
  auto window = Request<CVtrPk_AccWndSet>(AccWndSet);
  window->m_GridName = kGrids[0].name;
  PacketPtr answer = run.Exchange(*window);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->m_ErrorCode, ErrNone);
  ASSERT_EQ(dynamic_cast<CVtrPk_AccWndSet&>(*answer).m_BlockOnly, GetParam().hollow);

  const auto deadline = Clock::now() + kTimeBudget;
  std::vector<std::thread> threads;
  for (int i = 0; i < kIdleConnections; ++i) threads.emplace_back([&run, i] { run.Idle(i); });
  for (int c = 0; c < kClients; ++c) threads.emplace_back([&run, c, deadline] { run.Client(c, deadline); });
  for (std::thread& thread : threads) thread.join();

  Totals& totals = run.totals();
  const int restarts = (server->Running() && server->pid() == pid) ? 0 : 1;
  std::printf("[ stress %s ] requests sent %d, answered %d, correct %d, bad frames sent %d, "
              "clients vanished mid-frame %d, idle connections %d, server restarts: %d\n",
              GetParam().name, totals.sent.load(), totals.answered.load(), totals.correct.load(),
              totals.bad_frames.load(), totals.vanished.load(), totals.idle.load(), restarts);
  for (const std::string& failure : totals.failures) ADD_FAILURE() << failure;
  EXPECT_LT(Clock::now(), deadline) << "the time budget ran out before every client finished";
  EXPECT_EQ(totals.answered.load(), totals.sent.load());
  EXPECT_EQ(totals.correct.load(), totals.sent.load() - 1);  // the window setup is not counted
  EXPECT_EQ(totals.bad_frames_answered.load(), 0);
  EXPECT_EQ(totals.idle_not_closed.load(), 0);
  EXPECT_EQ(restarts, 0) << server->Ending() << "\n" << server->Err();
  run.Verify(root);
  // Still the same process, still answering.
  CVtrClient client(ClientOptions{"127.0.0.1", server->port(), 10000});
  PacketPtr pong;
  ASSERT_TRUE(client.Exchange(*Request<CVtrPk_PingServer>(PingServer), &pong, &error)) << error;
  EXPECT_EQ(pong->m_ErrorCode, ErrNone);
  EXPECT_EQ(server->pid(), pid);
}

INSTANTIATE_TEST_SUITE_P(Modes, StressTest,
                         ::testing::Values(Mode{"solid", "64", false}, Mode{"hollow", "1", true}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace stress
}  // namespace vantrel
