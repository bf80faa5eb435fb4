// The library's own files in a grid folder, as someone with write access to the root might plant
// them: a link to another grid's file, a hard link, a dangling link, a FIFO or a folder under the
// name of the journal, the statistics, their temporary names, the new or the replaced GeoTIFF.
// Writing, describing, replacing, copying and reading the grid then touch no other file, never
// hang and leave a grid that reads. A journal whose checksum holds but whose records lie outside
// the tile arrays (or the file) is discarded, not applied. A folder held locked by another
// process is waited for a bounded time, then the call fails, naming the grid. No grid is made
// below another grid's folder. Every call that might hang runs in a child process that is
// killed after a bound.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gridio/gridio.h"
#include "tests/gridio/fixtures.h"

namespace gridio_test {
namespace {

namespace fs = std::filesystem;

constexpr int kSide = 512;  // 2 x 2 tiles of 256

std::string Bytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a child run came to.
struct Outcome {
  int code = -1;        // its exit code; -1 when it was killed at the bound
  double seconds = 0;   // how long it ran
  std::string err;      // its standard error
};

// Runs `action` in a child process and waits at most `bound_s` for it; the child exits 0 when
// `action` returns true. The child's standard error is kept.
Outcome RunBounded(const std::function<bool()>& action, double bound_s,
                   const std::string& err_file) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) ::dup2(err, 2);
    ::_exit(action() ? 0 : 1);
  }
  Outcome outcome;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (done == pid) {
      outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      break;
    }
    if (outcome.seconds > bound_s) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  outcome.err = Bytes(err_file);
  return outcome;
}

class OwnFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(GridIOSetup(), 0);
    GDALAllRegister();
    SetWindow(0, 0, kSide, kSide, 1);
  }
  void TearDown() override { GridIOExit(); }

  // A new integer grid of kSide x kSide cells through the library, every cell `value`.
  std::string MakeGrid(const std::string& name, int value) {
    const double box[4] = {0, 0, kSide, kSide};
    const std::string path = m_Root.Sub(name);
    const int h = CellLayerCreate(path.c_str(), 2, 1, 1, 1.0, box);
    EXPECT_GE(h, 0) << path;
    if (h < 0) return path;
    EXPECT_GT(CellLyrClose(h), 0);
    EXPECT_TRUE(Fill(path, 0, 0, kSide, kSide, value));
    return path;
  }
  static bool Fill(const std::string& path, int row, int col, int rows, int cols, int value) {
    const std::vector<int> cells(std::size_t(rows) * cols, value);
    return WriteRectangle(path, row, col, rows, cols, cells.data());
  }
  static std::vector<int> Uniform(int value) {
    return std::vector<int>(std::size_t(kSide) * kSide, value);
  }
  std::string ErrFile() const { return m_Root.Sub("child.err"); }

  TempRoot m_Root;
};

// What the children do to the grid with the planted file.
enum class Action { kBlockWrite, kDescribe, kReplace, kCopy, kRead };

// A block write of value 4 over the first tile row, which commits through the journal.
bool WriteFirstTileRow(const std::string& path) {
  const std::vector<int> cells(std::size_t(256) * kSide, 4);
  return WriteRectangle(path, 0, 0, 256, kSide, cells.data());
}

bool RunAction(Action action, const std::string& path) {
  switch (action) {
    case Action::kBlockWrite:
      return WriteFirstTileRow(path);
    case Action::kDescribe: {
      double size = 0, box[4], stats[4];
      int rows = 0, cols = 0, type = 0, classes = 0, length = 0;
      return DescribeGridDbl(path.c_str(), &size, &rows, &cols, box, stats, &type, &classes,
                             &length) > 0 &&
             stats[0] == 1 && stats[1] == 1;
    }
    case Action::kReplace: {
      const double box[4] = {0, 0, kSide, kSide};
      const int h = CellLayerReplace(path.c_str(), 2, 1, 1, 1.0, box);
      if (h < 0) return false;
      const std::vector<int> cells(std::size_t(kSide) * kSide, 5);
      const bool put = PutWindowRectangle(h, 0, 0, kSide, kSide, cells.data()) > 0;
      return CellLyrClose(h) > 0 && put;
    }
    case Action::kCopy:
      return GridCopy(path.c_str(), (path + "_copy").c_str()) > 0 &&
             ReadGridInts(path + "_copy") == std::vector<int>(std::size_t(kSide) * kSide, 1);
    case Action::kRead:
      return ReadGridInts(path) == std::vector<int>(std::size_t(kSide) * kSide, 1);
  }
  return false;
}

// The cells the grid holds after `action` succeeded.
std::vector<int> CellsAfter(Action action) {
  std::vector<int> cells(std::size_t(kSide) * kSide, 1);
  if (action == Action::kBlockWrite) std::fill_n(cells.begin(), 256 * kSide, 4);
  if (action == Action::kReplace) std::fill(cells.begin(), cells.end(), 5);
  return cells;
}

}  // namespace

TEST_F(OwnFilesTest, PlantedFilesTouchNoOtherFileAndNeverHang) {
  struct Plant {
    const char* what;
    // Puts the planted thing at `at`; `victim` is another grid's GeoTIFF, `absent` a path in
    // another folder that must stay absent.
    std::function<int(const std::string& at, const std::string& victim,
                      const std::string& absent)>
        make;
  };
  const Plant plants[] = {
      {"a link to another grid's file",
       [](const std::string& at, const std::string& v, const std::string&) {
         return ::symlink(v.c_str(), at.c_str());
       }},
      {"a hard link to another grid's file",
       [](const std::string& at, const std::string& v, const std::string&) {
         return ::link(v.c_str(), at.c_str());
       }},
      {"a dangling link into another folder",
       [](const std::string& at, const std::string&, const std::string& a) {
         return ::symlink(a.c_str(), at.c_str());
       }},
      {"a FIFO",
       [](const std::string& at, const std::string&, const std::string&) {
         return ::mkfifo(at.c_str(), 0644);
       }},
      {"a folder",
       [](const std::string& at, const std::string&, const std::string&) {
         return ::mkdir(at.c_str(), 0755);
       }},
  };
  const char* const names[] = {"grid.tif\\journal", "grid.stats", "grid.stats.tmp",
                               "grid.tif\\new", "grid.tif\\old"};
  struct Step {
    const char* what;
    Action action;
  };
  const Step steps[] = {{"block write", Action::kBlockWrite},
                        {"describe", Action::kDescribe},
                        {"replace", Action::kReplace},
                        {"copy", Action::kCopy},
                        {"read", Action::kRead}};
  const std::string absent = m_Root.Sub("elsewhere") + "/made_by_the_library";
  fs::create_directories(m_Root.Sub("elsewhere"));
  int n = 0;
  for (const Plant& plant : plants) {
    for (const char* name : names) {
      for (const Step& step : steps) {
        SCOPED_TRACE(std::string(plant.what) + " named " + name + ", then a " + step.what);
        // Another grid, whose file the planted thing may lead to.
        const std::string victim_folder = MakeGrid("victim" + std::to_string(n), 9);
        const std::string victim = victim_folder + "/grid.tif";
        const std::string victim_bytes = Bytes(victim);
        const std::string path = MakeGrid("g" + std::to_string(n++), 1);
        ASSERT_EQ(plant.make(path + "/" + name, victim, absent), 0) << std::strerror(errno);
        const Outcome outcome =
            RunBounded([&] { return RunAction(step.action, path); }, 5.0, ErrFile());
        EXPECT_EQ(outcome.code, 0) << (outcome.code == -1 ? "hung" : "failed");
        EXPECT_TRUE(Bytes(victim) == victim_bytes) << "the other grid's file changed";
        EXPECT_FALSE(fs::exists(fs::symlink_status(absent))) << "a file was made elsewhere";
        EXPECT_TRUE(fs::is_empty(m_Root.Sub("elsewhere")));
        // The grid reads, with the cells the step gave it when it succeeded.
        const std::vector<int> cells = ReadGridInts(path);
        if (outcome.code == 0) {
          EXPECT_TRUE(cells == CellsAfter(step.action)) << "the grid holds other cells";
        } else {
          EXPECT_EQ(cells.size(), std::size_t(kSide) * kSide) << "the grid does not read";
        }
        EXPECT_EQ(ReadGridInts(victim_folder), Uniform(9));
        fs::remove_all(path + "_copy");
        fs::remove_all(absent);
      }
    }
  }
}

// --- journals whose checksum holds ---------------------------------------------------------

namespace {

std::uint32_t Crc32c(std::uint32_t crc, const std::string& bytes) {
  crc = ~crc;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
  }
  return ~crc;
}

std::string Le(std::uint64_t v, int width) {
  std::string out(static_cast<std::size_t>(width), '\0');
  for (int i = 0; i < width; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

std::uint64_t ReadLe(const std::string& b, std::uint64_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

struct Record {
  std::uint64_t at;
  std::string bytes;
};

// A complete journal for the file with `inode`: the format the library writes (a head with its
// magic, the inode, the record count and the payload size; each record's position and size and
// bytes; a tail with the CRC-32C of all before it and its magic).
std::string Journal(std::uint64_t inode, const std::vector<Record>& records) {
  std::string payload;
  for (const Record& r : records) payload += Le(r.at, 8) + Le(r.bytes.size(), 8) + r.bytes;
  const std::string head = std::string("cvjourn1", 8) + Le(inode, 8) + Le(records.size(), 8) +
                           Le(payload.size(), 8);
  const std::uint32_t crc = Crc32c(Crc32c(0, head), payload);
  return head + payload + Le(crc, 4) + std::string(4, '\0') + std::string("cvcommit", 8);
}

// The file position of the classic TIFF's tile offsets array (tag 324) and its entries.
std::uint64_t TileOffsetsAt(const std::string& b, std::uint64_t* count) {
  const std::uint64_t ifd = ReadLe(b, 4, 4);
  const std::uint64_t n = ReadLe(b, ifd, 2);
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t e = ifd + 2 + 12 * k;
    if (ReadLe(b, e, 2) != 324) continue;
    *count = ReadLe(b, e + 4, 4);
    return *count == 1 ? e + 8 : ReadLe(b, e + 8, 4);
  }
  return 0;
}

}  // namespace

TEST_F(OwnFilesTest, AJournalIsAppliedOnlyWhereItsRecordsLieInTheTileArrays) {
  struct Case {
    const char* what;
    // The records, given the file's bytes, its tile offsets array and its entry count.
    std::function<std::vector<Record>(const std::string& file, std::uint64_t offsets,
                                      std::uint64_t count)>
        records;
    bool applied;
  };
  const Case cases[] = {
      {"the first two tiles' offsets swapped (a sound journal)",
       [](const std::string& f, std::uint64_t at, std::uint64_t) {
         return std::vector<Record>{{at, Le(ReadLe(f, at + 4, 4), 4) + Le(ReadLe(f, at, 4), 4)}};
       },
       true},
      {"a record over the file's header",
       [](const std::string&, std::uint64_t, std::uint64_t) {
         return std::vector<Record>{{0, std::string(8, 'x')}};
       },
       false},
      {"a record 3 GiB past the end of the file",
       [](const std::string& f, std::uint64_t, std::uint64_t) {
         return std::vector<Record>{{f.size() + (3ull << 30), std::string(16, 'x')}};
       },
       false},
      {"a record across the end of the file",
       [](const std::string& f, std::uint64_t, std::uint64_t) {
         return std::vector<Record>{{f.size() - 4, std::string(8, 'x')}};
       },
       false},
      {"a sound record, then one inside a tile's cells",
       [](const std::string& f, std::uint64_t at, std::uint64_t) {
         return std::vector<Record>{{at, Le(ReadLe(f, at, 4), 4)},
                                    {ReadLe(f, at, 4) + 100, std::string(8, 'x')}};
       },
       false},
      {"a record running from the tile offsets beyond them",
       [](const std::string&, std::uint64_t at, std::uint64_t count) {
         return std::vector<Record>{{at + 4 * count - 4, std::string(8, '\0')}};
       },
       false},
      {"a tile offset pointing beyond the end of the file",
       [](const std::string& f, std::uint64_t at, std::uint64_t) {
         return std::vector<Record>{{at, Le(f.size() + 4096, 4)}};
       },
       false},
      {"a tile offset pointing at the file's header, and a tile's cells written there",
       [](const std::string&, std::uint64_t at, std::uint64_t) {
         return std::vector<Record>{{at, Le(8, 4)}, {8, std::string(256 * 256 * 4, 'x')}};
       },
       false},
      {"a tile offset pointing at the tile offsets array, and a tile's cells written there",
       [](const std::string&, std::uint64_t at, std::uint64_t) {
         return std::vector<Record>{{at, Le(at, 4)}, {at, std::string(256 * 256 * 4, '\0')}};
       },
       false},
      {"a tile offset pointing at the tile offsets array",
       [](const std::string&, std::uint64_t at, std::uint64_t) {
         return std::vector<Record>{{at, Le(at, 4)}};
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = MakeGrid("j" + std::to_string(n++), 1);
    ASSERT_TRUE(Fill(path, 0, 256, 256, 256, 2));  // the second tile differs from the first
    const std::string file = path + "/grid.tif";
    const std::string before = Bytes(file);
    std::uint64_t count = 0;
    const std::uint64_t offsets = TileOffsetsAt(before, &count);
    ASSERT_GT(offsets, 0u);
    ASSERT_EQ(count, 4u);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    {
      std::ofstream out(path + "/grid.tif\\journal", std::ios::binary);
      out << Journal(st.st_ino, c.records(before, offsets, count));
    }
    std::vector<int> expected = Uniform(1);
    for (int r = 0; r < 256; ++r) {
      std::fill_n(expected.begin() + std::size_t(r) * kSide + (c.applied ? 0 : 256), 256, 2);
      if (c.applied) std::fill_n(expected.begin() + std::size_t(r) * kSide + 256, 256, 1);
    }
    const Outcome outcome = RunBounded([&] { return !ReadGridInts(path).empty(); }, 20.0,
                                       ErrFile());
    EXPECT_EQ(outcome.code, 0) << "the grid does not read after its journal";
    EXPECT_EQ(ReadGridInts(path), expected);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + "/grid.tif\\journal")))
        << "the journal stays";
    if (!c.applied) {
      EXPECT_TRUE(Bytes(file) == before) << "the file changed";
    }
    EXPECT_EQ(static_cast<std::uint64_t>(FileSize(file)), before.size() + 0u);
  }
}

// --- a folder held by another process ------------------------------------------------------

TEST_F(OwnFilesTest, AHeldFolderIsWaitedForABoundedTimeThenTheCallFails) {
  const std::string path = MakeGrid("held", 1);
  const std::string other = MakeGrid("free", 1);
  const std::string empty = m_Root.Sub("empty");
  ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
  struct Case {
    const char* what;
    const char* timeout;  // VTR_LOCK_TIMEOUT_S
    std::function<bool()> call;  // true when the call failed as it should
    double at_least_s, at_most_s;
  };
  const double box[4] = {0, 0, kSide, kSide};
  const auto open = [](const std::string& p, int rdwr) {
    int type = 0;
    double size = 0;
    return CellLayerOpen(p.c_str(), rdwr, 1, &type, &size);
  };
  const Case cases[] = {
      {"open for writing", "0.5", [&] { return open(path, 2) < 0; }, 0.4, 4},
      {"open for reading", "0.5", [&] { return open(path, 1) < 0; }, 0.4, 4},
      {"describe", "0.5",
       [&] {
         double size, b[4], stats[4];
         int rows, cols, type, classes, length;
         return DescribeGridDbl(path.c_str(), &size, &rows, &cols, b, stats, &type, &classes,
                                &length) < 0;
       },
       0.4, 4},
      {"replace", "0.5", [&] { return CellLayerReplace(path.c_str(), 2, 1, 1, 1.0, box) < 0; },
       0.4, 4},
      {"copy from it", "0.5",
       [&] { return GridCopy(path.c_str(), (path + "_copy").c_str()) < 0; }, 0.4, 4},
      {"create in a held empty folder", "0.25",
       [&] { return CellLayerCreate(empty.c_str(), 2, 1, 1, 1.0, box) < 0; }, 0.2, 4},
      {"an invalid setting waits the default 10 s", "soon",
       [&] { return open(path, 2) < 0; }, 9.5, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& held = std::strcmp(c.what, "create in a held empty folder") == 0 ? empty
                                                                                          : path;
    // Held by this process through a descriptor of its own, which the library's never is.
    const int fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const Outcome outcome = RunBounded(
        [&] {
          ::setenv("VTR_LOCK_TIMEOUT_S", c.timeout, 1);
          const bool failed = c.call();
          // The free grid still serves while another is held.
          return failed && ReadGridInts(other) == Uniform(1);
        },
        c.at_most_s + 2, ErrFile());
    ::close(fd);
    EXPECT_EQ(outcome.code, 0) << (outcome.code == -1 ? "hung" : "did not fail");
    EXPECT_GE(outcome.seconds, c.at_least_s);
    EXPECT_LE(outcome.seconds, c.at_most_s);
    EXPECT_NE(outcome.err.find(held), std::string::npos)
        << "standard error does not name the held grid: " << outcome.err;
  }
  // Once let go, the grid serves again.
  EXPECT_EQ(ReadGridInts(path), Uniform(1));
  EXPECT_TRUE(Fill(path, 0, 0, 1, 1, 3));
}

// --- no grid below a grid ------------------------------------------------------------------

TEST_F(OwnFilesTest, NoGridIsMadeBelowAnotherGrid) {
  const std::string grid = MakeGrid("g", 1);
  const std::string source = MakeGrid("source", 2);
  const double box[4] = {0, 0, kSide, kSide};
  ASSERT_EQ(::mkdir((grid + "/plain").c_str(), 0755), 0);  // a plain folder a grid may keep
  struct Case {
    const char* what;
    std::function<int(const std::string& to)> call;
  };
  const Case cases[] = {
      {"create",
       [&](const std::string& to) {
         const int h = CellLayerCreate(to.c_str(), 2, 1, 1, 1.0, box);
         if (h >= 0) CellLyrClose(h);
         return h;
       }},
      {"replace (a whole-grid write that creates)",
       [&](const std::string& to) {
         const int h = CellLayerReplace(to.c_str(), 2, 1, 1, 1.0, box);
         return h < 0 ? h : CellLyrClose(h);
       }},
      {"an unnamed replacement",
       [&](const std::string& to) {
         const int h = CellLayerReplaceUnnamed(to.c_str(), 2, 1, 1, 1.0, box);
         return h < 0 ? h : CellLyrClose(h);
       }},
      {"copy onto", [&](const std::string& to) { return GridCopy(source.c_str(), to.c_str()); }},
      {"rename onto",
       [&](const std::string& to) { return GridRename(source.c_str(), to.c_str()); }},
  };
  const char* const targets[] = {"sub", "plain", "plain/deeper"};
  for (const Case& c : cases) {
    for (const char* target : targets) {
      SCOPED_TRACE(std::string(c.what) + " " + target);
      const std::string to = grid + "/" + target;
      EXPECT_LT(c.call(to), 0);
      EXPECT_EQ(GridExists(to.c_str()), 0);
      EXPECT_EQ(GridExists(grid.c_str()), 1);
      EXPECT_EQ(GridExists(source.c_str()), 1) << "the source moved";
    }
  }
  EXPECT_FALSE(fs::exists(grid + "/sub"));
  EXPECT_TRUE(fs::is_empty(grid + "/plain"));
  EXPECT_EQ(ReadGridInts(grid), Uniform(1));
  // Beside a grid, and inside a plain folder, grids are made as before.
  EXPECT_GT(GridCopy(source.c_str(), m_Root.Sub("beside").c_str()), 0);
  ASSERT_EQ(::mkdir(m_Root.Sub("folder").c_str(), 0755), 0);
  const int h = CellLayerCreate(m_Root.Sub("folder/inside").c_str(), 2, 1, 1, 1.0, box);
  EXPECT_GE(h, 0);
  if (h >= 0) CellLyrClose(h);
}

}  // namespace gridio_test
