// A reader whose handle is open while writers commit: commits move tiles into room that earlier
// commits freed, so a directory parsed before them can point at another tile's new cells. A
// handle open in this process while another process writes reads the cells of the moment it
// was opened (the writer waits for it); one open while this process itself writes reads what
// was written. Both the tile path (large rectangles) and GDAL's (rows) are read.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gridio/gridio.h"
#include "tests/gridio/fixtures.h"

namespace gridio_test {
namespace {

constexpr int kSide = 512;  // 2 x 2 tiles of 256 x 256

class ReaderCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(GridIOSetup(), 0);
    GDALAllRegister();
  }
  void TearDown() override { GridIOExit(); }

  // A new integer grid of 2 x 2 tiles, every cell 1, whose first row of tiles was written
  // twice: their first room is free, so the next commits move tiles into each other's room.
  std::string MakeGrid(const std::string& name) {
    const double box[4] = {0, 0, kSide, kSide};
    SetWindow(0, 0, kSide, kSide, 1);
    const std::string path = m_Root.Sub(name);
    const int h = CellLayerCreate(path.c_str(), 2, 1, 1, 1.0, box);
    EXPECT_GE(h, 0);
    EXPECT_GT(CellLyrClose(h), 0);
    EXPECT_TRUE(Fill(path, 0, 0, kSide, kSide, 1));
    EXPECT_TRUE(Fill(path, 0, 0, 256, kSide, 1));
    return path;
  }
  static bool Fill(const std::string& path, int row, int col, int rows, int cols, int value) {
    const std::vector<int> cells(std::size_t(rows) * cols, value);
    return WriteRectangle(path, row, col, rows, cols, cells.data());
  }
  // Four commits, one tile each: tile t (row-major) gets 10 + t.
  static bool CommitEachTile(const std::string& path) {
    bool ok = true;
    for (int t = 0; t < 4; ++t) {
      ok = ok && Fill(path, (t / 2) * 256, (t % 2) * 256, 256, 256, 10 + t);
    }
    return ok;
  }
  static std::vector<int> Committed() {
    std::vector<int> cells(std::size_t(kSide) * kSide);
    for (int r = 0; r < kSide; ++r) {
      for (int c = 0; c < kSide; ++c) {
        cells[std::size_t(r) * kSide + c] = 10 + (r / 256) * 2 + c / 256;
      }
    }
    return cells;
  }
  // The whole grid through `handle` from the tiles (one rectangle) and through GDAL (rows).
  static void ExpectReads(int handle, const std::vector<int>& expected, const char* what) {
    std::vector<int> rect(expected.size(), 12345);
    EXPECT_GT(GetWindowRectangleInt(handle, 0, 0, kSide, kSide, rect.data()), 0);
    EXPECT_TRUE(rect == expected) << what << ": the rectangle read from the tiles";
    EXPECT_TRUE(ReadWindowInt(handle) == expected) << what << ": the rows read through GDAL";
  }

  TempRoot m_Root;
};

TEST_F(ReaderCommitTest, AnOpenReaderNeverReadsTilesThatCommitsMoved) {
  struct Case {
    const char* what;
    bool other_process;  // the commits come from another process, else from this one
  };
  const Case cases[] = {{"commits by another process", true}, {"commits by this process", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = MakeGrid(c.other_process ? "other" : "this");
    int type = 0;
    double size = 0;
    const int reader = CellLayerOpen(path.c_str(), 1, 1, &type, &size);
    ASSERT_GE(reader, 0);
    const std::vector<int> ones(std::size_t(kSide) * kSide, 1);
    ExpectReads(reader, ones, "before");  // the directory is parsed, the tiles looked up
    if (!c.other_process) {
      ASSERT_TRUE(CommitEachTile(path));
      ExpectReads(reader, Committed(), "after this process's commits");
      ASSERT_GT(CellLyrClose(reader), 0);
    } else {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::alarm(30);  // a writer that never gets its turn ends the test rather than hangs it
        ::_exit(CommitEachTile(path) ? 0 : 1);
      }
      // The writer commits within milliseconds unless it waits for the reader; either way
      // the reader then reads.
      int status = 0;
      pid_t done = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ExpectReads(reader, ones, "while another process writes");
      ASSERT_GT(CellLyrClose(reader), 0);
      if (done == 0) done = ::waitpid(pid, &status, 0);
      ASSERT_EQ(done, pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed: " << status;
    }
    EXPECT_TRUE(ReadGridInts(path) == Committed()) << "a new opening";
  }
}

// Readers and writers of one grid in this process never wait for each other: a copy of the
// grid (which holds it as a writer does), a describe and a write, each while a reader is open,
// and a reader opened while a writer is.
TEST_F(ReaderCommitTest, ReadersAndWritersInOneProcessDoNotWaitForEachOther) {
  const std::string path = MakeGrid("g");
  int type = 0;
  double size = 0;
  const int reader = CellLayerOpen(path.c_str(), 1, 1, &type, &size);
  ASSERT_GE(reader, 0);
  const std::string copy = m_Root.Sub("copy");
  ASSERT_GT(GridCopy(path.c_str(), copy.c_str()), 0);
  int rows = 0, cols = 0;
  ASSERT_GT(DescribeGridDbl(path.c_str(), &size, &rows, &cols, nullptr, nullptr, &type, nullptr,
                            nullptr),
            0);
  const int writer = CellLayerOpen(path.c_str(), 2, 1, &type, &size);
  ASSERT_GE(writer, 0);
  const int second_reader = CellLayerOpen(path.c_str(), 1, 1, &type, &size);
  ASSERT_GE(second_reader, 0);
  const std::vector<int> sevens(std::size_t(256) * 256, 7);
  ASSERT_GT(PutWindowRectangle(writer, 0, 0, 256, 256, sevens.data()), 0);
  ASSERT_GT(CellLyrClose(writer), 0);
  std::vector<int> expected(std::size_t(kSide) * kSide, 1);
  for (int r = 0; r < 256; ++r) std::fill_n(expected.begin() + std::size_t(r) * kSide, 256, 7);
  ExpectReads(reader, expected, "the first reader");
  ExpectReads(second_reader, expected, "the reader opened while the writer was");
  EXPECT_GT(CellLyrClose(reader), 0);
  EXPECT_GT(CellLyrClose(second_reader), 0);
  EXPECT_TRUE(ReadGridInts(copy) == std::vector<int>(std::size_t(kSide) * kSide, 1));
}

}  // namespace
}  // namespace gridio_test
