// A root on an object store ("/vsis3/BUCKET/PREFIX"): lexical confinement of every path the
// facade touches, the listing of a folder by its keys, and a store that cannot be opened. The
// store is a local folder (VTR_STORE_FOLDER), the library the counting stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "objstore/dir_store.h"
#include "storage/gio.h"
#include "storage/grid_root.h"
#include "tests/storage/fake_library.h"
#include "tests/support/server_process.h"

namespace vantrel {
namespace {

using namespace std::string_literals;
using testing_support::FakeGridio;
using testing_support::TempDir;

const std::string kRoot = "/vsis3/bkt/pre";

class StoreRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VTR_STORE_FOLDER", dir.path().c_str(), 1);
    CGIO::SetConfinementRoot(kRoot + "/");
    CGIO::RootFolder() = kRoot;
    fake.ResetCalls();
  }
  void TearDown() override {
    CGIO::RootFolder().clear();
    CGIO::SetConfinementRoot("");
    unsetenv("VTR_STORE_FOLDER");
  }
  // Puts an object under `key` in the bucket, as another server or the library would.
  void PutObject(const std::string& key) {
    ASSERT_TRUE(bucket.Put(key, "x", 1, objstore::PutCondition::kAlways, "").ok()) << key;
  }

  TempDir dir;
  objstore::DirStore bucket{dir.Sub("bkt")};
  FakeGridio fake{FAKE_READY_PATH};
};

// Each name a client may send (resolved against the root as the grid path step does): allowed
// as a folder (a list root) and as a grid, and the path the library is then given.
struct TraversalCase {
  const char* label;
  std::string name;
  bool folder;
  bool grid;
  std::string normal;  // the path handed on, when allowed
};

const TraversalCase kTraversal[] = {
    {"plain", "g", true, true, kRoot + "/g"},
    {"nested", "a/b/g", true, true, kRoot + "/a/b/g"},
    {"backslashes as folders", "a\\b\\g", true, true, kRoot + "/a/b/g"},
    {"dot and dot-dot inside", "a/./b/../g", true, true, kRoot + "/a/g"},
    {"backslash dot-dot inside", "a\\..\\g", true, true, kRoot + "/g"},
    {"repeated and trailing slashes", "a//g/", true, true, kRoot + "/a/g"},
    {"absolute inside", kRoot + "/g", true, true, kRoot + "/g"},
    {"absolute out and back in", kRoot + "/../../bkt/pre/g", true, true, kRoot + "/g"},
    {"above the top and back in", "/../../vsis3/bkt/pre/g", true, true, kRoot + "/g"},
    {"the server's folder deeper down is a client's", "a/.corvane", true, true,
     kRoot + "/a/.corvane"},
    {"the root", "", true, false, kRoot},
    {"the root by dot", ".", true, false, kRoot},
    {"the root by a detour", "a/..", true, false, kRoot},
    {"parent of the root", "../g", false, false, ""},
    {"down then twice up", "a/../../g", false, false, ""},
    {"backslash parent", "..\\pre2\\g", false, false, ""},
    {"backslash down then up", "a\\..\\..\\g", false, false, ""},
    {"sibling with the root as prefix", "/vsis3/bkt/pre-evil/g", false, false, ""},
    {"another bucket", "/vsis3/other/pre/g", false, false, ""},
    {"the bucket above the prefix", "/vsis3/bkt/g", false, false, ""},
    {"a local path", "/etc/passwd", false, false, ""},
    {"NUL inside", "a\0b"s, false, false, ""},
    {"NUL before a way out", "\0../../x"s, false, false, ""},
    {"the server's own folder", ".corvane", false, false, ""},
    {"inside the server's own folder", ".corvane/objects/1", false, false, ""},
    {"the server's own folder by a detour", "a/../.corvane/farm/t.window", false, false, ""},
    {"the server's own folder by backslash", ".corvane\\objects", false, false, ""},
};

TEST_F(StoreRoot, PathsAreConfinedByTextAlone) {
  for (const TraversalCase& c : kTraversal) {
    SCOPED_TRACE(c.label);
    const std::string path = CGIO::GridPath(c.name);
    std::string real;
    EXPECT_EQ(CGIO::ConfineFolder(path, &real), c.folder) << path;
    if (c.folder) {
      EXPECT_EQ(real, c.normal);
    }
    real.clear();
    EXPECT_EQ(CGIO::ConfineGrid(path, &real), c.grid) << path;
    if (c.grid) {
      EXPECT_EQ(real, c.normal);
    }
  }
  // A relative path is relative to the working folder, no part of any store.
  std::string real;
  EXPECT_FALSE(StoreConfine(kRoot, "pre/g", &real));
  EXPECT_FALSE(StoreConfine(kRoot, "", &real));
}

TEST_F(StoreRoot, RefusedPathsNeverReachTheLibrary) {
  double box[4] = {0, 0, 1, 1};
  double cell_size = 0;
  int type = 0;
  long long identity[5] = {};
  for (const TraversalCase& c : kTraversal) {
    if (c.grid) continue;
    SCOPED_TRACE(c.label);
    const std::string path = CGIO::GridPath(c.name);
    EXPECT_EQ(CGIO::GridExists(path), 0);
    EXPECT_LT(CGIO::CellLayerCreate(path, CGridAccess::kReadWrite, CLayerIo::kCells, 1, 1, box),
              0);
    EXPECT_LT(CGIO::OpenExistingGrid(path, CGridAccess::kRead, CLayerIo::kCells, &type,
                                     &cell_size),
              0);
    EXPECT_LT(CGIO::CellLyrDelete(path), 0);
    EXPECT_LT(CGIO::GridCopy(kRoot + "/g", path), 0);
    EXPECT_LT(CGIO::GridCopy(path, kRoot + "/g"), 0);
    if (!c.folder) {
      EXPECT_LT(CGIO::GridIdentity(path, identity), 0);
      EXPECT_LT(CGIO::GridHold(path), 0);
      EXPECT_LT(CGIO::CellLayerReplace(path, CGridAccess::kReadWrite, CLayerIo::kCells, 1, 1,
                                       box),
                0);
    }
  }
  for (const char* entry : {"GridExists", "CellLayerCreate", "CellLayerOpen", "CellLyrDelete",
                            "GridCopy", "GridIdentity", "GridHold", "CellLayerReplace"}) {
    EXPECT_EQ(fake.Calls(entry), 0) << entry;
  }
  // Nothing was written into the store either.
  std::vector<objstore::ObjectInfo> objects;
  std::vector<std::string> prefixes;
  ASSERT_TRUE(bucket.List("", "", &objects, &prefixes).ok());
  EXPECT_TRUE(objects.empty());
}

TEST_F(StoreRoot, AllowedPathsReachTheLibraryAsNormalised) {
  EXPECT_EQ(CGIO::GridExists(CGIO::GridPath("a\\.\\g")), 1);
  EXPECT_EQ(fake.Calls("GridExists"), 1);
  // No folder stands in the way of a new grid on a store, and making room removes nothing.
  PutObject("pre/g/grid.ptr");
  EXPECT_FALSE(CGIO::GridFolderExists(kRoot + "/g"));
  EXPECT_TRUE(CGIO::RemoveGridFolder(kRoot + "/g"));
  std::string body;
  EXPECT_TRUE(bucket.Get("pre/g/grid.ptr", &body).ok());
  EXPECT_TRUE(CGIO::Root().IsStore());
  // The library learns the root, and GDAL opens objects without listing their folders (a
  // listing kept by the process would hide objects other servers write later).
  EXPECT_STREQ(std::getenv("VTR_STORE_ROOT"), kRoot.c_str());
  EXPECT_STREQ(std::getenv("GDAL_DISABLE_READDIR_ON_OPEN"), "EMPTY_DIR");
  EXPECT_EQ(CGIO::Root().StoreKey("a/g"), "pre/a/g");
  EXPECT_EQ(CGIO::Root().StoreKey(""), "pre");
}

// Every wrapper that takes a path hands the library the normalised text: one key for every
// spelling of a grid.
TEST_F(StoreRoot, EveryWrapperHandsTheLibraryTheNormalisedPath) {
  const std::string spelled = kRoot + "/a/./b\\..\\g/";
  const std::string normal = kRoot + "/a/g";
  const struct {
    const char* entry;
    int (*call)(const std::string& path);
  } cases[] = {
      {"GridExists", [](const std::string& p) { return CGIO::GridExists(p); }},
      {"CellLayerReplace",
       [](const std::string& p) {
         const double b[4] = {0, 0, 1, 1};
         return CGIO::CellLayerReplace(p, CGridAccess::kReadWrite, CLayerIo::kCells, 1, 1, b);
       }},
      {"CellLayerReplaceUnnamed",
       [](const std::string& p) {
         const double b[4] = {0, 0, 1, 1};
         return CGIO::CellLayerReplaceUnnamed(p, CGridAccess::kReadWrite, CLayerIo::kCells, 1, 1,
                                              b);
       }},
      {"GridStamp",
       [](const std::string& p) {
         long long s[4] = {};
         return CGIO::GridStamp(p, s);
       }},
      {"GridIdentity",
       [](const std::string& p) {
         long long s[5] = {};
         return CGIO::GridIdentity(p, s);
       }},
      {"GridHold", [](const std::string& p) { return CGIO::GridHold(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    fake.ResetCalls();
    c.call(spelled);
    EXPECT_EQ(fake.Calls(c.entry), 1);
    EXPECT_EQ(fake.LastPath(), normal);
  }
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// A folder's grids are the folders right below its key (the stand-in library takes each for a
// grid); the server's own folder is never one, and a folder with no key below it is no folder.
TEST_F(StoreRoot, AFolderIsListedByItsKeys) {
  for (const char* key : {"pre/a/grid.ptr", "pre/b/c/grid.ptr", "pre/b/d/grid.ptr", "pre/file",
                          "pre/.corvane/objects/1.tif", "pre/.corvane/farm/t.window",
                          "prelude/e/grid.ptr", "pre-evil/f/grid.ptr"}) {
    PutObject(key);
  }
  struct Case {
    const char* folder;
    CListResult result;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"", CListResult::kListed, {"a", "b"}},
      {"b", CListResult::kListed, {"c", "d"}},
      {"b/c", CListResult::kListed, {}},
      {"missing", CListResult::kNoFolder, {}},
      {"a/grid.ptr", CListResult::kNoFolder, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    std::string real;
    ASSERT_TRUE(CGIO::ConfineFolder(CGIO::GridPath(c.folder), &real));
    std::vector<std::string> names;
    EXPECT_EQ(CGIO::Root().ListGrids(real, &names), c.result);
    EXPECT_EQ(Sorted(names), c.names);
  }
  // One existence question per folder found: a, b, c, d.
  EXPECT_EQ(fake.Calls("GridExists"), 4);
  // A folder with a grid right below it would become a folder of grids.
  EXPECT_TRUE(CGIO::HoldsGrids(kRoot + "/b"));
  EXPECT_FALSE(CGIO::HoldsGrids(kRoot + "/a"));
  EXPECT_FALSE(CGIO::HoldsGrids(kRoot + "/missing"));
}

TEST_F(StoreRoot, TheWholeBucketAsRootHasNoPrefix) {
  CGIO::SetConfinementRoot("/vsis3/bkt");
  PutObject("a/grid.ptr");
  PutObject(".corvane/farm/t.window");
  std::string real;
  ASSERT_TRUE(CGIO::ConfineFolder("/vsis3/bkt", &real));
  std::vector<std::string> names;
  EXPECT_EQ(CGIO::Root().ListGrids(real, &names), CListResult::kListed);
  EXPECT_EQ(names, std::vector<std::string>{"a"});
  EXPECT_EQ(CGIO::Root().StoreKey("a"), "a");
  EXPECT_FALSE(CGIO::ConfineGrid("/vsis3/bkt/.corvane/x", &real));
  EXPECT_FALSE(CGIO::ConfineGrid("/vsis3/bkt2/a", &real));
}

// A store that cannot be opened (no store configured) and a malformed store root leave every
// path refused, and a listing finds no folder.
TEST_F(StoreRoot, AStoreThatCannotBeOpenedRefusesEveryPath) {
  struct Case {
    const char* label;
    const char* root;
    bool folder_set;
  };
  const Case cases[] = {
      {"no store configured", "/vsis3/bkt/pre", false},
      {"no bucket", "/vsis3/", true},
      {"a dot-dot prefix", "/vsis3/bkt/../pre", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.folder_set) unsetenv("VTR_STORE_FOLDER");
    CGIO::SetConfinementRoot(c.root);
    std::string real;
    EXPECT_FALSE(CGIO::ConfineFolder(kRoot, &real));
    EXPECT_FALSE(CGIO::ConfineGrid(kRoot + "/g", &real));
    EXPECT_EQ(CGIO::GridExists(kRoot + "/g"), 0);
    EXPECT_EQ(CGIO::Root().Store(), nullptr);
    std::vector<std::string> names;
    EXPECT_EQ(CGIO::Root().ListGrids(kRoot, &names), CListResult::kFailed);
    setenv("VTR_STORE_FOLDER", dir.path().c_str(), 1);
  }
  EXPECT_EQ(fake.Calls("GridExists"), 0);
}

}  // namespace
}  // namespace vantrel
