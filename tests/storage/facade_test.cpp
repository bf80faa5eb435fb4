// The facade's own operations: wrappers without a library, grid paths, descriptions, grid folder
// tests and removal, and lock "A".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "storage/gio.h"
#include "tests/storage/fake_library.h"
#include "tests/support/server_process.h"

namespace vantrel {
namespace {

namespace fs = boost::filesystem;
using testing_support::FakeGridio;
using testing_support::TempDir;

// The temporary stream is closed at the end of the statement, so the one-byte file is on disk
// before the caller goes on. The folder must already exist: a failed open is not reported here.
void Touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(FacadeWithoutLibrary, EveryWrapperAnswersUnbound) {
  FakeGridio fake(FAKE_MISSING_PATH);
  ASSERT_FALSE(CGIO::IsReady());
  double box[4] = {0, 0, 1, 1};
  double cell_size = 0;
  int rows = 0, cols = 0, type = 0, classes = 0, length = 0;
  double stats[4];
  int buffer[4];
  float fbuffer[4];
  float missing = 0;
  // The calls run in the order written, since a braced list is evaluated left to right. Arguments
  // are plausible on purpose, so that the only thing left to decide the answer is the absent
  // library.
  const int results[] = {
      CGIO::GridIOSetup(),
      CGIO::GridIOExit(),
      CGIO::GetMissingFloat(&missing),
      CGIO::GridExists("g"),
      CGIO::GridCopy("a", "b"),
      CGIO::GridRename("a", "b"),
      CGIO::DescribeGridDbl("g", &cell_size, &rows, &cols, box, stats, &type, &classes, &length),
      CGIO::CellLayerCreate("g", CGridAccess::kReadWrite, CLayerIo::kCells, 1, 1.0, box),
      CGIO::CellLayerOpen("g", CGridAccess::kRead, CLayerIo::kCells, &type, &cell_size),
      CGIO::CellLyrClose(0),
      CGIO::CellLyrDelete("g"),
      CGIO::AccessWindowSet(box, 1.0, box),
      CGIO::WindowRows(),
      CGIO::WindowCols(),
      CGIO::GetWindowRowInt(0, 0, buffer),
      CGIO::GetWindowRowFloat(0, 0, fbuffer),
      CGIO::PutWindowRow(0, 0, buffer),
      CGIO::GetWindowRectangleIntAs(0, 0, 0, 1, 1, -7, buffer),
      CGIO::GetWindowRectangleFloatAs(0, 0, 0, 1, 1, -7, fbuffer),
      CGIO::PutWindowRectangleStride(0, 0, 0, 1, 1, 1, buffer),
  };
  for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i) {
    // The number printed is the position in the list above, counted from 0: "wrapper #3" is
    // GridExists.
    EXPECT_EQ(results[i], kUnboundEntryPoint) << "wrapper #" << i;
  }
  // DescribeGrid answers a bool rather than a library code, so it cannot join the list and is
  // checked by itself.
  CGridInfo info;
  EXPECT_FALSE(CGIO::DescribeGrid("g", &info));
}

TEST(Facade, GridPathBeforeAnyWindowIsTheNameUnchanged) {
  // RootFolder() hands out a reference to state shared by all tests in the process. It is emptied
  // first so that an earlier test cannot influence the result, and again at the end so that this
  // test's folder does not leak into later ones.
  CGIO::RootFolder().clear();
  EXPECT_EQ(CGIO::GridPath("sub/g"), "sub/g");
  TempDir root;
  CGIO::RootFolder() = root.path();
  EXPECT_EQ(CGIO::GridPath("g"), root.path() + "/g");
  EXPECT_EQ(CGIO::GridPath("/else/g"), "/else/g");
  CGIO::RootFolder().clear();
}

TEST(Facade, DescribeGridFillsEveryFieldFromTheLibrary) {
  FakeGridio fake(FAKE_READY_PATH);
  CGridInfo info;
  // The numbers below are those of the fake's DescribeGridDbl: 4 columns of 10 make the box's
  // right edge 40, and 3 rows of 10 its top 30. Changing them there breaks this test.
  ASSERT_TRUE(CGIO::DescribeGrid("/g", &info));
  EXPECT_EQ(info.m_CellSize, 10);
  EXPECT_EQ(info.m_Rows, 3);
  EXPECT_EQ(info.m_Cols, 4);
  EXPECT_EQ(info.m_Box[2], 40);
  EXPECT_EQ(info.m_Box[3], 30);
  EXPECT_EQ(info.m_Stats[1], 12);
  EXPECT_EQ(info.m_CellType, 1);
}

TEST(Facade, WindowClearKeepsTheCellSize) {
  CGridWindow w;
  w.m_CellSize = 2;
  w.m_Rows = 3;
  w.m_Cols = 4;
  w.m_Box[2] = 8;
  EXPECT_TRUE(w.IsSet());
  w.Clear();
  EXPECT_FALSE(w.IsSet());
  EXPECT_EQ(w.m_CellSize, 2);
  EXPECT_EQ(w.m_Box[2], 0);
  // Rows and columns are made positive again, so that the cell size alone can make IsSet() false.
  // NaN needs its own check because every ordered comparison with it is false, and a test such as
  // "size <= 0" would let it through.
  w.m_Rows = w.m_Cols = 1;
  w.m_CellSize = std::nan("");
  EXPECT_FALSE(w.IsSet());
}

TEST(GridFolders, ExistsOnlyForAFolder) {
  TempDir dir;
  fs::create_directory(dir.Sub("grid"));
  Touch(dir.Sub("file"));
  EXPECT_TRUE(CGIO::GridFolderExists(dir.Sub("grid")));
  EXPECT_FALSE(CGIO::GridFolderExists(dir.Sub("file")));
  EXPECT_FALSE(CGIO::GridFolderExists(dir.Sub("missing")));
}

TEST(GridFolders, RemoveMissingPathIsTrue) {
  TempDir dir;
  // True means that the path is free afterwards, not that something was deleted.
  EXPECT_TRUE(CGIO::RemoveGridFolder(dir.Sub("missing")));
}

TEST(GridFolders, RemovePlainFileRemovesItAndIsTrue) {
  TempDir dir;
  Touch(dir.Sub("file"));
  EXPECT_TRUE(CGIO::RemoveGridFolder(dir.Sub("file")));
  EXPECT_FALSE(fs::exists(dir.Sub("file")));
}

TEST(GridFolders, RemoveFolderWithFilesRemovesAll) {
  TempDir dir;
  fs::create_directory(dir.Sub("grid"));
  Touch(dir.Sub("grid/data.tif"));
  Touch(dir.Sub("grid/stats"));
  EXPECT_TRUE(CGIO::RemoveGridFolder(dir.Sub("grid")));
  EXPECT_FALSE(fs::exists(dir.Sub("grid")));
}

// Files under the raster library's own names (a backslash in them) are a grid on its way while
// its maker holds the folder locked (flock, here from another open description of the folder,
// as another process would), and what a maker that stopped left when nobody holds it.
TEST(GridFolders, AFolderIsRemovedUnlessAMakerHoldsIt) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    bool held;
    bool removed;
  };
  // The held empty folder shows that the lock alone is enough to refuse removal, while the unheld
  // "grid.tif\new" shows that such a name alone is not.
  const Case cases[] = {
      {"a new grid file nobody holds", {"grid.tif\\new"}, false, true},
      {"a new grid file and statistics nobody holds", {"grid.tif\\new", "grid.stats"}, false, true},
      {"a new grid file its maker holds", {"grid.tif\\new"}, true, false},
      {"an empty folder its maker holds", {}, true, false},
      {"plain files nobody holds", {"data.tif"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string folder = dir.Sub("made");
    fs::create_directory(folder);
    for (const std::string& name : c.files) Touch(folder + "/" + name);
    const int held = c.held ? ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (c.held) {
      // LOCK_NB makes an unexpected holder fail the test at once instead of hanging it.
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    }
    EXPECT_EQ(CGIO::RemoveGridFolder(folder), c.removed);
    EXPECT_EQ(fs::exists(folder), !c.removed);
    // Closing the only descriptor gives up the lock, so it has to wait until removal has been
    // tried and its outcome checked.
    if (held >= 0) ::close(held);
  }
}

TEST(GridFolders, FolderHoldingAFolderIsNeverRemoved) {
  TempDir dir;
  fs::create_directories(dir.Sub("grid/inner"));
  Touch(dir.Sub("grid/data.tif"));
  EXPECT_FALSE(CGIO::RemoveGridFolder(dir.Sub("grid")));
  // The plain file must survive too: a refusal has to come before the first deletion, not halfway
  // through.
  EXPECT_TRUE(fs::exists(dir.Sub("grid/data.tif")));
  EXPECT_TRUE(fs::is_directory(dir.Sub("grid/inner")));
}

TEST(Lock, IsReentrantAndExcludesOtherThreads) {
  std::atomic<bool> other_inside{false};
  // Declared outside the block because the join must come after `outer` is gone; joining while it
  // is held would wait forever.
  std::thread other;
  {
    CGIOLock outer;
    {
      CGIOLock inner;  // the same thread may enter again
    }
    other = std::thread([&] {
      CGIOLock blocked;  // waits until `outer` leaves
      other_inside = true;
    });
    // Gives the second thread time to reach the lock. A slow start cannot fail the test, since the
    // flag is then still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(other_inside) << "a second thread entered while lock A was held";
  }
  other.join();
  EXPECT_TRUE(other_inside);
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

TEST(Traces, HolderAndLockWriteTheirLinesInOrder) {
  setenv("VTR_TRACE", "1", 1);
  ::testing::internal::CaptureStderr();
  {
    // Locals are destroyed in reverse order, so the lock leaves before the holder goes. Both
    // closing lines are written at the end of this block, before the captured text is read.
    testing_support::FakeGridio fake(FAKE_READY_PATH);
    CGIOLock lock;
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("VTR_TRACE");
  const char* order[] = {"Constructing CGIO", "Entering critical: A", "Leaving critical: A",
                         "Destructing CGIO"};
  size_t at = 0;
  for (const char* line : order) {
    // Each search starts where the previous line was found, so a line that occurs only earlier
    // counts as missing. The assertion stops the loop before npos could serve as a starting point.
    at = err.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " missing or out of order in:\n" << err;
  }
}

}  // namespace
}  // namespace vantrel
