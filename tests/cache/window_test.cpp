// The access-window setups and opened layers, through the real raster library.
#include <boost/filesystem.hpp>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "cache/farm_window.h"
#include "memgrid/mem_grid_solid.h"
#include "objstore/dir_store.h"
#include "shell/farm_name.h"
#include "tests/cache/cache_fixture.h"
#include "tests/support/server_process.h"

namespace vantrel {
namespace {

namespace fs = boost::filesystem;
using testing_support::CacheTest;
using testing_support::TempDir;

class WindowTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
#ifndef CORVANE_GRIDIO_PATH
    GTEST_SKIP() << "the raster library (target gridio) is not part of this build";
#else
    // The path is fixed when the tests are compiled, but the library at that path may not exist
    // yet when they run.
    if (!fs::exists(CORVANE_GRIDIO_PATH)) {
      GTEST_SKIP() << "the raster library is not built yet: " << CORVANE_GRIDIO_PATH;
    }
    // The variable has to be in place before the holder is made, because making the holder binds
    // the library.
    setenv("VTR_GRIDIO_LIB", CORVANE_GRIDIO_PATH, 1);
    holder = std::make_unique<CGIO_Holder>();
    ASSERT_TRUE(holder->IsReady()) << "the raster library did not bind";
#endif
    root = dir.path();
    // The small windows used here round up to 1 MiB a layer, so 7 MiB gives a capacity of 7, just
    // enough for solid mode.
    ram_mb = 7;  // solid, limit 3
  }
  // GoogleTest also runs this after a skipped SetUp, when the holder is still null; resetting it
  // is then harmless. The confinement root and the environment variable outlive a test, so they
  // are put back for the next one.
  void TearDown() override {
    CacheTest::TearDown();
    CGIO::SetConfinementRoot("");
    holder.reset();
    unsetenv("VTR_GRIDIO_LIB");
  }

  // A stored integer grid of rows x cols cells of `cell_size` from (x, y); every cell missing.
  void MakeGrid(const std::string& path, int rows, int cols, double cell_size, double x = 0,
                double y = 0) {
    const double box[4] = {x, y, x + cols * cell_size, y + rows * cell_size};
    const int handle =
        CGIO::CellLayerCreate(path, CGridAccess::kReadWrite, CLayerIo::kCells, 1, cell_size, box);
    ASSERT_GE(handle, 0) << path;
    CGIO::CellLyrClose(handle);
    ASSERT_NE(CGIO::GridExists(path), 0) << path;
  }

  // Sets a 3 x 4 window of 10-unit cells from (200, 100).
  ErrorCode SetSmallWindow(bool force) {
    // The setup takes the lower y before the lower x, the reverse of the order in m_Box.
    return CLayerCache::SetAccessWindow(root, 3, 4, 100, 200, 10, force);
  }

  std::unique_ptr<CGIO_Holder> holder;
  TempDir dir;
  std::string root;
};

TEST_F(WindowTest, ExplicitSetupSetsWindowRootAndStrategy) {
  ASSERT_EQ(SetSmallWindow(false), ErrNone);
  const CGridWindow& w = CGIO::AccessWindow();
  EXPECT_EQ(w.m_Rows, 3);
  EXPECT_EQ(w.m_Cols, 4);
  EXPECT_EQ(w.m_CellSize, 10);
  EXPECT_EQ(w.m_Box[0], 200);
  EXPECT_EQ(w.m_Box[1], 100);
  // Right edge from the columns, 200 + 4 x 10; the top edge below comes from the rows, 100 + 3 x
  // 10.
  EXPECT_EQ(w.m_Box[2], 240);
  EXPECT_EQ(w.m_Box[3], 130);
  EXPECT_EQ(CGIO::RootFolder(), root);
  EXPECT_EQ(CLayerCache::StrategyMode(), 1);
  EXPECT_EQ(CLayerCache::Entries().size(), 3u);  // the fillers
}

TEST_F(WindowTest, SetupFromGridTakesItsGeometry) {
  MakeGrid(root + "/dem", 5, 10, 2.5, 1000, 2000);
  ASSERT_EQ(CLayerCache::SetAccessWindowFromGrid(root, "dem", false), ErrNone);
  const CGridWindow& w = CGIO::AccessWindow();
  EXPECT_EQ(w.m_Rows, 5);
  EXPECT_EQ(w.m_Cols, 10);
  EXPECT_EQ(w.m_CellSize, 2.5);
  EXPECT_EQ(w.m_Box[0], 1000);
  EXPECT_EQ(w.m_Box[3], 2012.5);
}

// A second setup without force, while a window is set, changes nothing.
TEST_F(WindowTest, UnforcedSecondSetupChangesNothing) {
  MakeGrid(root + "/other", 7, 7, 1);
  ASSERT_EQ(SetSmallWindow(false), ErrNone);
  int32_t err = 0;
  ASSERT_NE(CLayerCache::GetLayer("kept", &err, CLayerCells::kReplaced, CLayerCaching::kCached),
            nullptr);
  const auto before = Names();

  struct Refused {
    const char* label;
    ErrorCode (*setup)(const std::string& root);
    ErrorCode expected;
  };
  const Refused kRefused[] = {
      {"explicit", [](const std::string&) {
         return CLayerCache::SetAccessWindow("/elsewhere", 9, 9, 0, 0, 1, false);
       }, ErrNone},
      {"from grid", [](const std::string& r) {
         return CLayerCache::SetAccessWindowFromGrid(r + "/..", "other", false);
       }, ErrGridAccessWindowExists},
  };
  for (const Refused& c : kRefused) {
    EXPECT_EQ(c.setup(root), c.expected) << c.label;
    EXPECT_EQ(CGIO::AccessWindow().m_Rows, 3) << c.label;
    EXPECT_EQ(CGIO::AccessWindow().m_Cols, 4) << c.label;
    EXPECT_EQ(CGIO::RootFolder(), root) << c.label;
    EXPECT_EQ(Names(), before) << c.label;
  }
  // With force the window is replaced.
  EXPECT_EQ(CLayerCache::SetAccessWindowFromGrid(root, "other", true), ErrNone);
  EXPECT_EQ(CGIO::AccessWindow().m_Rows, 7);
  EXPECT_EQ(CLayerCache::Entries().count("kept"), 0u);
}

TEST_F(WindowTest, MissingGridKeepsTheOldWindowButEmptiesTheCache) {
  ASSERT_EQ(SetSmallWindow(false), ErrNone);
  log.entries.clear();
  TempDir other;
  // The forced setup has already switched the root and emptied the cache when the lookup fails;
  // only the window survives.
  EXPECT_EQ(CLayerCache::SetAccessWindowFromGrid(other.path(), "sub/none", true),
            ErrGridNoAccessWindow);
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].text,
            "Access window setup error: cannot find grid " + other.path() + "/sub/none");
  EXPECT_TRUE(log.entries[0].time_stamp && log.entries[0].new_line);
  EXPECT_TRUE(CGIO::AccessWindow().IsSet());
  EXPECT_EQ(CGIO::AccessWindow().m_Rows, 3);
  // Not even fillers are left, so layers have to be built up again under the old window.
  EXPECT_TRUE(CLayerCache::Entries().empty());
  EXPECT_EQ(CGIO::RootFolder(), other.path());
}

TEST_F(WindowTest, CellSizeNotPositiveLeavesNoWindow) {
  for (double cell_size : {0.0, -5.0}) {
    ASSERT_EQ(SetSmallWindow(true), ErrNone);
    EXPECT_EQ(CLayerCache::SetAccessWindow(root, 3, 4, 0, 0, cell_size, true),
              ErrGridNoAccessWindow)
        << cell_size;
    EXPECT_FALSE(CGIO::AccessWindow().IsSet()) << cell_size;
    int32_t err = 0;
    EXPECT_EQ(CLayerCache::GetLayer("g", &err, CLayerCells::kReplaced, CLayerCaching::kCached),
              nullptr);
    EXPECT_EQ(err, ErrGridNoAccessWindow);
  }
}

TEST_F(WindowTest, GridOutsideTheRootGivesNoWindow) {
  TempDir outside;
  MakeGrid(outside.path() + "/g", 3, 3, 1);
  CGIO::SetConfinementRoot(root);
  // The grid is named by its full path and by a name that climbs out with "..". Each is tried with
  // a root folder above the confinement root and with that root itself. MakeGrid has checked that
  // the grid exists.
  for (const std::string& name : {outside.path() + "/g", std::string("../") +
                                      fs::path(outside.path()).filename().string() + "/g"}) {
    EXPECT_EQ(CLayerCache::SetAccessWindowFromGrid(dir.path() + "/..", name, true),
              ErrGridNoAccessWindow)
        << name;
    EXPECT_EQ(CLayerCache::SetAccessWindowFromGrid(root, name, true), ErrGridNoAccessWindow)
        << name;
    EXPECT_FALSE(CGIO::AccessWindow().IsSet());
  }
}

// A hit hands out the cached layer while its stored grid is unchanged; once the grid is gone
// from disk the layer leaves the cache and the request is told so.
TEST_F(WindowTest, CachedLayerServesWhileItsGridIsUnchangedAndLeavesWhenItGoes) {
  MakeGrid(root + "/g", 3, 4, 10, 200, 100);
  ASSERT_EQ(SetSmallWindow(false), ErrNone);
  int32_t err = 0;
  auto first = CLayerCache::GetLayer("g", &err, CLayerCells::kStored, CLayerCaching::kCached);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(err, ErrNone);
  EXPECT_EQ(first->m_GrdCountY, 3);
  auto again = CLayerCache::GetLayer("g", &err, CLayerCells::kStored, CLayerCaching::kCached);
  EXPECT_EQ(again, first);
  EXPECT_EQ(err, ErrNone);
  EXPECT_EQ(first->Hits(), 2u);
  fs::remove_all(root + "/g");
  EXPECT_EQ(CLayerCache::GetLayer("g", &err, CLayerCells::kStored, CLayerCaching::kCached),
            nullptr);
  EXPECT_EQ(err, ErrGridCannotFind);
  EXPECT_EQ(CLayerCache::Entries().count("g"), 0u);
}

TEST_F(WindowTest, FailedOpenIsNotCachedButTheEvictionStands) {
  ASSERT_EQ(SetSmallWindow(false), ErrNone);
  ASSERT_EQ(CLayerCache::Entries().size(), 3u);
  int32_t err = 0;
  EXPECT_EQ(CLayerCache::GetLayer("missing", &err, CLayerCells::kStored, CLayerCaching::kCached),
            nullptr);
  EXPECT_NE(err, ErrNone);
  EXPECT_EQ(Names(), (std::vector<std::string>{Filler(1), Filler(2)}));
}

// --- The window the servers of a farm share ----------------------------------------------------

// What another server of the farm leaves under the root: its window, whole, moved into place.
void PublishAsAnotherServer(const std::string& root, const std::string& text) {
  const std::string path = FarmWindowFile(root, "t");
  std::ofstream(path + ".other") << text;
  fs::rename(path + ".other", path);
}

const char* const kOtherWindow = "corvane-farm-window 1\n5 6\n0 0 30 25\n5\n";

class FarmWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    setenv("VTR_FARM_NAME", "t", 1);
  }
  void TearDown() override {
    unsetenv("VTR_FARM_NAME");
    WindowTest::TearDown();
  }
  void ExpectSmallWindow(const std::string& label) {
    EXPECT_EQ(CGIO::AccessWindow().m_Rows, 3) << label;
    EXPECT_EQ(CGIO::AccessWindow().m_Cols, 4) << label;
    EXPECT_EQ(CGIO::AccessWindow().m_Box[0], 200) << label;
  }
};

TEST_F(WindowTest, OutsideAFarmNoWindowFileIsWritten) {
  unsetenv("VTR_FARM_NAME");
  ASSERT_EQ(SetSmallWindow(false), ErrNone);
  for (const auto& entry : fs::directory_iterator(root)) {
    EXPECT_EQ(entry.path().filename().string().find('\\'), std::string::npos) << entry.path();
  }
}

// A window set in a farm is published; one another server published later is taken over at
// the next look, and the layers cached in the old window are dropped.
TEST_F(FarmWindowTest, AWindowIsPublishedAndAnotherServersIsTakenOver) {
  ASSERT_EQ(SetSmallWindow(false), ErrNone);
  const std::string file = FarmWindowFile(root, "t");
  ASSERT_TRUE(fs::exists(file));
  CLayerCache::FollowFarmWindow(root);  // its own window: nothing changes
  ExpectSmallWindow("own window");
  int32_t err = 0;
  ASSERT_NE(CLayerCache::GetLayer("kept", &err, CLayerCells::kReplaced, CLayerCaching::kCached),
            nullptr);

  PublishAsAnotherServer(root, kOtherWindow);
  CLayerCache::FollowFarmWindow(root);
  const CGridWindow& w = CGIO::AccessWindow();
  EXPECT_EQ(w.m_Rows, 5);
  EXPECT_EQ(w.m_Cols, 6);
  EXPECT_EQ(w.m_CellSize, 5);
  EXPECT_EQ(CLayerCache::Entries().count("kept"), 0u);
  EXPECT_EQ(log.Starting("Access window taken over from the farm").size(), 1u);
}

// Mode 1: a window another server published first is the one in force; a later setup on this
// server reports it and leaves the file as it was.
TEST_F(FarmWindowTest, TheFirstPublishedWindowWins) {
  MakeGrid(root + "/dem", 5, 10, 2.5, 1000, 2000);
  PublishAsAnotherServer(root, kOtherWindow);
  const std::string file = FarmWindowFile(root, "t");
  EXPECT_EQ(SetSmallWindow(false), ErrNone);
  EXPECT_EQ(CGIO::AccessWindow().m_Rows, 5);
  EXPECT_EQ(CLayerCache::SetAccessWindowFromGrid(root, "dem", false), ErrGridAccessWindowExists);
  EXPECT_EQ(CGIO::AccessWindow().m_Cols, 6);
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, kOtherWindow);
  // Mode 2 replaces it.
  EXPECT_EQ(CLayerCache::SetAccessWindowFromGrid(root, "dem", true), ErrNone);
  EXPECT_EQ(CGIO::AccessWindow().m_Rows, 5);
  EXPECT_EQ(CGIO::AccessWindow().m_Cols, 10);
  CLayerCache::FollowFarmWindow(root);
  EXPECT_EQ(CGIO::AccessWindow().m_Cols, 10);
}

// Whatever else lies at the window's name is no window: the one in force stays, and nothing
// blocks or is followed.
TEST_F(FarmWindowTest, SomethingElseAtTheWindowsNameIsNoWindow) {
  const std::string file = FarmWindowFile(root, "t");
  const std::string elsewhere = root + "/elsewhere.txt";
  std::ofstream(elsewhere) << kOtherWindow;
  struct Planted {
    const char* label;
    std::function<void()> plant;
  };
  const Planted kPlanted[] = {
      {"a link to a window", [&] { fs::create_symlink(elsewhere, file); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); }},
      {"a folder", [&] { fs::create_directory(file); }},
      {"another text", [&] { std::ofstream(file) << "corvane-farm-window 1\n5 six\n"; }},
      {"a window of no cells",
       [&] { std::ofstream(file) << "corvane-farm-window 1\n0 6\n0 0 0 25\n5\n"; }},
  };
  ASSERT_EQ(SetSmallWindow(false), ErrNone);
  for (const Planted& c : kPlanted) {
    fs::remove_all(file);
    c.plant();
    CLayerCache::FollowFarmWindow(root);
    ExpectSmallWindow(c.label);
  }
}

// A window that cannot be published is not set: the farm's servers would answer in others.
TEST_F(FarmWindowTest, AWindowThatCannotBePublishedIsNotSet) {
  const std::string missing = root + "/missing";
  EXPECT_EQ(CLayerCache::SetAccessWindow(missing, 3, 4, 100, 200, 10, false),
            ErrGridNoAccessWindow);
  EXPECT_FALSE(CGIO::AccessWindow().IsSet());
  EXPECT_FALSE(log.Starting("Access window setup error: cannot write the farm's window").empty());
}

// --- The farm's window on a store root -----------------------------------------------------------

// A farm on a store root (a local folder standing in for the store): its window is the object
// PREFIX/.corvane/farm/NAME.window, shared by every host that serves the prefix.
class StoreFarmWindowTest : public FarmWindowTest {
 protected:
  void SetUp() override {
    FarmWindowTest::SetUp();
    if (IsSkipped()) return;
    setenv("VTR_STORE_FOLDER", store.path().c_str(), 1);
    CGIO::SetConfinementRoot(kStoreRoot);
    root = kStoreRoot;
  }
  void TearDown() override {
    unsetenv("VTR_STORE_FOLDER");
    FarmWindowTest::TearDown();
  }
  // The window object's text, empty when there is none.
  std::string Object() {
    std::string text;
    return bucket.Get(kKey, &text).ok() ? text : std::string();
  }
  void PutAsAnotherServer(const std::string& text) {
    ASSERT_TRUE(bucket.Put(kKey, text.data(), text.size(), objstore::PutCondition::kAlways, "")
                    .ok());
  }

  static constexpr const char* kStoreRoot = "/vsis3/bkt/pre";
  static constexpr const char* kKey = "pre/.corvane/farm/t.window";
  TempDir store;
  objstore::DirStore bucket{store.Sub("bkt")};
};

TEST_F(StoreFarmWindowTest, AWindowIsPublishedOnTheStoreAndAnotherServersIsTakenOver) {
  EXPECT_EQ(FarmWindowKey(), kKey);
  ASSERT_EQ(SetSmallWindow(false), ErrNone);
  CGridWindow stored;
  ASSERT_TRUE(CFarmWindow::Parse(Object(), &stored)) << Object();
  EXPECT_TRUE(CFarmWindow::SameGeometry(stored, CGIO::AccessWindow()));
  // Nothing is written on the local disk under the root's name.
  EXPECT_FALSE(fs::exists(FarmWindowFile(root, "t")));
  CLayerCache::FollowFarmWindow(root);  // its own window: nothing changes
  ExpectSmallWindow("own window");
  int32_t err = 0;
  ASSERT_NE(CLayerCache::GetLayer("kept", &err, CLayerCells::kReplaced, CLayerCaching::kCached),
            nullptr);

  PutAsAnotherServer(kOtherWindow);
  CLayerCache::FollowFarmWindow(root);
  EXPECT_EQ(CGIO::AccessWindow().m_Rows, 5);
  EXPECT_EQ(CGIO::AccessWindow().m_Cols, 6);
  EXPECT_EQ(CLayerCache::Entries().count("kept"), 0u);
  CLayerCache::FollowFarmWindow(root);  // the same object again: nothing changes
  EXPECT_EQ(log.Starting("Access window taken over from the farm").size(), 1u);
}

// Mode 1: the window put first stays; mode 2 replaces it.
TEST_F(StoreFarmWindowTest, TheFirstWindowOnTheStoreWins) {
  PutAsAnotherServer(kOtherWindow);
  EXPECT_EQ(SetSmallWindow(false), ErrNone);
  EXPECT_EQ(CGIO::AccessWindow().m_Rows, 5);
  EXPECT_EQ(Object(), kOtherWindow);
  EXPECT_EQ(SetSmallWindow(true), ErrNone);
  ExpectSmallWindow("replaced");
  EXPECT_EQ(Object(), CFarmWindow::Format(CGIO::AccessWindow()));
}

// A replacement put by another server after this one last looked, or a removal, is replaced in
// turn (the condition fails once, the server looks again); a first-wins put then takes what is
// there.
TEST_F(StoreFarmWindowTest, AReplacementThatCameBetweenIsReplacedInTurn) {
  CGridWindow a, b, winner;
  ASSERT_TRUE(CFarmWindow::Parse("corvane-farm-window 1\n3 4\n0 0 40 30\n10\n", &a));
  ASSERT_TRUE(CFarmWindow::Parse(kOtherWindow, &b));
  EXPECT_EQ(CFarmWindow::Publish(root, a, FarmPublish::kReplace, &winner),
            FarmPublishResult::kPublished);
  PutAsAnotherServer(kOtherWindow);
  EXPECT_EQ(CFarmWindow::Publish(root, a, FarmPublish::kReplace, &winner),
            FarmPublishResult::kPublished);
  EXPECT_EQ(Object(), CFarmWindow::Format(a));
  // The object removed since this server looked: it is put anew.
  ASSERT_TRUE(bucket.Delete(kKey).ok());
  EXPECT_EQ(CFarmWindow::Publish(root, a, FarmPublish::kReplace, &winner),
            FarmPublishResult::kPublished);
  EXPECT_EQ(Object(), CFarmWindow::Format(a));
  EXPECT_EQ(CFarmWindow::Publish(root, b, FarmPublish::kFirstWins, &winner),
            FarmPublishResult::kTaken);
  EXPECT_TRUE(CFarmWindow::SameGeometry(winner, a));
}

TEST_F(StoreFarmWindowTest, AnObjectThatHoldsNoWindowChangesNothing) {
  ASSERT_EQ(SetSmallWindow(false), ErrNone);
  for (const std::string& text : {std::string("another text"),
                                 std::string("corvane-farm-window 1\n0 6\n0 0 0 25\n5\n"),
                                 std::string(CFarmWindow::kMostBytes, 'x')}) {
    PutAsAnotherServer(text);
    CLayerCache::FollowFarmWindow(root);
    ExpectSmallWindow(text.substr(0, 20));
  }
  EXPECT_EQ(log.Starting("Access window setup error: the farm's window object").size(), 3u);
}

// Without a store the window cannot be published, so it is not set.
TEST_F(StoreFarmWindowTest, AWindowThatCannotBePutIsNotSet) {
  unsetenv("VTR_STORE_FOLDER");
  CGIO::SetConfinementRoot(kStoreRoot);
  EXPECT_EQ(SetSmallWindow(false), ErrGridNoAccessWindow);
  EXPECT_FALSE(CGIO::AccessWindow().IsSet());
  EXPECT_FALSE(log.Starting("Access window setup error: the store").empty());
}

}  // namespace
}  // namespace vantrel
