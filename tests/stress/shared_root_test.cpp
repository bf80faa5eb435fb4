// Several servers on one root: every request sees the grid as it is stored at that moment, what
// another server wrote included, and no server's write brings back cells another one replaced.
// Solid and hollow layers alike; the stored grid is checked cell by cell through the raster
// library after the servers' answers.

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <thread>

#include "tests/stress/server_test.h"

namespace vantrel {
namespace stress {
namespace {

using testing_support::ServerProcess;

// Four bands of 128 rows; two bands share each tile row of the stored grid (256 x 256 tiles).
const GridShape kGrid{512, 512, 0, 0, 10};
constexpr int kBandRows = 128;
constexpr int kBands = 4;

// How a band is written: replaced whole (a block whose merge gives its own cells), or merged
// (transparency 1 with the band's first cell missing, so that cell keeps what the grid holds).
enum class WriteKind { kReplace, kMerge };

struct Mode {
  const char* name;
  bool hollow;
  WriteKind kind;
};

const Mode kModes[] = {
    {"solid, replaced bands", false, WriteKind::kReplace},
    {"solid, merged bands", false, WriteKind::kMerge},
    {"hollow, replaced bands", true, WriteKind::kReplace},
    {"hollow, merged bands", true, WriteKind::kMerge},
};

// What the cell (r, c) of band `band` holds after a write of `value` of `kind` (the first cell
// of a merged band keeps the grid's own cell, never written).
double BandCell(WriteKind kind, int band, int r, int c, double value) {
  return kind == WriteKind::kMerge && r == band * kBandRows && c == 0 ? OldCell(r, c) : value;
}

class SharedRootTest : public ServerTest {
 protected:
  // Stops every server, makes grid "g" anew (removing `others` too), and starts `count`
  // servers on it.
  void RestartOnFreshGrid(int count, bool hollow,
                          std::initializer_list<const char*> others = {}) {
    m_Others.clear();
    m_Peers.clear();
    m_Server.reset();
    boost::filesystem::remove_all(m_Root + "/g");
    for (const char* name : others) boost::filesystem::remove_all(m_Root + "/" + name);
    MakeGrid("g", kGrid);
    StartServers(count, hollow);
  }

  // Starts `count` servers on the root (the first through the fixture), each with its window
  // set from grid "g".
  void StartServers(int count, bool hollow) {
    const std::map<std::string, std::string> env =
        hollow ? std::map<std::string, std::string>{{"VTR_RAM_CEILING_MB", "1"}}
               : std::map<std::string, std::string>{};
    Start(env, ChildLimits{});
    m_Peers.push_back(m_Options);
    for (int i = 1; i < count; ++i) {
      std::string error;
      m_Others.push_back(ServerProcess::Start(m_Root, env, ChildLimits{}, &error));
      ASSERT_TRUE(m_Others.back()) << error;
      ClientOptions options = m_Options;
      options.port = m_Others.back()->port();
      m_Peers.push_back(options);
    }
    for (const ClientOptions& peer : m_Peers) {
      auto window = Request<CVtrPk_AccWndSet>(AccWndSet);
      window->m_GridName = "g";
      PacketPtr answer = testing_support::ExchangeOrFail(peer, *window);
      ASSERT_TRUE(answer);
      ASSERT_EQ(answer->m_ErrorCode, ErrNone);
      ASSERT_EQ(dynamic_cast<CVtrPk_AccWndSet&>(*answer).m_BlockOnly, hollow);
    }
  }

  // Server `server` writes `value` into every cell of band `band`; the answer's code.
  ErrorCode WriteBand(int server, int band, WriteKind kind, int32_t value) {
    auto block = BlockRequest(BlockWrite, "g", 1, band * kBandRows, 0, kBandRows, kGrid.cols);
    block->m_BlkDataINT.assign(static_cast<std::size_t>(kBandRows) * kGrid.cols, value);
    if (kind == WriteKind::kMerge) {
      block->m_Transparency = 1;
      block->m_BlkDataINT[0] = block->m_MissingINT;
    }
    CVtrClient client(m_Peers[server]);
    PacketPtr answer;
    std::string error;
    if (!client.Exchange(*block, &answer, &error) || !answer) return ErrUnknown;
    return static_cast<ErrorCode>(answer->m_ErrorCode);
  }

  // What server `server` answers to a BlockLoad of band `band` in cell type `type` (0: the
  // grid's own).
  struct Answer {
    ErrorCode code = ErrUnknown;
    int32_t type = 0;
    Cells cells;
  };
  Answer LoadBand(int server, int band, int32_t type) {
    auto block = BlockRequest(BlockLoad, "g", type, band * kBandRows, 0, kBandRows, kGrid.cols);
    CVtrClient client(m_Peers[server]);
    PacketPtr answer;
    std::string error;
    Answer got;
    if (!client.Exchange(*block, &answer, &error) || !answer) return got;
    got.code = static_cast<ErrorCode>(answer->m_ErrorCode);
    const auto& cells = dynamic_cast<CVtrPk_BlockOp&>(*answer);
    got.type = cells.m_GrdCellType;
    if (got.type == 1) got.cells.assign(cells.m_BlkDataINT.begin(), cells.m_BlkDataINT.end());
    if (got.type == 2) got.cells.assign(cells.m_BlkDataFLT.begin(), cells.m_BlkDataFLT.end());
    return got;
  }

  // The integer cells server `server` answers for band `band`; empty when it answers no cells.
  Cells ReadBand(int server, int band) {
    Answer got = LoadBand(server, band, 1);
    return got.code == ErrNone ? got.cells : Cells();
  }

  // The maximum of the grid's statistics as server `server` describes it (NaN when it does not).
  double DescribedMax(int server) {
    auto describe = Request<CVtrPk_GridDescribe>(GridDescribe);
    describe->m_GridName = "g";
    PacketPtr answer = testing_support::ExchangeOrFail(m_Peers[server], *describe);
    if (!answer || answer->m_ErrorCode != ErrNone) return std::nan("");
    return dynamic_cast<CVtrPk_GridDescribe&>(*answer).m_StatMax;
  }

  // The cells of band `band` after a write of `value`, or its own cells for a value of -1.
  static Cells Expected(WriteKind kind, int band, double value) {
    Cells cells;
    for (int r = band * kBandRows; r < (band + 1) * kBandRows; ++r) {
      for (int c = 0; c < kGrid.cols; ++c) {
        cells.push_back(value < 0 ? OldCell(r, c) : BandCell(kind, band, r, c, value));
      }
    }
    return cells;
  }

  // How many cells of `got` differ from `want` (all of them when the sizes differ).
  static std::size_t Differing(const Cells& got, const Cells& want) {
    if (got.size() != want.size()) return want.size();
    std::size_t differing = 0;
    for (std::size_t i = 0; i < got.size(); ++i) differing += got[i] != want[i] ? 1 : 0;
    return differing;
  }

  // The stored band `band` of the grid, read through the raster library.
  Cells StoredBand(int band) {
    Cells all;
    std::string why;
    EXPECT_TRUE(ReadGrid(m_Root + "/g", kGrid, &all, &why)) << why;
    if (all.size() != static_cast<std::size_t>(kGrid.rows) * kGrid.cols) return {};
    const auto first = all.begin() + static_cast<long>(band) * kBandRows * kGrid.cols;
    return Cells(first, first + static_cast<long>(kBandRows) * kGrid.cols);
  }

  std::vector<std::unique_ptr<ServerProcess>> m_Others;
  std::vector<ClientOptions> m_Peers;  // the servers, the fixture's first
};

// One server writes a band, the other reads it and writes another band, in turns: every
// acknowledged write is read back by both servers and survives the other's later writes.
TEST_F(SharedRootTest, EveryAcknowledgedWriteIsSeenByBothServersAndSurvivesTheOthersWrites) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    RestartOnFreshGrid(2, mode.hollow);
    if (HasFatalFailure()) return;
    // Both servers have read the grid before the other writes it.
    ASSERT_EQ(Differing(ReadBand(0, 1), Expected(mode.kind, 1, -1)), 0u);
    ASSERT_EQ(Differing(ReadBand(1, 0), Expected(mode.kind, 0, -1)), 0u);
    int32_t band0 = -1, band1 = -1;
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(::testing::Message() << "round " << round);
      // Every write is above every cell written before it: the grid's maximum is the last.
      band1 = 600000 + 2 * round;
      ASSERT_EQ(WriteBand(1, 1, mode.kind, band1), ErrNone);
      EXPECT_EQ(Differing(ReadBand(0, 1), Expected(mode.kind, 1, band1)), 0u)
          << "cells of band 1 the first server answers other than the second server stored";
      EXPECT_EQ(DescribedMax(0), band1) << "the first server's statistics";
      band0 = 600001 + 2 * round;
      ASSERT_EQ(WriteBand(0, 0, mode.kind, band0), ErrNone);
      EXPECT_EQ(Differing(ReadBand(1, 0), Expected(mode.kind, 0, band0)), 0u)
          << "cells of band 0 the second server answers other than the first server stored";
      EXPECT_EQ(DescribedMax(1), band0) << "the second server's statistics";
      for (int server = 0; server < 2; ++server) {
        EXPECT_EQ(Differing(ReadBand(server, 1), Expected(mode.kind, 1, band1)), 0u)
            << "band 1 as server " << server << " answers it after the first server's write";
      }
      EXPECT_EQ(Differing(StoredBand(0), Expected(mode.kind, 0, band0)), 0u) << "stored band 0";
      EXPECT_EQ(Differing(StoredBand(1), Expected(mode.kind, 1, band1)), 0u) << "stored band 1";
      EXPECT_EQ(Differing(StoredBand(2), Expected(mode.kind, 2, -1)), 0u) << "stored band 2";
    }
  }
}

// Three servers write four bands of one grid for a few seconds, each band from one client of
// one server: every band then holds its last acknowledged write, on disk and as every server
// answers it.
TEST_F(SharedRootTest, ThreeServersWritingBandsKeepEveryBandsLastAcknowledgedWrite) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    RestartOnFreshGrid(3, mode.hollow);
    if (HasFatalFailure()) return;
    std::atomic<int32_t> last[kBands];
    std::atomic<int> failures{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    std::vector<std::thread> writers;
    for (int band = 0; band < kBands; ++band) {
      last[band] = -1;
      writers.emplace_back([&, band] {
        // A bounded number of writes, also on a slow machine.
        for (int k = 0; k < 400 && std::chrono::steady_clock::now() < deadline; ++k) {
          const int32_t value = (band + 1) * 100000 + k;
          if (WriteBand(band % 3, band, mode.kind, value) == ErrNone) {
            last[band] = value;
          } else {
            ++failures;
          }
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(failures.load(), 0) << "writes not acknowledged";
    for (int band = 0; band < kBands; ++band) {
      SCOPED_TRACE(::testing::Message() << "band " << band << ", last written " << last[band]);
      ASSERT_GE(last[band].load(), 0);
      const Cells want = Expected(mode.kind, band, last[band]);
      EXPECT_EQ(Differing(StoredBand(band), want), 0u) << "cells stored otherwise";
      for (int server = 0; server < 3; ++server) {
        EXPECT_EQ(Differing(ReadBand(server, band), want), 0u)
            << "cells server " << server << " answers otherwise";
      }
    }
  }
}

// The grid replaced whole or removed by another server or program after this one cached it and
// kept its statistics: the next request of this server answers the grid as it is stored then,
// and its write does not bring a removed grid back.
TEST_F(SharedRootTest, AGridReplacedOrRemovedByAnotherServerIsAnsweredAsStoredNow) {
  struct Change {
    const char* name;
    bool hollow;
    // What the second server does (true when it was answered ErrNone throughout).
    std::function<bool()> make;
    // Checks the first server's answers afterwards.
    std::function<void()> check;
  };
  const auto kill = [this]() {
    auto request = Request<CVtrPk_GridKill>(GridKill);
    request->m_GridName = "g";
    PacketPtr answer = testing_support::ExchangeOrFail(m_Peers[1], *request);
    return answer && answer->m_ErrorCode == ErrNone;
  };
  // A float grid "f" of the same shape, cell (r, c) OldCell(r, c) + 0.5, copied to "g".
  const auto kill_and_copy_float = [this, kill]() {
    Cells cells;
    for (int r = 0; r < kGrid.rows; ++r) {
      for (int c = 0; c < kGrid.cols; ++c) cells.push_back(OldCell(r, c) + 0.5);
    }
    if (!WriteGrid(m_Root + "/f", 2, kGrid, cells) || !kill()) return false;
    auto request = Request<CVtrPk_GridCopy>(GridCopy);
    request->m_SrcGridName = "f";
    request->m_DstGridName = "g";
    PacketPtr answer = testing_support::ExchangeOrFail(m_Peers[1], *request);
    return answer && answer->m_ErrorCode == ErrNone;
  };
  const auto answers_float = [this]() {
    const Answer got = LoadBand(0, 1, 0);
    ASSERT_EQ(got.code, ErrNone);
    EXPECT_EQ(got.type, 2) << "the cell type stored now";
    Cells want = Expected(WriteKind::kReplace, 1, -1);
    for (double& cell : want) cell += 0.5;
    EXPECT_EQ(Differing(got.cells, want), 0u);
  };
  const auto answers_gone = [this]() {
    EXPECT_EQ(LoadBand(0, 1, 1).code, ErrGridCannotFind);
    EXPECT_EQ(WriteBand(0, 0, WriteKind::kReplace, 5), ErrGridCannotFind);
    EXPECT_FALSE(boost::filesystem::exists(m_Root + "/g/grid.tif"))
        << "a write brought the removed grid back";
  };
  // Another program puts a grid of other cells in place of g's file, with the same size and
  // modification time (as a copy keeping times would).
  const auto swap_file_keeping_times = [this]() {
    Cells cells;
    for (int r = 0; r < kGrid.rows; ++r) {
      for (int c = 0; c < kGrid.cols; ++c) cells.push_back(OldCell(r, c) + 3);
    }
    if (!WriteGrid(m_Root + "/h", 1, kGrid, cells)) return false;
    const std::string from = m_Root + "/h/grid.tif", to = m_Root + "/g/grid.tif";
    struct stat old_file {}, new_file {};
    if (::stat(to.c_str(), &old_file) != 0 || ::stat(from.c_str(), &new_file) != 0) return false;
    EXPECT_EQ(new_file.st_size, old_file.st_size) << "the two files differ in size";
    const timespec times[2] = {old_file.st_atim, old_file.st_mtim};
    return ::utimensat(AT_FDCWD, from.c_str(), times, 0) == 0 &&
           ::rename(from.c_str(), to.c_str()) == 0;
  };
  const auto answers_swapped = [this]() {
    Cells want = Expected(WriteKind::kReplace, 1, -1);
    for (double& cell : want) cell += 3;
    EXPECT_EQ(Differing(ReadBand(0, 1), want), 0u) << "the cells";
    EXPECT_EQ(DescribedMax(0), OldCell(kGrid.rows - 1, kGrid.cols - 1) + 3) << "the statistics";
  };
  const Change kChanges[] = {
      {"solid, its file replaced by another program keeping size and times", false,
       swap_file_keeping_times, answers_swapped},
      {"hollow, its file replaced by another program keeping size and times", true,
       swap_file_keeping_times, answers_swapped},
      {"solid, replaced by a GridWrite", false,
       [this]() {
         auto write = WriteEverything("g", kGrid, true, 5);
         PacketPtr answer = testing_support::ExchangeOrFail(m_Peers[1], *write);
         return answer && answer->m_ErrorCode == ErrNone;
       },
       [this]() {
         EXPECT_EQ(Differing(ReadBand(0, 1), Cells(kBandRows * kGrid.cols, 5.0)), 0u);
         EXPECT_EQ(DescribedMax(0), 5.0);
       }},
      {"solid, removed", false, kill, answers_gone},
      {"hollow, removed", true, kill, answers_gone},
      {"solid, removed and copied from a float grid", false, kill_and_copy_float, answers_float},
      {"hollow, removed and copied from a float grid", true, kill_and_copy_float, answers_float},
  };
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.name);
    RestartOnFreshGrid(2, change.hollow, {"f", "h"});
    if (HasFatalFailure()) return;
    // Ask for the grid's own type, so that the first server's layer keeps it; the statistics
    // are kept beside the grid from now on.
    ASSERT_EQ(LoadBand(0, 1, 0).code, ErrNone);
    ASSERT_EQ(DescribedMax(0), OldCell(kGrid.rows - 1, kGrid.cols - 1));
    ASSERT_TRUE(change.make());
    change.check();
  }
}

}  // namespace
}  // namespace stress
}  // namespace vantrel
