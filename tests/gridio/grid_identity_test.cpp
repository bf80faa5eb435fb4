// A grid's identity and holds: every kind of change of a grid's cells changes its identity, an
// identity looked at again without a change is the same and settled, and a hold keeps writers
// of other processes out until it is released while this process's own writers go on.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "gridio/gridio.h"
#include "tests/gridio/fixtures.h"

namespace gridio_test {
namespace {

using Identity = std::array<long long, 5>;

class GridIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(GridIOSetup(), 0); }
  void TearDown() override { GridIOExit(); }

  // A new 512 x 512 integer grid, every cell `value`; the window is the grid.
  std::string MakeGrid(const std::string& name, int value) {
    const double box[4] = {0, 0, 512, 512};
    SetWindow(0, 0, 512, 512, 1);
    const std::string path = m_Root.Sub(name);
    const int h = CellLayerCreate(path.c_str(), 2, 1, 1, 1.0, box);
    EXPECT_GE(h, 0);
    const std::vector<int> cells(512 * 512, value);
    EXPECT_GT(PutWindowRectangle(h, 0, 0, 512, 512, cells.data()), 0);
    EXPECT_GT(CellLyrClose(h), 0);
    return path;
  }

  // The grid's identity once it is settled (looked at for at most a second).
  static Identity Settled(const std::string& path) {
    Identity id{};
    for (int i = 0; i < 200; ++i) {
      const int result = GridIdentity(path.c_str(), id.data());
      if (result == 1) return id;
      EXPECT_EQ(result, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the identity of " << path << " did not settle";
    return id;
  }

  // Writes `value` into a 16 x 16 rectangle of the grid in place.
  static bool WriteInPlace(const std::string& path, int value) {
    int type = 0;
    double size = 0;
    const int h = CellLayerOpen(path.c_str(), 2, 1, &type, &size);
    const std::vector<int> cells(16 * 16, value);
    return h >= 0 && PutWindowRectangle(h, 100, 100, 16, 16, cells.data()) > 0 &&
           CellLyrClose(h) > 0;
  }

  TempRoot m_Root;
};

TEST_F(GridIdentityTest, EveryChangeOfTheCellsChangesTheIdentity) {
  struct Change {
    const char* name;
    std::function<bool(const std::string&)> make;
  };
  const double box[4] = {0, 0, 512, 512};
  const Change kChanges[] = {
      {"a write in place", [](const std::string& path) { return WriteInPlace(path, 9); }},
      {"a second write in place of the same cells",
       [](const std::string& path) { return WriteInPlace(path, 10); }},
      {"a replacement",
       [&box](const std::string& path) {
         const int h = CellLayerReplace(path.c_str(), 2, 1, 1, 1.0, box);
         const std::vector<int> cells(512 * 512, 4);
         return h >= 0 && PutWindowRectangle(h, 0, 0, 512, 512, cells.data()) > 0 &&
                CellLyrClose(h) > 0;
       }},
      {"a replacement by a copy",
       [this](const std::string& path) {
         const std::string other = MakeGrid("other", 5);
         return GridDelete(path.c_str()) > 0 && GridCopy(other.c_str(), path.c_str()) > 0 &&
                GridDelete(other.c_str()) > 0;
       }},
  };
  const std::string path = MakeGrid("g", 1);
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.name);
    const Identity before = Settled(path);
    EXPECT_EQ(Settled(path), before) << "looked at again without a change";
    ASSERT_TRUE(change.make(path));
    Identity after{};
    EXPECT_GE(GridIdentity(path.c_str(), after.data()), 0);
    EXPECT_NE(after, before);
  }
  ASSERT_GT(GridDelete(path.c_str()), 0);
  Identity gone{};
  EXPECT_LT(GridIdentity(path.c_str(), gone.data()), 0) << "a removed grid";
  EXPECT_LT(GridIdentity(m_Root.Sub("none").c_str(), gone.data()), 0) << "no grid at all";
}

// Changes made here move the identity even two within one tick, and leave it settled at once;
// a change by another program that does not stamp (same bytes, same size) still shows, right
// after a stamped one or right after its like.
TEST_F(GridIdentityTest, ChangesWithinOneTickAreToldApart) {
  const double box[4] = {0, 0, 512, 512};
  const auto replace = [&box](const std::string& path, int value) {
    const int h = CellLayerReplace(path.c_str(), 2, 1, 1, 1.0, box);
    const std::vector<int> cells(512 * 512, value);
    return h >= 0 && PutWindowRectangle(h, 0, 0, 512, 512, cells.data()) > 0 &&
           CellLyrClose(h) > 0;
  };
  // Writes the file's first bytes again as they are, as a program that knows nothing of the
  // library's stamps would: the cells stay, the file is changed all the same.
  const auto foreign_write = [](const std::string& path) {
    const std::string file = path + "/grid.tif";
    const int fd = ::open(file.c_str(), O_RDWR);
    char head[64];
    const bool written = fd >= 0 && ::pread(fd, head, sizeof head, 0) == sizeof head &&
                         ::pwrite(fd, head, sizeof head, 0) == sizeof head;
    if (fd >= 0) ::close(fd);
    return written;
  };
  struct Change {
    const char* name;
    std::function<bool(const std::string&, int)> make;
    bool stamped;  // made by this library
  };
  const Change kChanges[] = {
      {"a write in place", [](const std::string& path, int v) { return WriteInPlace(path, v); },
       true},
      {"a replacement", replace, true},
      {"a write by another program", [&](const std::string& path, int) {
         return foreign_write(path);
       }, false},
  };
  const std::string path = MakeGrid("g", 1);
  for (const Change& first : kChanges) {
    for (const Change& second : kChanges) {
      SCOPED_TRACE(std::string(first.name) + ", then " + second.name);
      ASSERT_TRUE(first.make(path, 2));
      Identity before{};
      const int settled = GridIdentity(path.c_str(), before.data());
      if (first.stamped) {
        // Settled by its times alone, on kernels that stamp from the coarse clock too.
        EXPECT_NE(before[3], before[4]) << "the mtime is the library's, the ctime the kernel's";
        EXPECT_EQ(settled, 1) << "a stamped change is settled at once";
      }
      ASSERT_TRUE(second.make(path, 2));
      Identity after{};
      EXPECT_GE(GridIdentity(path.c_str(), after.data()), 0);
      EXPECT_NE(after, before);
      if (first.stamped && second.stamped) {
        EXPECT_GT(after[3], before[3]) << "the mtime moves forward";
      }
    }
  }
}

// A writer in another process waits for the hold; this process writes under it.
TEST_F(GridIdentityTest, AHoldKeepsOtherProcessesWritersOutUntilItIsReleased) {
  const std::string path = MakeGrid("g", 1);
  const int hold = GridHold(path.c_str());
  ASSERT_GE(hold, 0);
  ASSERT_TRUE(WriteInPlace(path, 2)) << "this process's own writer under its hold";
  const pid_t writer = ::fork();
  if (writer == 0) ::_exit(WriteInPlace(path, 3) ? 0 : 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  const pid_t early = ::waitpid(writer, &status, WNOHANG);
  EXPECT_EQ(early, 0) << "the other process wrote while the grid was held";
  EXPECT_EQ(GridHoldRelease(hold), 1);
  if (early == 0) {
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int type = 0;
  double size = 0;
  const int h = CellLayerOpen(path.c_str(), 1, 1, &type, &size);
  ASSERT_GE(h, 0);
  EXPECT_EQ(ReadWindowInt(h)[100 * 512 + 100], 3) << "the other process's write came last";
  CellLyrClose(h);

  EXPECT_LT(GridHoldRelease(hold), 0) << "released twice";
  EXPECT_LT(GridHoldRelease(-1), 0);
  EXPECT_LT(GridHold(m_Root.Sub("none").c_str()), 0) << "no folder to hold";
}

}  // namespace
}  // namespace gridio_test
