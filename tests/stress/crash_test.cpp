// The server killed (SIGKILL) at random moments of block and whole-grid writes, solid and
// hollow, then started again: every grid reads back as the cells from before or after the
// write it was killed in, never a mix, GridList shows only the client's grids, and a grid of
// any name the client did not make can be created. Bounded in count and time.

#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

#include "tests/stress/server_test.h"

namespace vantrel {
namespace stress {
namespace {

const GridShape kShape{768, 2048, 0, 0, 10};  // 24 tiles; 6 MiB a write, a whole-grid one
                                              // stored in two bands, one while it arrives

class CrashTest : public ServerTest {
 protected:
  // Starts the server in the mode of `hollow` with its window on `grid`.
  void StartOn(const std::string& grid, bool hollow) {
    Start(hollow ? std::map<std::string, std::string>{{"VTR_RAM_CEILING_MB", "1"}}
                 : std::map<std::string, std::string>{},
          ChildLimits{});
    SetWindow(grid, hollow);
  }
  // The one value every cell of `grid` holds, or a text saying why there is none.
  bool UniformValue(const std::string& grid, int32_t* value, std::string* why) {
    auto load = BlockRequest(BlockLoad, grid, 1, 0, 0, kShape.rows, kShape.cols);
    PacketPtr answer = Send(*load);
    if (!answer || answer->m_ErrorCode != ErrNone) {
      *why = "the block load failed";
      return false;
    }
    const auto& cells = dynamic_cast<CVtrPk_BlockOp&>(*answer).m_BlkDataINT;
    if (cells.empty()) {
      *why = "no cells";
      return false;
    }
    const int32_t first = cells[0];
    const auto same = std::count(cells.begin(), cells.end(), first);
    if (same != static_cast<long>(cells.size())) {
      *why = std::to_string(same) + " of " + std::to_string(cells.size()) + " cells hold " +
             std::to_string(first);
      return false;
    }
    *value = first;
    return true;
  }
};

TEST_F(CrashTest, KilledWritesLeaveEveryGridOldOrNewAndNothingElse) {
  const Cells start(static_cast<std::size_t>(kShape.rows) * kShape.cols, 1);
  ASSERT_TRUE(WriteGrid(m_Root + "/s", 1, kShape, start));
  ASSERT_TRUE(WriteGrid(m_Root + "/h", 1, kShape, start));
  int32_t value[2] = {1, 1};  // what "s" and "h" hold
  const unsigned seed = static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  // Three kinds of write by turn: solid block, solid whole grid, hollow block.
  auto kind_of = [](int i) { return i % 3; };
  // How long each kind takes here, from the request's first byte to its answer, on a server
  // that has just read both grids (as below): the kills fall at random moments of that span.
  std::chrono::microseconds span[3];
  for (int kind = 0; kind < 3; ++kind) {
    const bool hollow = kind == 2;
    StartOn(hollow ? "h" : "s", hollow);
    int32_t now = 0;
    std::string why;
    ASSERT_TRUE(UniformValue("s", &now, &why) && UniformValue("h", &now, &why)) << why;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(CodeOf(*WriteEverything(hollow ? "h" : "s", kShape, kind == 1, ++value[hollow])),
              ErrNone);
    span[kind] = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - began);
  }
  StartOn("s", false);
  int kills = 0, answered_first = 0, changed = 0;
  // About a second a round here, two under the sanitizers or a loaded machine: the bound only
  // stops a server that no longer restarts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  for (int i = 0; kills < 105 && std::chrono::steady_clock::now() < deadline; ++i) {
    const int kind = kind_of(i);
    const bool hollow = kind == 2;
    const std::string grid = hollow ? "h" : "s";
    const int32_t next = value[hollow] + 1;
    SCOPED_TRACE(::testing::Message() << "write " << i << " of kind " << kind << " to " << next);
    auto write = WriteEverything(grid, kShape, kind == 1, next);
    ErrorCode code = ErrUnknown;
    std::thread client([&] {
      CVtrClient c(m_Options);
      PacketPtr answer;
      std::string error;
      if (c.Exchange(*write, &answer, &error) && answer) {
        code = static_cast<ErrorCode>(answer->m_ErrorCode);
      }
    });
    std::uniform_int_distribution<long> delay_us(0, span[kind].count() * 5 / 4);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(m_Server->pid(), SIGKILL);
    client.join();
    m_Server->Wait(10000);
    ++kills;
    answered_first += code != ErrUnknown ? 1 : 0;

    const int next_kind = kind_of(i + 1);
    StartOn(next_kind == 2 ? "h" : "s", next_kind == 2);
    for (int g = 0; g < 2; ++g) {
      const std::string name = g == 1 ? "h" : "s";
      int32_t now = 0;
      std::string why;
      ASSERT_TRUE(UniformValue(name, &now, &why)) << name << ": " << why;
      const int32_t expected_new = g == hollow ? next : value[g];
      ASSERT_TRUE(now == value[g] || now == expected_new)
          << name << " holds " << now << ", neither " << value[g] << " nor " << expected_new;
      changed += now != value[g] ? 1 : 0;
      if (g == hollow && code == ErrNone) {
        ASSERT_EQ(now, next) << "a write answered ErrNone was lost";
      }
      value[g] = now;
    }
    ASSERT_EQ(ListedGrids(), (std::vector<std::string>{"h", "s"}));
    for (const std::string name : {"fresh", "s.saving", "h.saving"}) {
      auto create = Request<CVtrPk_GridCreate>(GridCreate);
      create->m_GridName = name;
      create->m_GrdCellType = 1;
      ASSERT_EQ(CodeOf(*create), ErrNone) << name;
      auto kill = Request<CVtrPk_GridKill>(GridKill);
      kill->m_GridName = name;
      ASSERT_EQ(CodeOf(*kill), ErrNone) << name;
    }
  }
  EXPECT_GE(kills, 100) << "the time bound ended the test first";
  std::printf("%d kills (write spans %ld, %ld, %ld us): %d writes stored, %d answered\n", kills,
              static_cast<long>(span[0].count()), static_cast<long>(span[1].count()),
              static_cast<long>(span[2].count()), changed, answered_first);
}

}  // namespace
}  // namespace stress
}  // namespace vantrel
