// The journal and the tile editor when a write fails, driven by a file environment whose writes
// fail on demand (faulty_env.h): a commit whose in-place writes fail leaves a complete journal
// that the next opening applies; a journal whose checksum does not match is discarded; a replay
// that a write error stops keeps its journal for the next opening; and a file of a layout the
// editor cannot take apart keeps the room a complete journal refers to.

#include <gdal.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gridio/gridio.h"
#include "tests/gridio/faulty_env.h"
#include "tests/gridio/fixtures.h"

namespace gridio_test {
namespace {

constexpr int kSide = 1024;  // 16 tiles of 256 x 256

std::string Bytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void PutBytes(const std::string& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class FaultSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(GridIOSetup(), 0);
    SetWindow(0, 0, kSide, kSide, 1);
  }
  void TearDown() override { GridIOExit(); }

  // A published integer grid made by the library, every cell `value`.
  std::string MakeGrid(const std::string& name, int value) {
    const double box[4] = {0, 0, kSide, kSide};
    const std::string path = m_Root.Sub(name);
    const int h = CellLayerCreate(path.c_str(), 2, 1, 1, 1.0, box);
    EXPECT_GE(h, 0);
    std::vector<int> cells(kSide * kSide, value);
    EXPECT_GT(PutWindowRectangle(h, 0, 0, kSide, kSide, cells.data()), 0);
    EXPECT_GT(CellLyrClose(h), 0);
    return path;
  }

  // Writes `rows` x `cols` cells of `value` at (row, col) of the grid at `path` and closes it
  // with `env` in place for the close (the commit) only; true when the close reported success.
  static bool WriteFailingOnClose(const std::string& path, int row, int col, int rows, int cols,
                                  int value, FaultyEnv* env) {
    int type = 0;
    double size = 0;
    const int h = CellLayerOpen(path.c_str(), 2, 1, &type, &size);
    EXPECT_GE(h, 0);
    const std::vector<int> cells(static_cast<std::size_t>(rows) * cols, value);
    EXPECT_GT(PutWindowRectangle(h, row, col, rows, cols, cells.data()), 0);
    const UsingEnv using_env(env);
    return CellLyrClose(h) > 0;
  }

  // Every cell of the grid `value`, then the whole grid written as `value + 1` by a writer
  // whose writes to the GeoTIFF fail once its journal is written: the grid still reads as
  // `value`, and the journal is left complete.
  std::string LeaveCompleteJournal(const std::string& name, int value) {
    const std::string path = MakeGrid(name, value);
    FaultyEnv env;
    env.file = "grid.tif";
    env.fail_from = 1;
    EXPECT_FALSE(WriteFailingOnClose(path, 0, 0, kSide, kSide, value + 1, &env));
    EXPECT_GT(env.failed(), 0) << "no write to the grid failed";
    EXPECT_GE(FileSize(Journal(path)), 0) << "the failed commit left no journal";
    return path;
  }

  static std::string Journal(const std::string& path) { return path + "/grid.tif\\journal"; }
  static std::vector<int> Cells(int value) { return std::vector<int>(kSide * kSide, value); }

  TempRoot m_Root;
};

TEST_F(FaultSeamTest, ACompleteJournalLeftByAFailedCommitCompletesTheChangeOnTheNextOpening) {
  const std::string path = LeaveCompleteJournal("g", 4);
  EXPECT_EQ(ReadGridInts(path), Cells(5));
  EXPECT_EQ(FileSize(Journal(path)), -1) << "the applied journal stays";
}

// Each change keeps the journal's structure and every record within the file, so that only the
// checksum tells the journal is not what was written.
TEST_F(FaultSeamTest, ACompleteJournalWithAWrongChecksumIsDiscardedNotApplied) {
  struct Case {
    const char* what;
    int offset_from_end;  // the byte changed, counted back from the journal's last byte
  };
  const Case cases[] = {
      {"the checksum itself", 16},
      {"a byte of the last record", 17},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = LeaveCompleteJournal("g" + std::to_string(n++), 4);
    std::string journal = Bytes(Journal(path));
    ASSERT_GT(journal.size(), 64u);
    journal[journal.size() - static_cast<std::size_t>(c.offset_from_end)] ^= 0x01;
    PutBytes(Journal(path), journal);
    EXPECT_EQ(ReadGridInts(path), Cells(4)) << "the journal was applied";
    EXPECT_EQ(FileSize(Journal(path)), -1) << "the discarded journal stays";
    // And the grid takes writes again as before.
    int type = 0;
    double size = 0;
    const int h = CellLayerOpen(path.c_str(), 2, 1, &type, &size);
    ASSERT_GE(h, 0);
    const std::vector<int> cells(kSide * kSide, 6);
    EXPECT_GT(PutWindowRectangle(h, 0, 0, kSide, kSide, cells.data()), 0);
    EXPECT_GT(CellLyrClose(h), 0);
    EXPECT_EQ(ReadGridInts(path), Cells(6));
  }
}

// The replay writes its records one by one: it is stopped at its first write, and after some
// of them were written.
TEST_F(FaultSeamTest, AReplayStoppedByAWriteErrorKeepsTheJournalForTheNextOpening) {
  for (const long fail_from : {1L, 2L}) {
    SCOPED_TRACE("replay failing from write " + std::to_string(fail_from));
    const std::string path = LeaveCompleteJournal("g" + std::to_string(fail_from), 7);
    const std::string journal = Bytes(Journal(path));
    {
      FaultyEnv env;
      env.file = "grid.tif";
      env.fail_from = fail_from;
      const UsingEnv using_env(&env);
      ReadGridInts(path);
      EXPECT_GT(env.failed(), 0) << "the opening wrote nothing to the grid";
    }
    EXPECT_EQ(Bytes(Journal(path)), journal) << "the journal of the stopped replay";
    EXPECT_EQ(ReadGridInts(path), Cells(8));
    EXPECT_EQ(FileSize(Journal(path)), -1);
  }
}

// A file with an overview has a layout the editor does not take apart: its commits write every
// changed tile through the journal and then in place, new tiles at the end of the file. When
// writing in place fails, the file keeps the room the complete journal refers to, and the next
// opening completes the change.
TEST_F(FaultSeamTest, AFailedCommitToAFileOfOtherLayoutKeepsTheRoomItsJournalUses) {
  struct Case {
    const char* what;
    long fail_from;  // writes to the file: the new tile, its offset entry, its count entry
  };
  const Case cases[] = {
      {"nothing written in place", 1},
      {"the tile written", 2},
      {"the tile and its offset entry written", 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = m_Root.Sub("o" + std::to_string(n++));
    TiffSpec spec;
    spec.cols = spec.rows = kSide;
    spec.x_min = spec.y_min = 0;
    spec.type = GDT_Int32;
    spec.has_nodata = true;
    spec.nodata = -2147483647;
    spec.written_rows = 0;  // every tile sparse
    spec.options = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "SPARSE_OK=TRUE"};
    MakeTiffGrid(path, spec);
    {
      GDALDatasetH ds = GDALOpen((path + "/grid.tif").c_str(), GA_Update);
      ASSERT_NE(ds, nullptr);
      int level = 2;
      ASSERT_EQ(GDALBuildOverviews(ds, "NEAREST", 1, &level, 0, nullptr, nullptr, nullptr),
                CE_None);
      GDALClose(ds);
    }
    const long long size_before = FileSize(path + "/grid.tif");
    FaultyEnv env;
    env.file = "grid.tif";
    env.fail_from = c.fail_from;
    EXPECT_FALSE(WriteFailingOnClose(path, 0, 0, 256, 256, 9, &env));
    EXPECT_EQ(env.writes(), c.fail_from) << "the commit wrote on after a failed write";
    ASSERT_GE(FileSize(Journal(path)), 0) << "the failed commit left no journal";
    EXPECT_GT(FileSize(path + "/grid.tif"), size_before) << "the file was cut back";
    const std::vector<int> cells = ReadGridInts(path);
    ASSERT_EQ(cells.size(), static_cast<std::size_t>(kSide) * kSide);
    EXPECT_EQ(cells[0], 9) << "the complete journal was not applied";
    EXPECT_EQ(cells[255 * kSide + 255], 9);
    EXPECT_EQ(cells[256], -2147483647) << "a cell of another tile";
    EXPECT_EQ(FileSize(Journal(path)), -1);
  }
}

}  // namespace
}  // namespace gridio_test
