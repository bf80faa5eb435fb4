// Writes that change only the tiles they touch, whole or not at all: the bytes of a written
// GeoTIFF outside the touched tiles stay as they were, a write into a sparse grid adds one tile,
// a torn journal left in a grid folder is discarded, and a process killed at random moments of
// its commit leaves the old or the new cells.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "gridio/gridio.h"
#include "tests/gridio/fixtures.h"

namespace gridio_test {
namespace {

std::string Bytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

long long SizeOf(const std::string& file) {
  struct stat st;
  return ::stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

class TileWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(GridIOSetup(), 0); }
  void TearDown() override { GridIOExit(); }

  // A new 1024 x 1024 integer grid (16 tiles of 256 x 256) through the library, every cell
  // `value` (or left sparse when `fill` is false); the window is the grid.
  std::string MakeGrid(const std::string& name, bool fill, int value) {
    const double box[4] = {0, 0, 1024, 1024};
    SetWindow(0, 0, 1024, 1024, 1);
    const std::string path = m_Root.Sub(name);
    const int h = CellLayerCreate(path.c_str(), 2, 1, 1, 1.0, box);
    EXPECT_GE(h, 0);
    if (fill) {
      std::vector<int> cells(1024 * 1024, value);
      EXPECT_GT(PutWindowRectangle(h, 0, 0, 1024, 1024, cells.data()), 0);
    }
    EXPECT_GT(CellLyrClose(h), 0);
    return path;
  }
  // Writes `rows` x `cols` cells of `value` at (row, col) through one handle.
  static bool WriteBlock(const std::string& path, int row, int col, int rows, int cols, int value) {
    int type = 0;
    double size = 0;
    const int h = CellLayerOpen(path.c_str(), 2, 1, &type, &size);
    if (h < 0) return false;
    std::vector<int> cells(static_cast<std::size_t>(rows) * cols, value);
    const bool put = PutWindowRectangle(h, row, col, rows, cols, cells.data()) > 0;
    return CellLyrClose(h) > 0 && put;
  }
  static std::vector<int> ReadGrid(const std::string& path) {
    int type = 0;
    double size = 0;
    const int h = CellLayerOpen(path.c_str(), 1, 1, &type, &size);
    std::vector<int> cells = h >= 0 ? ReadWindowInt(h) : std::vector<int>();
    if (h >= 0) CellLyrClose(h);
    return cells;
  }
  TempRoot m_Root;
};

TEST_F(TileWriteTest, ABlockWriteChangesOnlyTheTilesItTouches) {
  const std::string path = MakeGrid("g", true, 3);
  const std::string file = path + "/grid.tif";
  const std::string before = Bytes(file);
  // Rows 300..309 x columns 250..269 touch tiles (1, 0) and (1, 1): rows 256..511, columns 0..511.
  ASSERT_TRUE(WriteBlock(path, 300, 250, 10, 20, 9));
  const std::string after = Bytes(file);
  ASSERT_EQ(after.size(), before.size()) << "stored tiles are changed in place";
  std::size_t first = after.size(), last = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (after[i] != before[i]) {
      first = std::min(first, i);
      last = i;
    }
  }
  ASSERT_LE(first, last);
  EXPECT_LT(last - first, 2u * 256 * 256 * 4) << "more than the two touched tiles changed";
  const std::vector<int> cells = ReadGrid(path);
  ASSERT_EQ(cells.size(), 1024u * 1024);
  for (int r = 298; r < 312; ++r) {
    for (int c = 248; c < 272; ++c) {
      const bool inside = r >= 300 && r < 310 && c >= 250 && c < 270;
      ASSERT_EQ(cells[r * 1024 + c], inside ? 9 : 3) << r << "," << c;
    }
  }
  // Nothing but the grid is left in its folder.
  EXPECT_EQ(SizeOf(path + "/grid.tif\\journal"), -1);
  EXPECT_EQ(SizeOf(path + "/grid.tif\\new"), -1);
}

TEST_F(TileWriteTest, AWriteIntoASparseGridAddsOnlyTheTilesItTouches) {
  const std::string path = MakeGrid("g", false, 0);
  const long long empty = SizeOf(path + "/grid.tif");
  ASSERT_TRUE(WriteBlock(path, 10, 10, 2, 2, 5));  // one tile
  EXPECT_EQ(SizeOf(path + "/grid.tif"), empty + 256 * 256 * 4);
  ASSERT_TRUE(WriteBlock(path, 12, 12, 2, 2, 6));  // the same tile again: written in place
  EXPECT_EQ(SizeOf(path + "/grid.tif"), empty + 256 * 256 * 4);
  const std::vector<int> cells = ReadGrid(path);
  ASSERT_EQ(cells.size(), 1024u * 1024);
  EXPECT_EQ(cells[10 * 1024 + 10], 5);
  EXPECT_EQ(cells[13 * 1024 + 13], 6);
  EXPECT_EQ(cells[0], kMissingInt);
  EXPECT_EQ(cells[1023 * 1024 + 1023], kMissingInt);
}

// A replacing grid takes the tiles its rectangles cover whole straight from the caller's
// cells and the others through memory; however the rectangles fall, GDAL reads the cells
// written (the rest missing), and no tile is stored twice.
TEST_F(TileWriteTest, AReplacementWrittenInAnyPiecesReadsBackAsWritten) {
  constexpr int kRowsHere = 600, kColsHere = 700;  // edge tiles hold cells beyond the grid
  struct Rect {
    int row, col, rows, cols;
  };
  struct Case {
    const char* name;
    std::vector<Rect> rects;  // written in order; a later one overwrites an earlier one
  };
  const Rect all{0, 0, kRowsHere, kColsHere};
  const std::vector<Case> cases = {
      {"the whole grid at once", {all}},
      {"bands that do not follow the tiles", {{0, 0, 100, 700}, {100, 0, 412, 700}, {512, 0, 88, 700}}},
      {"a left and a right part", {{0, 0, 600, 300}, {0, 300, 600, 400}}},
      {"written tiles written again", {all, {256, 0, 256, 512}, {300, 10, 5, 5}, all}},
      {"a held tile, then the whole grid", {{3, 3, 2, 2}, all}},
      {"a band and the corner of the next", {{0, 0, 256, 700}, {256, 512, 344, 188}}},
  };
  const double box[4] = {0, 0, kColsHere, kRowsHere};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetWindow(0, 0, kColsHere, kRowsHere, 1);
    const std::string path = m_Root.Sub("r");
    const int h = CellLayerReplace(path.c_str(), 2, 1, 1, 1.0, box);
    ASSERT_GE(h, 0);
    std::vector<double> expected(static_cast<std::size_t>(kRowsHere) * kColsHere, kMissingInt);
    for (std::size_t k = 0; k < c.rects.size(); ++k) {
      const Rect& r = c.rects[k];
      std::vector<int> cells;
      for (int i = 0; i < r.rows; ++i) {
        for (int j = 0; j < r.cols; ++j) {
          const int v = static_cast<int>(k) * 1000000 + (r.row + i) * 1000 + r.col + j;
          cells.push_back(v);
          expected[static_cast<std::size_t>(r.row + i) * kColsHere + r.col + j] = v;
        }
      }
      ASSERT_GT(PutWindowRectangle(h, r.row, r.col, r.rows, r.cols, cells.data()), 0) << k;
    }
    ASSERT_GT(CellLyrClose(h), 0);
    EXPECT_EQ(ReadAllCells(path + "/grid.tif"), expected);
    // 3 x 3 tiles, each stored once, and a directory well under one tile.
    EXPECT_LT(SizeOf(path + "/grid.tif"), 10LL * 256 * 256 * 4);
    EXPECT_EQ(SizeOf(path + "/grid.tif\\new"), -1);
  }
}

TEST_F(TileWriteTest, ATornJournalIsDiscardedWhenTheGridIsOpened) {
  const std::string path = MakeGrid("g", true, 3);
  const std::string before = Bytes(path + "/grid.tif");
  const std::string kinds[] = {"", "cvjourn1", std::string(5000, 'x')};
  for (const std::string& torn : kinds) {
    {
      std::ofstream out(path + "/grid.tif\\journal", std::ios::binary);
      out << torn;
    }
    EXPECT_EQ(ReadGrid(path), std::vector<int>(1024 * 1024, 3));
    EXPECT_EQ(SizeOf(path + "/grid.tif\\journal"), -1) << "the torn journal stays";
    EXPECT_EQ(Bytes(path + "/grid.tif"), before);
  }
}

// A process that writes every cell of the grid is killed at random moments of its run (most of
// which is the commit): the grid then reads as all old or all new cells, whatever was left in
// its folder, and the next opening completes or drops what it finds.
TEST_F(TileWriteTest, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewCells) {
  const std::string path = MakeGrid("g", true, 0);
  auto run_writer = [&](int value) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const bool written = WriteBlock(path, 0, 0, 1024, 1024, value);
      ::_exit(written ? 0 : 1);
    }
    return pid;
  };
  // How long one writer takes here, start to end.
  const auto began = std::chrono::steady_clock::now();
  int status = 0;
  ASSERT_EQ(::waitpid(run_writer(1), &status, 0) > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0, true);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - began);
  int value = 1, journals_left = 0, completed = 0, kills = 0;
  std::mt19937 random(static_cast<unsigned>(began.time_since_epoch().count()));
  std::uniform_int_distribution<long> delay(0, span.count());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (; kills < 150 && std::chrono::steady_clock::now() < deadline; ++kills) {
    const pid_t pid = run_writer(value + 1);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    journals_left += SizeOf(path + "/grid.tif\\journal") >= 0 ? 1 : 0;
    const std::vector<int> cells = ReadGrid(path);
    ASSERT_EQ(cells.size(), 1024u * 1024);
    const auto old_cells = std::count(cells.begin(), cells.end(), value);
    const auto new_cells = std::count(cells.begin(), cells.end(), value + 1);
    ASSERT_TRUE(old_cells == 1024 * 1024 || new_cells == 1024 * 1024)
        << "kill " << kills << ": " << old_cells << " old cells and " << new_cells << " new";
    if (new_cells == 1024 * 1024) {
      ++value;
      ++completed;
    }
    ASSERT_EQ(SizeOf(path + "/grid.tif\\journal"), -1);
  }
  std::printf("%d kills over a %ld us writer: %d journals left behind, %d writes stored\n", kills,
              static_cast<long>(span.count()), journals_left, completed);
  EXPECT_GE(kills, 100);
}

}  // namespace
}  // namespace gridio_test
