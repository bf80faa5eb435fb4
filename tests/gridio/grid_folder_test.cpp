// Grids as folders: what counts as a grid, and copy, delete and rename of whole grids.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gridio/gridio.h"
#include "tests/gridio/fixtures.h"

namespace gridio_test {
namespace {

namespace fs = std::filesystem;

// Sets the library up but tracks no handles: each test closes the ones it opens.
class GridFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(GridIOSetup(), 0); }
  // The temporary stream closes at the end of the statement, so the file is complete on return.
  void Touch(const std::string& file) { std::ofstream(file) << "x"; }
  TempRoot m_Root;
};

TEST_F(GridFolderTest, GridExistsLooksAtFileNamesOnly) {
  MakeTiffGrid(m_Root.Sub("tiff"), TiffSpec());
  fs::create_directory(m_Root.Sub("arc"));
  Touch(m_Root.Sub("arc/hdr.adf"));  // not a readable grid, but named like one
  fs::create_directory(m_Root.Sub("empty"));
  fs::create_directory(m_Root.Sub("other"));
  Touch(m_Root.Sub("other/elevation.tif"));
  // Here grid.tif is itself a folder, so the name alone must not make "dir" a grid.
  fs::create_directories(m_Root.Sub("dir/grid.tif"));
  Touch(m_Root.Sub("plain"));
  // A trailing slash still names the grid, while the path of the file inside it does not.
  struct Case {
    const char* name;
    int exists;
  } cases[] = {{"tiff", 1}, {"tiff/", 1}, {"arc", 1},   {"empty", 0}, {"other", 0},
               {"dir", 0},  {"plain", 0}, {"absent", 0}, {"tiff/grid.tif", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are reduced to true or false, so any nonzero answer counts as existing.
    EXPECT_EQ(GridExists(m_Root.Sub(c.name).c_str()) != 0, c.exists != 0);
    EXPECT_EQ(CellLyrExists(m_Root.Sub(c.name).c_str()) != 0, c.exists != 0);
  }
  EXPECT_EQ(GridExists(""), 0);
  EXPECT_EQ(GridExists(nullptr), 0);
}

TEST_F(GridFolderTest, CopyMakesAnIndependentGrid) {
  const std::string from = m_Root.Sub("a"), to = m_Root.Sub("b");
  MakeTiffGrid(from, TiffSpec());
  ASSERT_GT(GridCopy(from.c_str(), to.c_str()), 0);
  EXPECT_NE(GridExists(to.c_str()), 0);
  EXPECT_EQ(ReadAllCells(to + "/grid.tif"), ReadAllCells(from + "/grid.tif"));
  // Writing the copy leaves the original as it was.
  int type = 0;
  double size = 0;
  const int h = CellLayerOpen(to.c_str(), 2, 1, &type, &size);
  ASSERT_GE(h, 0);
  // The window equals the grid, so window row 0 is the northern row of the file and its first cell
  // is element 0 of ReadAllCells.
  SetWindow(0, 0, 5, 4, 1.0);
  const float row[5] = {9, 9, 9, 9, 9};
  ASSERT_GT(PutWindowRow(h, 0, row), 0);
  // Closed before the check, because ReadAllCells opens the file separately through GDAL and must
  // find the written row there.
  ASSERT_GT(CellLyrClose(h), 0);
  EXPECT_EQ(ReadAllCells(to + "/grid.tif")[0], 9);
  EXPECT_EQ(ReadAllCells(from + "/grid.tif")[0], 1);
}

TEST_F(GridFolderTest, CopyRefusesAMissingSourceAnOccupiedTargetOrAMissingParent) {
  const std::string from = m_Root.Sub("a");
  MakeTiffGrid(from, TiffSpec());
  MakeTiffGrid(m_Root.Sub("taken"), TiffSpec());
  fs::create_directory(m_Root.Sub("folder"));
  struct Case {
    const char* what;
    std::string from, to;
  } cases[] = {
      {"no grid at the source", m_Root.Sub("absent"), m_Root.Sub("x")},
      {"target is a grid", from, m_Root.Sub("taken")},
      {"target is a folder", from, m_Root.Sub("folder")},
      {"target's parent missing", from, m_Root.Sub("no/such")},
  };
  // Each case breaks one condition only; the other path of the pair is valid.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_LT(GridCopy(c.from.c_str(), c.to.c_str()), 0);
  }
  // A refused copy must leave no trace: no new target folder, and nothing added to the one that
  // was there.
  EXPECT_FALSE(fs::exists(m_Root.Sub("x")));
  EXPECT_TRUE(fs::is_empty(m_Root.Sub("folder")));
}

TEST_F(GridFolderTest, DeleteRemovesTheGridButNothingElse) {
  struct Case {
    const char* what;
    // GridKill takes a second argument, so a lambda without captures adapts it to this pointer
    // type.
    int (*remove)(const char*);
  } cases[] = {
      {"CellLyrDelete", CellLyrDelete},
      {"GridDelete", GridDelete},
      {"GridKill", [](const char* p) { return GridKill(p, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string grid = m_Root.Sub(c.what);
    MakeTiffGrid(grid, TiffSpec());
    ASSERT_GT(c.remove(grid.c_str()), 0);
    EXPECT_EQ(GridExists(grid.c_str()), 0);
    // With nothing else inside, the folder itself goes too, not just the grid's files.
    EXPECT_FALSE(fs::exists(grid));
  }
  // A folder that is not a grid is left alone.
  fs::create_directory(m_Root.Sub("keep"));
  Touch(m_Root.Sub("keep/notes.txt"));
  EXPECT_LT(CellLyrDelete(m_Root.Sub("keep").c_str()), 0);
  EXPECT_TRUE(fs::exists(m_Root.Sub("keep/notes.txt")));
  EXPECT_LT(CellLyrDelete(m_Root.Sub("absent").c_str()), 0);
  // A sub-folder kept inside a grid survives; the grid itself is gone.
  const std::string nested = m_Root.Sub("nested");
  MakeTiffGrid(nested, TiffSpec());
  fs::create_directory(nested + "/sub");
  Touch(nested + "/sub/data");
  // Deletion reports success although the folder has to stay for its sub-folder; GridExists then
  // says no because the grid's files are gone.
  ASSERT_GT(CellLyrDelete(nested.c_str()), 0);
  EXPECT_EQ(GridExists(nested.c_str()), 0);
  EXPECT_TRUE(fs::exists(nested + "/sub/data"));
}

TEST_F(GridFolderTest, RenameMovesTheGridAndOpenHandlesFollow) {
  const std::string from = m_Root.Sub("old"), to = m_Root.Sub("new");
  MakeTiffGrid(from, TiffSpec());
  int type = 0;
  double size = 0;
  const int h = CellLayerOpen(from.c_str(), 1, 1, &type, &size);
  ASSERT_GE(h, 0);
  // The handle stays open across the rename. The read and the name query below show that it now
  // works on the new path.
  ASSERT_GT(GridRename(from.c_str(), to.c_str()), 0);
  EXPECT_EQ(GridExists(from.c_str()), 0);
  EXPECT_NE(GridExists(to.c_str()), 0);
  SetWindow(0, 0, 5, 4, 1.0);
  EXPECT_EQ(ReadWindowFloat(h)[0], 1.0f);
  char name[256];
  ASSERT_GT(CellLyrName(h, name, sizeof name), 0);
  EXPECT_EQ(std::string(name), to);
  EXPECT_GT(CellLyrClose(h), 0);

  // A second grid under the old name makes both names taken, so the refusal must come from the
  // target, and the source must survive it.
  MakeTiffGrid(from, TiffSpec());
  EXPECT_LT(GridRename(from.c_str(), to.c_str()), 0);  // target taken
  EXPECT_LT(GridRename(m_Root.Sub("absent").c_str(), m_Root.Sub("z").c_str()), 0);
  EXPECT_NE(GridExists(from.c_str()), 0);
}

TEST_F(GridFolderTest, HandlesAreSmallAndExitClosesThemAll) {
  const std::string grid = m_Root.Sub("g");
  MakeTiffGrid(grid, TiffSpec());
  int type = 0;
  double size = 0;
  const int a = CellLayerOpen(grid.c_str(), 1, 1, &type, &size);
  const int b = CellLayerOpen(grid.c_str(), 1, 1, &type, &size);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);
  // Handles are small numbers that get reused, not ever-growing ones: closing a and opening again
  // has to return the same value.
  EXPECT_LT(a, 16);
  ASSERT_GT(CellLyrClose(a), 0);
  EXPECT_EQ(CellLayerOpen(grid.c_str(), 1, 1, &type, &size), a);  // the freed slot again
  // The tests open with 1 for reading and 2 for writing; 3 is not accepted.
  EXPECT_LT(CellLayerOpen(grid.c_str(), 3, 1, &type, &size), 0);
  EXPECT_LT(CellLayerOpen(m_Root.Sub("absent").c_str(), 1, 1, &type, &size), 0);
  // Both a, reopened above, and b are open at this point, so the failing closes below show that
  // the exit released them.
  ASSERT_GT(GridIOExit(), 0);
  EXPECT_LT(CellLyrClose(a), 0);
  EXPECT_LT(CellLyrClose(b), 0);
  // Setup after an exit has to give a library that opens grids again.
  ASSERT_GT(GridIOSetup(), 0);
  const int c = CellLayerOpen(grid.c_str(), 1, 1, &type, &size);
  EXPECT_GE(c, 0);
  EXPECT_GT(CellLyrClose(c), 0);
}

}  // namespace
}  // namespace gridio_test
