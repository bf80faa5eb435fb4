// The whole protocol on a store root, through the real server: grids made, described, listed,
// written whole and by blocks, read back, copied and killed, all kept as objects under the
// prefix; and two servers on one store, each seeing what the other wrote.
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/store_e2e_fixture.h"

namespace vantrel {
namespace e2e {
namespace {

constexpr int kRows = 48;
constexpr int kCols = 40;

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

class StoreProtocolE2eTest : public StoreServerTest {
 protected:
  // Sends `packet` as a request of `id` to `port`; safe from several threads at once.
  template <class T>
  ErrorCode SendTo(uint16_t port, std::shared_ptr<T> packet, ActionID id) {
    packet->m_ActionID = id;
    packet->m_ActionType = atRequest;
    packet->m_Signature = g_Signature;
    packet->m_ClientText = "e2e race";
    ClientOptions options = m_Options;
    options.port = port;
    PacketPtr answer = testing_support::ExchangeOrFail(options, *packet);
    return answer ? answer->m_ErrorCode : ErrUnknown;
  }
  std::vector<float> LoadFloats(const std::string& name) {
    auto load = Load(name);
    EXPECT_EQ(load->m_ErrorCode, ErrNone) << name;
    return std::vector<float>(load->m_GrdDataFLT.begin(), load->m_GrdDataFLT.end());
  }
  std::vector<float> LoadBlock(const std::string& name, int row, int col, int rows, int cols) {
    auto block = Ask(Block(name, row, col, rows, cols, 2), BlockLoad);
    EXPECT_EQ(block->m_ErrorCode, ErrNone) << name;
    return std::vector<float>(block->m_BlkDataFLT.begin(), block->m_BlkDataFLT.end());
  }
  ErrorCode WriteBlock(const std::string& name, int row, int col, int rows, int cols,
                       float value) {
    auto write = Block(name, row, col, rows, cols, 2);
    write->m_BlkDataFLT.assign(static_cast<std::size_t>(rows) * cols, value);
    return Ask(write, BlockWrite)->m_ErrorCode;
  }
  ErrorCode Copy(const std::string& from, const std::string& to) {
    auto copy = std::make_shared<CVtrPk_GridCopy>();
    copy->m_SrcGridName = from;
    copy->m_DstGridName = to;
    return Ask(copy, GridCopy)->m_ErrorCode;
  }
  ErrorCode Kill(const std::string& name) {
    auto kill = std::make_shared<CVtrPk_GridKill>();
    kill->m_GridName = name;
    return Ask(kill, GridKill)->m_ErrorCode;
  }
  // The requests `make(w)` makes, sent as `id` to server w of `ports`, both at once; the codes
  // of their answers.
  template <class Make>
  std::array<ErrorCode, 2> AtOnce(const uint16_t (&ports)[2], ActionID id, Make make) {
    std::array<ErrorCode, 2> codes{ErrUnknown, ErrUnknown};
    std::vector<std::thread> senders;
    for (int w = 0; w < 2; ++w) {
      senders.emplace_back([&, w] { codes[w] = SendTo(ports[w], make(w), id); });
    }
    for (std::thread& sender : senders) sender.join();
    return codes;
  }
  // Another server on the store (StartAnother) with the window of kRows x kCols set in it.
  std::unique_ptr<testing_support::ServerProcess> StartWithWindow(const std::string& host) {
    auto server = StartAnother(host);
    if (server) {
      Via via(this, *server);
      EXPECT_EQ(MakeWindow(kRows, kCols)->m_ErrorCode, ErrNone);
    }
    return server;
  }
  // `cells` with the rectangle (row, col, rows, cols) set to `value`.
  static std::vector<float> WithBlock(std::vector<float> cells, int row, int col, int rows,
                                      int cols, float value) {
    for (int r = row; r < row + rows; ++r) {
      for (int c = col; c < col + cols; ++c) cells[static_cast<std::size_t>(r) * kCols + c] = value;
    }
    return cells;
  }
  // True when some key lies below `folder` + "/" in the bucket.
  bool KeysBelow(const std::string& folder) {
    for (const auto& [key, what] : Objects()) {
      if (key.compare(0, folder.size() + 1, folder + "/") == 0) return true;
    }
    return false;
  }
};

// In both memory modes: solid layers (cells in RAM) and hollow ones (block-only, through the
// raster library).
class StoreProtocolModesE2eTest : public StoreProtocolE2eTest,
                                  public ::testing::WithParamInterface<bool> {
 protected:
  bool Hollow() const { return GetParam(); }
  std::map<std::string, std::string> Environment() override {
    return {{"VTR_RAM_CEILING_MB", Hollow() ? "1" : "400"}};
  }
};

TEST_P(StoreProtocolModesE2eTest, EveryRequestWorksOnAStoreRoot) {
  ASSERT_EQ(MakeWindow(kRows, kCols)->m_ErrorCode, ErrNone);
  const std::vector<float> ramp = Ramp(kRows, kCols);

  // Create and describe.
  ASSERT_EQ(CreateGrid("sub/made", 1), ErrNone);
  EXPECT_EQ(CreateGrid("sub/made", 1), ErrGridAlreadyExists);
  auto described = Describe("sub\\made");
  ASSERT_EQ(described->m_ErrorCode, ErrNone);
  EXPECT_EQ(described->m_GrdCountY, kRows);
  EXPECT_EQ(described->m_GrdCountX, kCols);
  EXPECT_EQ(described->m_GrdCellType, 1);
  EXPECT_TRUE(KeysBelow(Key("sub/made")));
  // No grid over a folder of grids, nor inside a grid.
  EXPECT_EQ(CreateGrid("sub", 1), ErrGridCannotCreate);
  EXPECT_EQ(CreateGrid("sub/made/inner", 1), ErrGridCannotCreate);

  // Whole-grid write and load (block-only in hollow mode: the grid is written by blocks).
  if (Hollow()) {
    ASSERT_EQ(CreateGrid("f", 2), ErrNone);
    auto write = Block("f", 0, 0, kRows, kCols, 2);
    write->m_BlkDataFLT.assign(ramp.begin(), ramp.end());
    ASSERT_EQ(Ask(write, BlockWrite)->m_ErrorCode, ErrNone);
    EXPECT_EQ(Ask(GridOp("f", kRows, kCols, 1000, 2000, 10, 2), GridWrite)->m_ErrorCode,
              ErrGridTooBig);
  } else {
    ASSERT_EQ(WriteFloatGrid("f", ramp, kRows, kCols), ErrNone);
    EXPECT_EQ(LoadFloats("f"), ramp);
    auto stats = Describe("f");
    EXPECT_EQ(stats->m_StatMax, *std::max_element(ramp.begin(), ramp.end()));
  }
  EXPECT_EQ(LoadBlock("f", 0, 0, kRows, kCols), ramp);

  // Block write and read, across tiles.
  ASSERT_EQ(WriteBlock("f", 5, 7, 20, 30, 4.25f), ErrNone);
  const std::vector<float> blocked = WithBlock(ramp, 5, 7, 20, 30, 4.25f);
  EXPECT_EQ(LoadBlock("f", 0, 0, kRows, kCols), blocked);
  EXPECT_EQ(LoadBlock("f", 4, 6, 2, 2),
            (std::vector<float>{blocked[4 * kCols + 6], blocked[4 * kCols + 7],
                                blocked[5 * kCols + 6], blocked[5 * kCols + 7]}));

  // Copy: the same cells under a new name, independent of the source afterwards.
  ASSERT_EQ(Copy("f", "copies/f2"), ErrNone);
  EXPECT_EQ(Copy("f", "copies/f2"), ErrGridAlreadyExists);
  EXPECT_EQ(Copy("missing", "copies/f3"), ErrGridCannotFind);
  EXPECT_EQ(LoadBlock("copies/f2", 0, 0, kRows, kCols), blocked);
  ASSERT_EQ(WriteBlock("f", 0, 0, 1, 1, -1.0f), ErrNone);
  EXPECT_EQ(LoadBlock("copies/f2", 0, 0, kRows, kCols), blocked);

  // Listings: grids right inside each folder, the server's own folder never among them.
  auto root = List("");
  ASSERT_EQ(root->m_ErrorCode, ErrNone);
  EXPECT_EQ(Sorted(root->m_GridNames), std::vector<std::string>{"f"});
  auto sub = List(StoreRoot() + "/sub");
  ASSERT_EQ(sub->m_ErrorCode, ErrNone);
  EXPECT_EQ(sub->m_GridNames, std::vector<std::string>{"made"});
  EXPECT_EQ(List(StoreRoot() + "/nothing")->m_ErrorCode, ErrGridCannotFind);

  // Kill: gone for every request, the copy untouched; made again afresh.
  ASSERT_EQ(Kill("f"), ErrNone);
  EXPECT_EQ(Kill("f"), ErrGridCannotFind);
  EXPECT_EQ(Describe("f")->m_ErrorCode, ErrGridCannotFind);
  EXPECT_NE(Ask(Block("f", 0, 0, 1, 1, 2), BlockLoad)->m_ErrorCode, ErrNone);
  EXPECT_TRUE(List("")->m_GridNames.empty());
  EXPECT_EQ(LoadBlock("copies/f2", 0, 0, kRows, kCols), blocked);
  ASSERT_EQ(CreateGrid("f", 2), ErrNone);
  const std::vector<float> fresh = LoadBlock("f", 0, 0, kRows, kCols);
  EXPECT_TRUE(std::all_of(fresh.begin(), fresh.end(), [](float v) { return v == kMissingFloat; }));

  // Nothing was written outside the prefix, nor any local path under the root's name.
  for (const auto& [key, what] : Objects()) EXPECT_EQ(key.rfind(Key(""), 0), 0u) << key;
  EXPECT_FALSE(boost::filesystem::exists("/vsis3"));
}

INSTANTIATE_TEST_SUITE_P(Modes, StoreProtocolModesE2eTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Hollow" : "Solid"; });

// Two servers on one store (as on two hosts): what one writes, whole or by blocks, the other
// reads at its next request, also over a layer it had cached; a kill through one is seen by the
// other.
TEST_F(StoreProtocolE2eTest, TwoServersOnOneStoreSeeEachOthersWrites) {
  auto other = StartWithWindow("b");
  ASSERT_TRUE(other);
  const std::vector<float> ramp = Ramp(kRows, kCols);
  ASSERT_EQ(MakeWindow(kRows, kCols)->m_ErrorCode, ErrNone);
  ASSERT_EQ(WriteFloatGrid("shared", ramp, kRows, kCols), ErrNone);
  {
    Via b(this, *other);
    EXPECT_EQ(Describe("shared")->m_ErrorCode, ErrNone);
    EXPECT_EQ(LoadFloats("shared"), ramp);  // now cached in b
    ASSERT_EQ(WriteBlock("shared", 10, 10, 8, 8, 7.5f), ErrNone);
  }
  const std::vector<float> after_b = WithBlock(ramp, 10, 10, 8, 8, 7.5f);
  EXPECT_EQ(LoadFloats("shared"), after_b);  // a's cached layer reloads
  ASSERT_EQ(WriteBlock("shared", 0, 0, 2, 2, -3.0f), ErrNone);
  const std::vector<float> after_a = WithBlock(after_b, 0, 0, 2, 2, -3.0f);
  {
    Via b(this, *other);
    EXPECT_EQ(LoadFloats("shared"), after_a);  // b's cached layer reloads
    EXPECT_EQ(LoadBlock("shared", 0, 0, 1, 1), std::vector<float>{-3.0f});
    auto listed = List("");
    EXPECT_EQ(listed->m_GridNames, std::vector<std::string>{"shared"});
    ASSERT_EQ(Kill("shared"), ErrNone);
  }
  EXPECT_EQ(Describe("shared")->m_ErrorCode, ErrGridCannotFind);
  EXPECT_NE(Load("shared")->m_ErrorCode, ErrNone);
}

// Block writers on two servers racing on one grid: every round, both blocks land (the one that
// lost the commit merges onto the winner's version and tries again).
TEST_F(StoreProtocolE2eTest, BlockWritersRacingOnTwoServersBothLand) {
  auto other = StartWithWindow("b");
  ASSERT_TRUE(other);
  ASSERT_EQ(MakeWindow(kRows, kCols)->m_ErrorCode, ErrNone);
  const uint16_t ports[2] = {m_Server->port(), other->port()};
  ASSERT_EQ(CreateGrid("raced", 2), ErrNone);
  std::vector<float> expected(static_cast<std::size_t>(kRows) * kCols, kMissingFloat);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const std::array<ErrorCode, 2> codes = AtOnce(ports, BlockWrite, [&](int w) {
      // Writer w's rows, in tiles of their own or shared with the other's, by round.
      auto write = Block("raced", w * (kRows / 2), round % kCols, kRows / 2, 4, 2);
      write->m_BlkDataFLT.assign(static_cast<std::size_t>(kRows / 2) * 4, 100.0f * round + w);
      return write;
    });
    for (int w = 0; w < 2; ++w) {
      ASSERT_EQ(codes[w], ErrNone) << "writer " << w;
      expected = WithBlock(expected, w * (kRows / 2), round % kCols, kRows / 2,
                           std::min(4, kCols - round % kCols), 100.0f * round + w);
    }
    EXPECT_EQ(LoadBlock("raced", 0, 0, kRows, kCols), expected);
    Via b(this, *other);
    EXPECT_EQ(LoadBlock("raced", 0, 0, kRows, kCols), expected);
  }
}

// Solid layers on two servers racing block writes whose merge reads the layer's cells, on the
// same cells: transparent blocks (each writer's cells in alternate columns, missing between)
// and additive ones. Every block a server acknowledged is in the grid afterwards: a server
// whose merge came from a version older than the one it stores onto merges again on the newer.
TEST_F(StoreProtocolE2eTest, MergingBlockWritersRacingOnTwoServersBothLand) {
  auto other = StartWithWindow("b");
  ASSERT_TRUE(other);
  ASSERT_EQ(MakeWindow(kRows, kCols)->m_ErrorCode, ErrNone);
  const uint16_t ports[2] = {m_Server->port(), other->port()};
  ASSERT_EQ(CreateGrid("merged", 2), ErrNone);
  constexpr int kBlockRows = 8, kBlockCols = 8;
  std::vector<float> expected(static_cast<std::size_t>(kRows) * kCols, kMissingFloat);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const bool add = round % 2 == 1;
    const int row0 = (round * 5) % (kRows - kBlockRows), col0 = (round * 3) % (kCols - kBlockCols);
    auto cell = [&](int w, int c) {
      // Transparent: writer w's cells in the columns of its parity. Add: both add to every cell.
      return add ? 1.0f + w : (c % 2 == w ? 10.0f * round + w : kMissingFloat);
    };
    const std::array<ErrorCode, 2> codes = AtOnce(ports, BlockWrite, [&](int w) {
      auto write = Block("merged", row0, col0, kBlockRows, kBlockCols, 2);
      write->m_Transparency = add ? 2 : 1;
      write->m_BlkDataFLT.resize(static_cast<std::size_t>(kBlockRows) * kBlockCols);
      for (int r = 0; r < kBlockRows; ++r) {
        for (int c = 0; c < kBlockCols; ++c) write->m_BlkDataFLT[r * kBlockCols + c] = cell(w, c);
      }
      return write;
    });
    for (int w = 0; w < 2; ++w) {
      EXPECT_EQ(codes[w], ErrNone) << "writer " << w;
      if (codes[w] != ErrNone) continue;
      for (int r = 0; r < kBlockRows; ++r) {
        for (int c = 0; c < kBlockCols; ++c) {
          float& at = expected[static_cast<std::size_t>(row0 + r) * kCols + col0 + c];
          const float v = cell(w, c);
          if (v == kMissingFloat) continue;
          at = add && at != kMissingFloat ? at + v : v;
        }
      }
    }
    std::vector<float> got = LoadBlock("merged", 0, 0, kRows, kCols);
    int lost = 0;
    for (std::size_t i = 0; i < got.size() && i < expected.size(); ++i) lost += got[i] != expected[i];
    ASSERT_EQ(lost, 0) << "cells that lost an acknowledged write (" << (add ? "add" : "transparent")
                       << " round)";
    Via b(this, *other);
    ASSERT_EQ(LoadBlock("merged", 0, 0, kRows, kCols), expected);
  }
}

// Whole-grid writers on two servers racing on one grid: the grid afterwards holds one writer's
// cells whole, and that writer was answered ErrNone; a loser is answered a write failure.
TEST_F(StoreProtocolE2eTest, WholeGridWritersRacingOnTwoServersOneWinsWhole) {
  auto other = StartWithWindow("b");
  ASSERT_TRUE(other);
  ASSERT_EQ(MakeWindow(kRows, kCols)->m_ErrorCode, ErrNone);
  const uint16_t ports[2] = {m_Server->port(), other->port()};
  ASSERT_EQ(CreateGrid("whole", 2), ErrNone);
  std::set<ErrorCode> losers;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const std::array<ErrorCode, 2> codes = AtOnce(ports, GridWrite, [&](int w) {
      auto write = GridOp("whole", kRows, kCols, 1000, 2000, 10, 2);
      write->m_GrdDataFLT.assign(static_cast<std::size_t>(kRows) * kCols, 10.0f * round + w);
      return write;
    });
    const std::vector<float> cells = LoadFloats("whole");
    ASSERT_FALSE(cells.empty());
    const float first = cells.front();
    EXPECT_TRUE(std::all_of(cells.begin(), cells.end(), [&](float v) { return v == first; }))
        << "a grid written by both";
    const int winner = first == 10.0f * round ? 0 : first == 10.0f * round + 1 ? 1 : -1;
    ASSERT_NE(winner, -1) << first;
    EXPECT_EQ(codes[winner], ErrNone);
    if (codes[1 - winner] != ErrNone) losers.insert(codes[1 - winner]);
    Via b(this, *other);
    EXPECT_EQ(LoadFloats("whole"), cells) << "codes " << codes[0] << " " << codes[1];
    if (HasFailure()) {
      auto third = StartWithWindow("c");
      Via c(this, *third);
      ADD_FAILURE() << "fresh server reads " << LoadFloats("whole").front();
      return;
    }
  }
  // Whatever lost, lost as a write failure.
  for (const ErrorCode code : losers) EXPECT_EQ(code, ErrGridCannotWrite);
}

// A server killed (SIGKILL) at any moment of a whole-grid write leaves the grid whole, the old
// version or the new one; what it had uploaded and not committed is only objects no pointer
// names, which the collector removes, leaving every grid readable.
TEST_F(StoreProtocolE2eTest, AServerKilledWhileWritingLeavesTheGridWholeAndOrphansToCollect) {
  constexpr int kSide = 1024;  // 4 MiB of cells: an upload that takes a while
  ASSERT_EQ(MakeWindow(kSide, kSide)->m_ErrorCode, ErrNone);
  ASSERT_EQ(CreateGrid("kept", 2), ErrNone);
  auto first = GridOp("kept", kSide, kSide, 1000, 2000, 10, 2);
  first->m_GrdDataFLT.assign(static_cast<std::size_t>(kSide) * kSide, 1.0f);
  ASSERT_EQ(Ask(first, GridWrite)->m_ErrorCode, ErrNone);
  float stored = 1.0f;
  for (const int delay_ms : {0, 2, 5, 10, 20, 40, 80}) {
    SCOPED_TRACE(delay_ms);
    auto victim = StartAnother("victim");
    ASSERT_TRUE(victim);
    const float value = 2.0f + delay_ms;
    ErrorCode code = ErrUnknown;
    {
      Via v(this, *victim);
      ASSERT_EQ(MakeWindow(kSide, kSide)->m_ErrorCode, ErrNone);
    }
    std::thread writer([&] {
      auto write = GridOp("kept", kSide, kSide, 1000, 2000, 10, 2);
      write->m_GrdDataFLT.assign(static_cast<std::size_t>(kSide) * kSide, value);
      write->m_ActionID = GridWrite;
      write->m_ActionType = atRequest;
      write->m_Signature = g_Signature;
      write->m_ClientText = "e2e victim";
      ClientOptions options = m_Options;
      options.port = victim->port();
      CVtrClient client(options);
      PacketPtr answer;
      std::string error;
      if (client.Exchange(*write, &answer, &error) && answer) code = answer->m_ErrorCode;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(victim->pid(), SIGKILL);
    writer.join();
    victim.reset();
    const std::vector<float> cells = LoadBlock("kept", 0, 0, kSide, kSide);
    ASSERT_EQ(cells.size(), static_cast<std::size_t>(kSide) * kSide);
    const float now = cells.front();
    EXPECT_TRUE(now == stored || now == value) << now;
    EXPECT_TRUE(std::all_of(cells.begin(), cells.end(), [&](float v) { return v == now; }))
        << "a torn grid";
    // A write answered as done is in the grid.
    if (code == ErrNone) {
      EXPECT_EQ(now, value);
    }
    stored = now;
  }
  // The collector, with no grace time, leaves only what some grid's version names. (Times on a
  // store count in whole seconds: what was written in this second is not older than no time.)
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::map<std::string, std::string> env{{"VTR_STORE_GC_GRACE_S", "0"}};
  if (m_Run.empty()) env["VTR_STORE_FOLDER"] = m_Temp.Sub("store");
  const auto gc = testing_support::RunProgram(testing_support::BinDir() + "/corvane-store-gc",
                                              {"--grace", "0", StoreRoot()}, env, "", 60000);
  ASSERT_EQ(gc.exit_code, 0) << gc.out << gc.err;
  std::string pointers;
  for (const auto& [key, what] : Objects()) {
    if (key.find("/.corvane/versions/") != std::string::npos) {
      std::string body;
      ASSERT_TRUE(Bucket().Get(key, &body).ok()) << key;
      pointers += body;
    }
  }
  const std::string objects = Key(".corvane/objects/");
  for (const auto& [key, what] : Objects()) {
    if (key.rfind(objects, 0) != 0) continue;
    const std::string name = key.substr(key.rfind('/') + 1);
    EXPECT_NE(pointers.find(name.substr(0, name.find('.'))), std::string::npos)
        << key << " is named by no pointer";
  }
  const std::vector<float> cells = LoadBlock("kept", 0, 0, kSide, kSide);
  ASSERT_FALSE(cells.empty());
  EXPECT_EQ(cells.front(), stored);
  EXPECT_EQ(cells.back(), stored);
}

}  // namespace
}  // namespace e2e
}  // namespace vantrel
