// Confinement of every path the facade touches to the server's root folder.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "storage/gio.h"
#include "tests/storage/fake_library.h"
#include "tests/support/server_process.h"

namespace vantrel {
namespace {

namespace fs = boost::filesystem;
using testing_support::FakeGridio;
using testing_support::TempDir;

// Layout: <tmp>/root is the confinement root, <tmp>/outside a folder beside it.
class Confinement : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.Sub("root");
    outside = dir.Sub("outside");
    fs::create_directories(root + "/a");
    fs::create_directories(outside + "/x");
    std::ofstream(outside + "/x/data.tif") << "x";
    CGIO::SetConfinementRoot(root + "/");
    CGIO::RootFolder() = root;
    fake.ResetCalls();
  }
  void TearDown() override { CGIO::RootFolder().clear(); }

  TempDir dir;
  std::string root, outside;
  FakeGridio fake{FAKE_READY_PATH};
};

struct PathCase {
  const char* label;
  std::string (*name)(const std::string& root, const std::string& outside);
  bool allowed;
};

const PathCase kPathCases[] = {
    {"ParentOfRoot", [](const std::string&, const std::string&) { return std::string("../outside/x"); }, false},
    {"DownThenTwiceUp", [](const std::string&, const std::string&) { return std::string("a/../../outside/x"); }, false},
    {"AbsoluteOutside", [](const std::string&, const std::string& out) { return out + "/x"; }, false},
    {"BackslashParent", [](const std::string&, const std::string&) { return std::string("..\\outside\\x"); }, false},
    {"BackslashDownThenUp", [](const std::string&, const std::string&) { return std::string("a\\..\\..\\outside\\x"); }, false},
    {"SiblingWithRootAsPrefix", [](const std::string& r, const std::string&) { return r + "-evil/x"; }, false},
    {"AbsoluteInside", [](const std::string& r, const std::string&) { return r + "/a"; }, true},
    {"RelativeInside", [](const std::string&, const std::string&) { return std::string("a"); }, true},
    {"DownAndUpInside", [](const std::string&, const std::string&) { return std::string("a/../a"); }, true},
    {"BackslashInside", [](const std::string&, const std::string&) { return std::string("a\\g"); }, true},
    {"RootItself", [](const std::string& r, const std::string&) { return r; }, true},
};

TEST_F(Confinement, PathsAreJudgedAfterNormalisation) {
  for (const PathCase& c : kPathCases) {
    const std::string path = CGIO::GridPath(c.name(root, outside));
    EXPECT_EQ(CGIO::PathAllowed(path), c.allowed) << c.label << ": " << path;
    // Without the grid path step, a client's backslashes are still read as separators.
    if (!c.allowed && c.label[0] == 'B') {
      EXPECT_FALSE(CGIO::PathAllowed(root + "\\" + c.name(root, outside))) << c.label;
    }
  }
}

TEST_F(Confinement, OutsidePathsNeverReachTheLibrary) {
  for (const PathCase& c : kPathCases) {
    if (c.allowed) continue;
    SCOPED_TRACE(c.label);
    const std::string path = CGIO::GridPath(c.name(root, outside));
    const std::string inside = root + "/a/g";
    double box[4] = {0, 0, 1, 1};
    double cell_size = 0, stats[4];
    int rows, cols, type, classes, length;
    CGridInfo info;
    EXPECT_EQ(CGIO::GridExists(path), 0);
    EXPECT_FALSE(CGIO::DescribeGrid(path, &info));
    EXPECT_LT(CGIO::DescribeGridDbl(path, &cell_size, &rows, &cols, box, stats, &type, &classes,
                                    &length), 0);
    EXPECT_LT(CGIO::CellLayerCreate(path, CGridAccess::kReadWrite, CLayerIo::kCells, 1, 1.0, box),
              0);
    EXPECT_LT(
        CGIO::CellLayerOpen(path, CGridAccess::kReadWrite, CLayerIo::kCells, &type, &cell_size), 0);
    EXPECT_LT(CGIO::CellLyrDelete(path), 0);
    EXPECT_LT(CGIO::GridCopy(inside, path), 0);
    EXPECT_LT(CGIO::GridCopy(path, inside), 0);
    EXPECT_LT(CGIO::GridRename(inside, path), 0);
    EXPECT_LT(CGIO::GridRename(path, inside), 0);
    EXPECT_FALSE(CGIO::GridFolderExists(path));
    EXPECT_FALSE(CGIO::RemoveGridFolder(path));
  }
  for (const char* entry : {"GridExists", "DescribeGridDbl", "CellLayerCreate", "CellLayerOpen",
                            "CellLyrDelete", "GridCopy", "GridRename"}) {
    EXPECT_EQ(fake.Calls(entry), 0) << entry;
  }
  EXPECT_TRUE(fs::exists(outside + "/x/data.tif"));
}

TEST_F(Confinement, InsidePathsWorkUnchanged) {
  const std::string path = CGIO::GridPath(root + "/a");
  EXPECT_EQ(CGIO::GridExists(path), 1);
  EXPECT_TRUE(CGIO::GridFolderExists(path));
  CGridInfo info;
  EXPECT_TRUE(CGIO::DescribeGrid(path, &info));
  EXPECT_EQ(CGIO::GridCopy(path, root + "/b"), 0);
  EXPECT_EQ(fake.Calls("GridExists"), 1);
  EXPECT_EQ(fake.Calls("GridCopy"), 1);
  // Making room never removes a grid, and the fake library takes every folder for one.
  EXPECT_FALSE(CGIO::RemoveGridFolder(path));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fake.Calls("GridExists"), 2);
}

TEST_F(Confinement, EmptyRootConfinesNothing) {
  CGIO::SetConfinementRoot("");
  EXPECT_TRUE(CGIO::PathAllowed(outside + "/x"));
  EXPECT_EQ(CGIO::GridExists(outside + "/x"), 1);
}

// Links, NUL bytes, the root and folders of grids: what the facade lets through as a folder (a
// list root) and as a grid, and the real path it hands on.
TEST_F(Confinement, LinksAreJudgedWhereTheyLeadAndNulBytesNeverPass) {
  using namespace std::string_literals;
  fs::create_directories(root + "/parent/g");
  fs::create_directories(root + "/trap");
  fs::create_symlink("../outside", root + "/out");
  fs::create_symlink("out", root + "/out2");
  fs::create_symlink("a", root + "/alias");
  fs::create_symlink("../../outside/x/data.tif", root + "/trap/data.tif");
  const std::string real_root = fs::canonical(root).string();
  struct Case {
    std::string name;
    bool folder;       // allowed as a folder
    bool grid;         // allowed as a grid
    std::string real;  // the real path handed on, when allowed, below the real root
  };
  const Case cases[] = {
      {"a", true, true, "/a"},
      {"alias", true, true, "/a"},
      {"alias/new", true, true, "/a/new"},
      {"out/x", false, false, ""},
      {"out2/x", false, false, ""},
      // Out through a link and back in: it ends inside, where the library is sent directly.
      {"out/../root/a", true, true, "/a"},
      {"a\0"s, false, false, ""},
      {"\0../outside/x"s, false, false, ""},
      {"", true, false, ""},
      {".", true, false, ""},
      {"a/..", true, false, ""},
      {"parent", true, false, "/parent"},
      {"trap", true, false, "/trap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    const std::string path = CGIO::GridPath(c.name);
    std::string real;
    EXPECT_EQ(CGIO::ConfineFolder(path, &real), c.folder);
    if (c.folder) {
      EXPECT_EQ(real, real_root + c.real);
    }
    real.clear();
    EXPECT_EQ(CGIO::ConfineGrid(path, &real), c.grid);
    if (c.grid) {
      EXPECT_EQ(real, real_root + c.real);
    }
    EXPECT_EQ(CGIO::GridExists(path) != 0, c.grid);
  }
  // Only the grid paths allowed reached the library, by their real paths, and the folder inside
  // "parent", asked whether it is a grid (it is, to the stand-in library) each time "parent" was.
  EXPECT_EQ(fake.Calls("GridExists"), 4 + 2);
  EXPECT_TRUE(fs::exists(outside + "/x/data.tif"));
}

// A grid folder found holding files alone is not read again while its times hold; every change
// of what it holds is still seen by the next look, also right after a look that was remembered.
TEST_F(Confinement, AGridFolderIsJudgedAfreshOnceItsEntriesChange) {
  const std::string g = root + "/g";
  fs::create_directories(g);
  std::ofstream(g + "/grid.tif") << "g";
  // Older than the file clock's tick, so that the look is remembered.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::string real;
  struct Step {
    const char* what;
    void (*change)(const std::string& g, const std::string& outside);
    bool grid;
  };
  const Step steps[] = {
      {"files alone", [](const std::string&, const std::string&) {}, true},
      {"remembered", [](const std::string&, const std::string&) {}, true},
      {"a grid in a sub-folder",
       [](const std::string& f, const std::string&) { fs::create_directories(f + "/sub"); },
       false},
      {"the sub-folder gone", [](const std::string& f, const std::string&) { fs::remove(f + "/sub"); },
       true},
      {"a file became a link out",
       [](const std::string& f, const std::string& out) {
         fs::remove(f + "/grid.tif");
         fs::create_symlink(out + "/x/data.tif", f + "/grid.tif");
       },
       false},
      {"a file again",
       [](const std::string& f, const std::string&) {
         fs::remove(f + "/grid.tif");
         std::ofstream(f + "/grid.tif") << "g";
       },
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(g, outside);
    EXPECT_EQ(CGIO::ConfineGrid(g, &real), step.grid);
    // Twice: the second look may come from what the first remembered.
    EXPECT_EQ(CGIO::ConfineGrid(g, &real), step.grid);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(CGIO::ConfineGrid(g, &real), step.grid);
  }
}

TEST_F(Confinement, ARootThatIsALinkConfinesToWhereItLeads) {
  fs::create_symlink(root, dir.Sub("root-link"));
  CGIO::SetConfinementRoot(dir.Sub("root-link"));
  std::string real;
  EXPECT_TRUE(CGIO::ConfineGrid(dir.Sub("root-link") + "/a", &real));
  EXPECT_EQ(real, fs::canonical(root).string() + "/a");
  EXPECT_FALSE(CGIO::ConfineGrid(dir.Sub("root-link") + "/../outside/x", &real));
  EXPECT_FALSE(CGIO::ConfineGrid(dir.Sub("root-link"), &real));
}

}  // namespace
}  // namespace vantrel
