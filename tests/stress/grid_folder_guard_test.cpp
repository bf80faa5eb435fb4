// Servers sharing one root with whatever else can write into it: files planted in a grid folder
// under the server's own names touch no other grid and hang nothing; a grid folder another
// process holds locked is answered with the request's failure code within the lock timeout,
// naming the grid, and the server goes on serving; no client makes a grid inside a grid, which
// would hide it; and creates and kills racing between two servers answer the code that is true.
// Every wait is bounded (the client's answer timeout, loop counts and a time limit).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "client/client.h"
#include "tests/stress/server_test.h"
#include "tests/stress/stress_support.h"
#include "tests/support/server_process.h"

namespace vantrel {
namespace stress {
namespace {

const GridShape kShape{64, 64, 0, 0, 10};

std::string Bytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class GridFolderGuardTest : public ServerTest {
 protected:
  // A second server on the same root; its client options.
  ClientOptions StartSecond(const std::map<std::string, std::string>& env = {}) {
    std::string error;
    m_Second = testing_support::ServerProcess::Start(m_Root, env, &error);
    EXPECT_TRUE(m_Second) << error;
    ClientOptions options = m_Options;
    options.port = m_Second ? m_Second->port() : 0;
    return options;
  }
  // The answer's code to `request` sent to the server of `options`; ErrUnknown when no answer
  // came within its timeout.
  static ErrorCode CodeAt(const ClientOptions& options, const CVtrPacket& request) {
    CVtrClient client(options);
    PacketPtr answer;
    std::string error;
    if (!client.Exchange(request, &answer, &error) || !answer) return ErrUnknown;
    return static_cast<ErrorCode>(answer->m_ErrorCode);
  }
  static std::shared_ptr<CVtrPacket> Describe(const std::string& name) {
    auto request = Request<CVtrPk_GridDescribe>(GridDescribe);
    request->m_GridName = name;
    return request;
  }
  static std::shared_ptr<CVtrPacket> Create(const std::string& name) {
    auto request = Request<CVtrPk_GridCreate>(GridCreate);
    request->m_GridName = name;
    request->m_GrdCellType = 1;
    return request;
  }
  static std::shared_ptr<CVtrPacket> Copy(const std::string& from, const std::string& to) {
    auto request = Request<CVtrPk_GridCopy>(GridCopy);
    request->m_SrcGridName = from;
    request->m_DstGridName = to;
    return request;
  }
  static std::shared_ptr<CVtrPacket> Kill(const std::string& name) {
    auto request = Request<CVtrPk_GridKill>(GridKill);
    request->m_GridName = name;
    return request;
  }
  // Sets the access window of the server of `options` from grid `name`.
  static void SetWindowAt(const ClientOptions& options, const std::string& name) {
    auto request = Request<CVtrPk_AccWndSet>(AccWndSet);
    request->m_GridName = name;
    ASSERT_EQ(CodeAt(options, *request), ErrNone);
  }

  std::unique_ptr<testing_support::ServerProcess> m_Second;
};

TEST_F(GridFolderGuardTest, PlantedFilesTouchNoOtherGridAndHangNothing) {
  struct Plant {
    const char* what;
    const char* name;
    bool fifo;  // else a link to the other grid's file
    bool write; // a block write, else a describe
  };
  const Plant plants[] = {
      {"a link named as the journal, then a write", "grid.tif\\journal", false, true},
      {"a link named as the statistics' temporary file, then a describe", "grid.stats.tmp", false,
       false},
      {"a FIFO named as the journal, then a write", "grid.tif\\journal", true, true},
      {"a FIFO named as the statistics, then a describe", "grid.stats", true, false},
  };
  int n = 0;
  for (n = 0; n < static_cast<int>(std::size(plants)); ++n) {
    MakeGrid("g" + std::to_string(n), kShape);
    MakeGrid("other" + std::to_string(n), kShape);
  }
  Start({}, ChildLimits{});
  m_Options.timeout_ms = 15000;
  SetWindow("g0", false);
  n = 0;
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.what);
    const std::string grid = "g" + std::to_string(n), other = "other" + std::to_string(n);
    ++n;
    const std::string victim = m_Root + "/" + other + "/grid.tif";
    const std::string before = Bytes(victim);
    const std::string at = m_Root + "/" + grid + "/" + plant.name;
    ASSERT_EQ(plant.fifo ? ::mkfifo(at.c_str(), 0644) : ::symlink(victim.c_str(), at.c_str()), 0);
    if (plant.write) {
      auto write = BlockRequest(BlockWrite, grid, 1, 0, 0, 2, 2);
      write->m_BlkDataINT.assign(4, kNewCell);
      EXPECT_EQ(CodeAt(m_Options, *write), ErrNone);
    } else {
      EXPECT_EQ(CodeAt(m_Options, *Describe(grid)), ErrNone);
    }
    EXPECT_TRUE(Bytes(victim) == before) << "the other grid's file changed";
    EXPECT_EQ(CodeAt(m_Options, *Describe(other)), ErrNone);
    EXPECT_EQ(CodeAt(m_Options, *Describe(grid)), ErrNone);
    // The grid reads (through the server: a read here could wait on a stuck server's lock).
    EXPECT_EQ(CodeAt(m_Options, *BlockRequest(BlockLoad, grid, 1, 0, 0, kShape.rows,
                                               kShape.cols)),
              ErrNone);
    EXPECT_TRUE(PingAnswered());
  }
  // A server started afterwards on the root serves every grid.
  const ClientOptions second = StartSecond();
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(CodeAt(second, *Describe("g" + std::to_string(i))), ErrNone) << i;
    EXPECT_EQ(CodeAt(second, *Describe("other" + std::to_string(i))), ErrNone) << i;
  }
}

TEST_F(GridFolderGuardTest, AGridHeldByAnotherProcessIsAnsweredWithinTheLockTimeout) {
  MakeGrid("held", kShape);
  MakeGrid("free", kShape);
  Start({{"VTR_LOCK_TIMEOUT_S", "0.5"}}, ChildLimits{});
  m_Options.timeout_ms = 8000;
  SetWindow("free", false);
  // The stuck process: this one, through a descriptor of its own.
  const std::string folder = m_Root + "/held";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto load = BlockRequest(BlockLoad, "held", 1, 0, 0, 2, 2);
  auto write = BlockRequest(BlockWrite, "held", 1, 0, 0, 2, 2);
  write->m_BlkDataINT.assign(4, kNewCell);
  struct Case {
    const char* what;
    std::shared_ptr<CVtrPacket> request;
    std::set<ErrorCode> codes;  // what fits the request
  };
  const Case cases[] = {
      {"describe", Describe("held"), {ErrGridCannotFind}},
      {"block load", load, {ErrGridCannotOpen, ErrGridCannotRead}},
      {"block write", write, {ErrGridCannotOpen, ErrGridCannotWrite}},
      {"whole-grid write", WriteEverything("held", kShape, true, kNewCell),
       {ErrGridCannotWrite, ErrGridCannotCreate}},
      {"copy", Copy("held", "copy"), {ErrGridCannotCopy}},
      {"kill (a delete that could not be done)", Kill("held"), {ErrGridIOException}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    const ErrorCode code = CodeAt(m_Options, *c.request);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(c.codes.count(code) == 1) << "answered " << code;
    EXPECT_LT(seconds, 6.0);
    // Other grids are served meanwhile.
    EXPECT_EQ(CodeAt(m_Options, *Describe("free")), ErrNone);
    EXPECT_TRUE(PingAnswered());
  }
  // A second server, started while the grid is held, answers too.
  const ClientOptions second = StartSecond({{"VTR_LOCK_TIMEOUT_S", "0.5"}});
  EXPECT_EQ(CodeAt(second, *Describe("held")), ErrGridCannotFind);
  EXPECT_EQ(CodeAt(second, *Describe("free")), ErrNone);
  ::close(fd);
  EXPECT_NE(m_Server->Err().find(folder), std::string::npos)
      << "the server's standard error does not name the held grid: " << m_Server->Err();
  // Let go, the grid serves again, also to the servers that found it held.
  EXPECT_EQ(CodeAt(m_Options, *Describe("held")), ErrNone);
  EXPECT_EQ(CodeAt(second, *Describe("held")), ErrNone);
  ExpectWhole("held", kShape, "after the held requests");
}

TEST_F(GridFolderGuardTest, NoGridIsMadeInsideAGridAndTheGridStaysVisible) {
  MakeGrid("g", kShape);
  MakeGrid("source", kShape);
  // A plain folder that the grid keeps, with a file of its own.
  const std::string kept = m_Root + "/g/plain";
  boost::filesystem::create_directories(kept);
  std::ofstream(kept + "/notes.txt") << "kept by hand";
  Start({}, ChildLimits{});
  SetWindow("g", false);
  struct Case {
    const char* what;
    std::shared_ptr<CVtrPacket> request;
    ErrorCode code;
  };
  const Case cases[] = {
      {"create", Create("g/sub"), ErrGridCannotCreate},
      {"create, a Windows name", Create("g\\sub"), ErrGridCannotCreate},
      {"create deeper", Create("g/a/b"), ErrGridCannotCreate},
      {"create onto the grid's plain folder", Create("g/plain"), ErrGridCannotCreate},
      {"whole-grid write", WriteEverything("g/sub", kShape, true, kNewCell), ErrGridCannotCreate},
      {"whole-grid write onto the grid's plain folder",
       WriteEverything("g/plain", kShape, true, kNewCell), ErrGridCannotCreate},
      {"copy", Copy("source", "g/sub"), ErrGridCannotCopy},
      {"copy onto the grid's plain folder", Copy("source", "g/plain"), ErrGridCannotCopy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CodeOf(*c.request), c.code);
    EXPECT_FALSE(boost::filesystem::exists(m_Root + "/g/sub"));
    EXPECT_TRUE(boost::filesystem::exists(kept + "/notes.txt")) << "the grid's own folder went";
    EXPECT_EQ(CodeOf(*Describe("g")), ErrNone);
  }
  EXPECT_EQ(ListedGrids(), (std::vector<std::string>{"g", "source"}));
  // A server started afresh sees the grid as well.
  const ClientOptions second = StartSecond();
  EXPECT_EQ(CodeAt(second, *Describe("g")), ErrNone);
  EXPECT_EQ(CodeAt(second, *Copy("g", "g_copy")), ErrNone);
  EXPECT_EQ(CodeAt(second, *Kill("g_copy")), ErrNone);
  ExpectWhole("g", kShape, "after the refused requests");
}

// Two servers on one root, round after round: both send their request at once (a create
// against a kill, two creates, two kills of one grid), from a known start. Each answer is the
// code that is true for it: of two creates at least one makes the grid and the other, when it
// does not, finds it there; of two kills one deletes it and the other finds none; a kill
// against a create deletes the grid there (or finds none when it came first), and never
// reports a grid that survived it.
TEST_F(GridFolderGuardTest, CreatesAndKillsRacingBetweenServersAnswerTheirOwnCodes) {
  MakeGrid("base", kShape);
  Start({}, ChildLimits{});
  const ClientOptions second = StartSecond();
  ASSERT_NO_FATAL_FAILURE(SetWindowAt(m_Options, "base"));
  ASSERT_NO_FATAL_FAILURE(SetWindowAt(second, "base"));
  struct Pair {
    const char* what;
    bool creates[2];  // what each server is sent (else a kill)
    bool grid_first;  // the grid exists when the round starts
  };
  const Pair pairs[] = {{"create against kill of a grid", {true, false}, true},
                        {"create against kill of no grid", {true, false}, false},
                        {"create against create", {true, true}, false},
                        {"kill against kill", {false, false}, true}};
  constexpr int kRounds = 400;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  const ClientOptions servers[2] = {m_Options, second};
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.what);
    std::map<std::string, int> wrong;  // what went wrong, how often
    int rounds = 0;
    for (; rounds < kRounds && std::chrono::steady_clock::now() < limit; ++rounds) {
      if (pair.grid_first) {
        CodeAt(m_Options, *Create("x"));
      } else {
        CodeAt(m_Options, *Kill("x"));
      }
      std::atomic<int> ready{0};
      ErrorCode codes[2] = {ErrUnknown, ErrUnknown};
      const auto side = [&](int i) {
        const std::shared_ptr<CVtrPacket> request = pair.creates[i] ? Create("x") : Kill("x");
        ++ready;
        while (ready.load() < 2) {
        }
        codes[i] = CodeAt(servers[i], *request);
      };
      std::thread a(side, 0), b(side, 1);
      a.join();
      b.join();
      const bool exists = CodeAt(m_Options, *Describe("x")) == ErrNone;
      const auto count = [&](ErrorCode code) {
        return (codes[0] == code ? 1 : 0) + (codes[1] == code ? 1 : 0);
      };
      const auto note = [&](bool bad, const std::string& what) {
        if (bad) {
          ++wrong[what + " (answers " + std::to_string(codes[0]) + ", " +
                  std::to_string(codes[1]) + ")"];
        }
      };
      if (pair.creates[0] && pair.creates[1]) {
        note(count(ErrNone) + count(ErrGridAlreadyExists) != 2 || count(ErrNone) == 0,
             "not one create made it and the other found it");
        note(!exists, "no grid after two creates");
      } else if (!pair.creates[0] && !pair.creates[1]) {
        note(count(ErrNone) != 1 || count(ErrGridCannotFind) != 1,
             "not one kill deleted it and the other found none");
        note(exists, "a grid after two kills");
      } else {
        const ErrorCode create = codes[0], kill = codes[1];
        note(create != ErrNone && create != ErrGridAlreadyExists &&
                 !(create == ErrGridCannotCreate && !exists),
             "the create answered " + std::to_string(create));
        note(kill != ErrNone && kill != ErrGridCannotFind,
             "the kill answered " + std::to_string(kill));
        note(pair.grid_first && kill == ErrGridCannotFind, "the kill found no grid");
        note(create == ErrNone && kill == ErrGridCannotFind && !exists,
             "the grid made is gone though no kill deleted it");
      }
    }
    EXPECT_GE(rounds, 50) << "the time bound ended the rounds early";
    for (const auto& [what, times] : wrong) ADD_FAILURE() << what << ": " << times << " times";
  }
  CodeAt(m_Options, *Kill("x"));
  EXPECT_EQ(CodeOf(*Describe("base")), ErrNone);
  EXPECT_EQ(ListedGrids(), (std::vector<std::string>{"base"}));
}

TEST_F(GridFolderGuardTest, CopiesRacingOntoOneNameBetweenServersReplaceNoGrid) {
  MakeGrid("a", kShape);
  ASSERT_TRUE(WriteGrid(m_Root + "/b", 1, kShape, Cells(64 * 64, 5.0)));
  Start({}, ChildLimits{});
  const ClientOptions second = StartSecond();
  ASSERT_NO_FATAL_FAILURE(SetWindowAt(m_Options, "a"));
  ASSERT_NO_FATAL_FAILURE(SetWindowAt(second, "a"));
  const ClientOptions servers[2] = {m_Options, second};
  const char* const sources[2] = {"a", "b"};
  std::map<std::string, int> wrong;  // what went wrong, how often
  constexpr int kRounds = 300;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int rounds = 0;
  for (; rounds < kRounds && std::chrono::steady_clock::now() < limit; ++rounds) {
    CodeAt(m_Options, *Kill("x"));
    std::atomic<int> ready{0};
    ErrorCode codes[2] = {ErrUnknown, ErrUnknown};
    const auto side = [&](int i) {
      const std::shared_ptr<CVtrPacket> request = Copy(sources[i], "x");
      ++ready;
      while (ready.load() < 2) {
      }
      codes[i] = CodeAt(servers[i], *request);
    };
    std::thread one(side, 0), two(side, 1);
    one.join();
    two.join();
    const std::string answers =
        " (answers " + std::to_string(codes[0]) + ", " + std::to_string(codes[1]) + ")";
    const int done = (codes[0] == ErrNone ? 1 : 0) + (codes[1] == ErrNone ? 1 : 0);
    if (done != 1) {
      ++wrong[std::to_string(done) + " copies answered done" + answers];
      continue;
    }
    const int winner = codes[0] == ErrNone ? 0 : 1;
    if (codes[1 - winner] != ErrGridAlreadyExists) ++wrong["the other answered" + answers];
    Cells cells;
    std::string why;
    if (!ReadGrid(m_Root + "/x", kShape, &cells, &why)) {
      ++wrong["the copy does not read: " + why];
    } else if (cells[1] != (winner == 0 ? OldCell(0, 1) : 5.0)) {
      ++wrong["the copy holds the cells of the copy that was refused"];
    }
  }
  EXPECT_GE(rounds, 50) << "the time bound ended the rounds early";
  for (const auto& [what, times] : wrong) ADD_FAILURE() << what << ": " << times << " times";
  CodeAt(m_Options, *Kill("x"));
  EXPECT_EQ(ListedGrids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(GridFolderGuardTest, ACopyGoesOntoWhatACopyThatStoppedLeft) {
  MakeGrid("a", kShape);
  // What a copy killed halfway leaves: its folder, the grid's file under its temporary name and
  // what it had copied besides.
  boost::filesystem::create_directory(m_Root + "/x");
  std::ofstream(m_Root + "/x/grid.tif\\new") << "partial";
  std::ofstream(m_Root + "/x/grid.stats") << "partial";
  Start({}, ChildLimits{});
  ASSERT_NO_FATAL_FAILURE(SetWindowAt(m_Options, "a"));
  EXPECT_EQ(CodeOf(*Copy("a", "x")), ErrNone);
  Cells cells;
  std::string why;
  ASSERT_TRUE(ReadGrid(m_Root + "/x", kShape, &cells, &why)) << why;
  EXPECT_EQ(cells[1], OldCell(0, 1));
  EXPECT_EQ(ListedGrids(), (std::vector<std::string>{"a", "x"}));
}

}  // namespace
}  // namespace stress
}  // namespace vantrel
