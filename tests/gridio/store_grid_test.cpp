// Grids on an object store, through the library's entry points, on a local folder standing in
// for the store (VTR_STORE_FOLDER): versions and their one commit, reads, block and whole-grid
// writes and their races, copies, kills, identity, compaction and the collector.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "gridio/gridio.h"
#include "gridio/store_gc.h"
#include "gridio/store_grid.h"
#include "gridio/store_pointer.h"
#include "gridio/store_version.h"
#include "objstore/dir_store.h"
#include "tests/support/process_race.h"

namespace {

using gridio_test::TempRoot;
using vantrel::objstore::DirStore;

constexpr int kSide = 600;  // 3 x 3 tiles of 256, the last ones partly outside the grid
constexpr int kMissing = -2147483647;

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class StoreGridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VTR_STORE_FOLDER", m_Root.Sub("store").c_str(), 1);
    ::setenv("VTR_STORE_CACHE", m_Root.Sub("cache").c_str(), 1);
    ::unsetenv("VTR_STORE_ROOT");
    ::unsetenv("VTR_STORE_PACK_LIMIT");
    corvane_gridio::DropStores();
    m_Bucket = "b" + corvane_gridio::NewObjectId().substr(0, 8);
    m_Store = std::make_unique<DirStore>(m_Root.Sub("store") + "/" + m_Bucket);
    SetWholeWindow();
  }
  void TearDown() override {
    GridIOExit();
    ::unsetenv("VTR_STORE_PACK_LIMIT");
  }

  std::string Path(const std::string& name) const { return "/vsis3/" + m_Bucket + "/" + name; }

  static void SetWholeWindow() {
    gridio_test::SetWindow(0, 0, kSide, kSide, 1);
  }

  // A new integer grid with every cell `value` (or left missing when `value` is kMissing).
  void MakeGrid(const std::string& name, int value) {
    const double box[4] = {0, 0, kSide, kSide};
    const int h = CellLayerCreate(Path(name).c_str(), 2, 1, 1, 1.0, box);
    ASSERT_GE(h, 0);
    if (value != kMissing) Fill(h, 0, 0, kSide, kSide, value);
    ASSERT_EQ(CellLyrClose(h), 1);
  }

  static void Fill(int handle, int row, int col, int rows, int cols, int value) {
    const std::vector<int> cells(static_cast<std::size_t>(rows) * cols, value);
    ASSERT_EQ(PutWindowRectangle(handle, row, col, rows, cols, cells.data()), 1);
  }

  // Every cell of the grid as it reads now.
  std::vector<int> ReadAll(const std::string& name) {
    const int h = CellLayerOpen(Path(name).c_str(), 1, 1, nullptr, nullptr);
    EXPECT_GE(h, 0);
    if (h < 0) return {};
    std::vector<int> cells(static_cast<std::size_t>(kSide) * kSide);
    EXPECT_EQ(GetWindowRectangleInt(h, 0, 0, kSide, kSide, cells.data()), 1);
    EXPECT_EQ(CellLyrClose(h), 1);
    return cells;
  }

  static int At(const std::vector<int>& cells, int row, int col) {
    return cells[static_cast<std::size_t>(row) * kSide + col];
  }

  // The grid's head, as the library resolves it.
  corvane_gridio::StoreHead Head(const std::string& name) {
    corvane_gridio::StoreGrid grid;
    EXPECT_TRUE(corvane_gridio::ResolveStoreGrid(Path(name), &grid));
    return corvane_gridio::ReadHead(grid);
  }

  corvane_gridio::StorePointer Pointer(const std::string& name) {
    const corvane_gridio::StoreHead head = Head(name);
    EXPECT_NE(head.state, corvane_gridio::StoreHead::State::kError) << name;
    return head.pointer;
  }

  // The grid's versions in the store, oldest first.
  std::vector<std::string> VersionKeys(const std::string& name) {
    std::vector<vantrel::objstore::ObjectInfo> objects;
    std::vector<std::string> folded;
    EXPECT_TRUE(m_Store->List(name + "/.corvane/versions/", "", &objects, &folded).ok());
    std::vector<std::string> keys;
    for (const auto& o : objects) keys.push_back(o.key);
    std::sort(keys.begin(), keys.end());  // the newest first, by their names
    std::reverse(keys.begin(), keys.end());
    return keys;
  }

  std::vector<std::string> ObjectKeys() {
    std::vector<vantrel::objstore::ObjectInfo> objects;
    std::vector<std::string> folded;
    EXPECT_TRUE(m_Store->List(".corvane/objects/", "", &objects, &folded).ok());
    std::vector<std::string> keys;
    for (const auto& o : objects) keys.push_back(o.key);
    return keys;
  }

  TempRoot m_Root;
  std::string m_Bucket;
  std::unique_ptr<DirStore> m_Store;
};

TEST(StoreVersionKeys, NameTheirGridAndSequenceAndSortTheNewestFirst) {
  using corvane_gridio::ParseVersionKey;
  using corvane_gridio::VersionKey;
  std::string grid;
  std::uint64_t sequence = 0;
  for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{1000000}}) {
    ASSERT_TRUE(ParseVersionKey(VersionKey("a/b", n), &grid, &sequence)) << n;
    EXPECT_EQ(grid, "a/b");
    EXPECT_EQ(sequence, n);
    EXPECT_LT(VersionKey("a/b", n + 1), VersionKey("a/b", n));  // a listing's first is the head
  }
  EXPECT_EQ(VersionKey("g", 1).rfind("g/.corvane/versions/", 0), 0u);
  const std::string ninth = VersionKey("g", 9);
  const std::string digits = ninth.substr(ninth.rfind('/') + 1);
  const struct {
    const char* what;
    std::string key;
  } others[] = {
      {"another folder", "g/.corvane/objects/" + digits},
      {"a digit short", ninth.substr(0, ninth.size() - 1)},
      {"a letter", ninth.substr(0, ninth.size() - 1) + "x"},
      {"something after it", ninth + "/x"},
      {"no grid", ".corvane/versions/" + digits},
      {"sequence 0", corvane_gridio::VersionsPrefix("g") + "9999999999999999999"},
  };
  for (const auto& other : others) {
    EXPECT_FALSE(ParseVersionKey(other.key, &grid, &sequence)) << other.what;
  }
}

TEST_F(StoreGridTest, CreatedGridReadsBackWithItsGeometryAndFigures) {
  EXPECT_EQ(GridExists(Path("g").c_str()), 0);
  const double box[4] = {0, 0, kSide, kSide};
  const int h = CellLayerCreate(Path("g").c_str(), 2, 1, 1, 1.0, box);
  ASSERT_GE(h, 0);
  // The empty grid is there from the create on; a second create of the name fails.
  EXPECT_EQ(GridExists(Path("g").c_str()), 1);
  EXPECT_LT(CellLayerCreate(Path("g").c_str(), 2, 1, 1, 1.0, box), 0);
  for (int row = 0; row < kSide; ++row) {
    std::vector<int> cells(kSide);
    for (int col = 0; col < kSide; ++col) cells[col] = row * 1000 + col;
    ASSERT_EQ(PutWindowRow(h, row, cells.data()), 1);
  }
  ASSERT_EQ(CellLyrClose(h), 1);

  const std::vector<int> cells = ReadAll("g");
  ASSERT_EQ(cells.size(), static_cast<std::size_t>(kSide) * kSide);
  EXPECT_EQ(At(cells, 0, 0), 0);
  EXPECT_EQ(At(cells, 599, 599), 599599);
  EXPECT_EQ(At(cells, 300, 7), 300007);

  double cell_size = 0, out_box[4] = {}, stats[4] = {};
  int rows = 0, cols = 0, type = 0, classes = -1, record = -1;
  ASSERT_EQ(DescribeGridDbl(Path("g").c_str(), &cell_size, &rows, &cols, out_box, stats, &type,
                            &classes, &record),
            1);
  EXPECT_EQ(rows, kSide);
  EXPECT_EQ(cols, kSide);
  EXPECT_EQ(type, 1);
  EXPECT_DOUBLE_EQ(cell_size, 1.0);
  EXPECT_DOUBLE_EQ(out_box[2], kSide);
  EXPECT_DOUBLE_EQ(stats[0], 0);
  EXPECT_DOUBLE_EQ(stats[1], 599599);
  // The figures are kept as an object of the version, for every server to use.
  const corvane_gridio::StorePointer p = Pointer("g");
  std::string figures;
  EXPECT_TRUE(m_Store->Get(".corvane/objects/" + p.id + ".stats", &figures).ok());
  double again[4] = {};
  ASSERT_EQ(DescribeGridDbl(Path("g").c_str(), nullptr, nullptr, nullptr, nullptr, again,
                            nullptr, nullptr, nullptr),
            1);
  EXPECT_DOUBLE_EQ(again[1], 599599);
  double bounds[4] = {};
  ASSERT_EQ(BndCellRead(Path("g").c_str(), bounds), 1);
  EXPECT_DOUBLE_EQ(bounds[3], kSide);
}

TEST_F(StoreGridTest, BlockWritesLandAsAPackAndLeaveTheOtherCells) {
  MakeGrid("g", 5);
  const corvane_gridio::StorePointer before = Pointer("g");
  const int h = CellLayerOpen(Path("g").c_str(), 2, 1, nullptr, nullptr);
  ASSERT_GE(h, 0);
  Fill(h, 300, 300, 10, 20, 9);
  // The writer reads its own writes; other readers see the grid as it was until the close.
  int cell = 0;
  ASSERT_EQ(GetWindowCellInt(h, 305, 305, &cell), 1);
  EXPECT_EQ(cell, 9);
  EXPECT_EQ(At(ReadAll("g"), 305, 305), 5);
  ASSERT_EQ(CellLyrClose(h), 1);

  const corvane_gridio::StorePointer after = Pointer("g");
  EXPECT_EQ(after.parent, before.id);
  EXPECT_EQ(after.base, before.base);
  ASSERT_EQ(after.packs.size(), before.packs.size() + 1);
  EXPECT_EQ(after.packs.back().tiles.size(), 1u);  // one tile touched
  const std::vector<int> cells = ReadAll("g");
  EXPECT_EQ(At(cells, 300, 300), 9);
  EXPECT_EQ(At(cells, 309, 319), 9);
  EXPECT_EQ(At(cells, 310, 300), 5);
  EXPECT_EQ(At(cells, 299, 300), 5);
  EXPECT_EQ(At(cells, 0, 0), 5);
}

TEST_F(StoreGridTest, RacingBlockWritersBothLandEvenInOneTile) {
  MakeGrid("g", 1);
  const int a = CellLayerOpen(Path("g").c_str(), 2, 1, nullptr, nullptr);
  const int b = CellLayerOpen(Path("g").c_str(), 2, 1, nullptr, nullptr);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  Fill(a, 10, 10, 5, 5, 2);    // both in the first tile
  Fill(b, 20, 20, 5, 5, 3);
  Fill(b, 500, 500, 5, 5, 4);  // and one in another
  ASSERT_EQ(CellLyrClose(a), 1);
  ASSERT_EQ(CellLyrClose(b), 1);  // loses the first try, merges onto a's version
  const std::vector<int> cells = ReadAll("g");
  EXPECT_EQ(At(cells, 12, 12), 2);
  EXPECT_EQ(At(cells, 22, 22), 3);
  EXPECT_EQ(At(cells, 502, 502), 4);
  EXPECT_EQ(At(cells, 100, 100), 1);
}

// Two processes, each with a writer of the grid opened before either commits; the commits are
// decided by the store alone. `write(handle)` writes the process's cells; answers the exit
// codes (0: the close succeeded).
template <class Open, class Write>
std::vector<int> RaceInTwoProcesses(Open open, Write write) {
  return testing_support::RaceInProcesses(2, [&](int who, const std::function<bool()>& meet) {
    const int h = open();
    if (!meet() || h < 0) return 3;
    write(h, who);
    return CellLyrClose(h) == 1 ? 0 : 1;
  });
}

TEST_F(StoreGridTest, AcrossProcessesOneWholeWriterWinsAndBothBlockWritersLand) {
  MakeGrid("whole", 1);
  MakeGrid("blocks", 1);
  const std::string whole = Path("whole"), blocks = Path("blocks");
  const double box[4] = {0, 0, kSide, kSide};
  const std::vector<int> replaced = RaceInTwoProcesses(
      [&] { return CellLayerReplace(whole.c_str(), 2, 1, 1, 1.0, box); },
      [&](int h, int who) { Fill(h, 0, 0, kSide, kSide, 10 + who); });
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_EQ((replaced[0] == 0) + (replaced[1] == 0), 1) << replaced[0] << " " << replaced[1];
  const int winner = replaced[0] == 0 ? 10 : 11;
  const std::vector<int> cells = ReadAll("whole");
  EXPECT_EQ(std::count(cells.begin(), cells.end(), winner),
            static_cast<long>(cells.size()));

  const std::vector<int> merged = RaceInTwoProcesses(
      [&] { return CellLayerOpen(blocks.c_str(), 2, 1, nullptr, nullptr); },
      [&](int h, int who) { Fill(h, 40 + who * 10, 40, 5, 5, 20 + who); });
  EXPECT_EQ(merged, (std::vector<int>{0, 0}));
  const std::vector<int> landed = ReadAll("blocks");
  EXPECT_EQ(At(landed, 42, 42), 20);
  EXPECT_EQ(At(landed, 52, 42), 21);
  EXPECT_EQ(At(landed, 47, 42), 1);
}

TEST_F(StoreGridTest, VersionsGrowFromCachedOnesWithoutFetchingTheBaseAgain) {
  MakeGrid("g", 1);
  EXPECT_EQ(At(ReadAll("g"), 0, 0), 1);  // the version is in this cache now
  const std::string cache = m_Root.Sub("cache");
  // Another server (its own cache) commits a pack.
  ::setenv("VTR_STORE_CACHE", m_Root.Sub("other-cache").c_str(), 1);
  int h = CellLayerOpen(Path("g").c_str(), 2, 1, nullptr, nullptr);
  ASSERT_GE(h, 0);
  Fill(h, 0, 0, 2, 2, 2);
  ASSERT_EQ(CellLyrClose(h), 1);
  ::setenv("VTR_STORE_CACHE", cache.c_str(), 1);
  // From here on only packs may be fetched: the base is gone from the store.
  const corvane_gridio::StorePointer p = Pointer("g");
  ASSERT_EQ(p.packs.size(), 1u);
  ASSERT_TRUE(m_Store->Delete(p.base).ok());
  // A reader here reads the cached older version with the pack's one tile held: no version is
  // made for it.
  const auto versions = [&] {
    return std::distance(std::filesystem::directory_iterator(cache + "/v"),
                         std::filesystem::directory_iterator());
  };
  const auto cached = versions();
  std::vector<int> seen = ReadAll("g");
  EXPECT_EQ(At(seen, 1, 1), 2);
  EXPECT_EQ(At(seen, 300, 300), 1);
  EXPECT_EQ(versions(), cached);
  // The pack fetched for that read is kept in the cache: later opens need not fetch it again.
  ASSERT_TRUE(m_Store->Delete(p.packs[0].key).ok());
  // A writer here works over the cached older version with the newer pack's tiles held.
  h = CellLayerOpen(Path("g").c_str(), 2, 1, nullptr, nullptr);
  ASSERT_GE(h, 0);
  int cell = 0;
  ASSERT_EQ(GetWindowCellInt(h, 1, 1, &cell), 1);
  EXPECT_EQ(cell, 2);
  Fill(h, 4, 4, 2, 2, 3);  // the same tile as the other server's pack
  ASSERT_EQ(CellLyrClose(h), 1);
  const std::vector<int> cells = ReadAll("g");
  EXPECT_EQ(At(cells, 1, 1), 2);
  EXPECT_EQ(At(cells, 5, 5), 3);
  EXPECT_EQ(At(cells, 300, 300), 1);
}

TEST_F(StoreGridTest, PrivateFoldersOfAProcessThatStoppedAreRemovedAndLiveOnesKept) {
  MakeGrid("g", 1);
  const std::string cache = m_Root.Sub("sweep-cache");
  ::setenv("VTR_STORE_CACHE", cache.c_str(), 1);
  const std::string path = Path("g");
  const pid_t pid = ::fork();
  if (pid == 0) {  // a writer killed while open
    const int h = CellLayerOpen(path.c_str(), 2, 1, nullptr, nullptr);
    ::_exit(h >= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto folders = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(cache + "/w")) {
      names.push_back(e.path().string());
    }
    return names;
  };
  const std::vector<std::string> left = folders();
  ASSERT_EQ(left.size(), 1u);
  const int h = CellLayerOpen(path.c_str(), 2, 1, nullptr, nullptr);
  ASSERT_GE(h, 0);
  const std::vector<std::string> now = folders();
  ASSERT_EQ(now.size(), 1u);  // the stopped writer's went, this one's is there
  EXPECT_NE(now[0], left[0]);
  ASSERT_EQ(CellLyrClose(h), 1);
  EXPECT_TRUE(folders().empty());
}

TEST_F(StoreGridTest, APointerThatDoesNotFitItsObjectsIsNeverLaidOverThem) {
  using corvane_gridio::StorePointer;
  struct Case {
    const char* what;
    void (*tamper)(StorePointer*);
  } cases[] = {
      {"tile shape other than the base's", [](StorePointer* p) { p->tile_width = 512; }},
      {"more columns than the base", [](StorePointer* p) { p->cols += 256; }},
      {"a tile beyond its pack",
       [](StorePointer* p) { p->packs.back().tiles[0].second += p->TileBytes(); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "g" + std::to_string(n++);
    MakeGrid(name, 1);
    int h = CellLayerOpen(Path(name).c_str(), 2, 1, nullptr, nullptr);
    ASSERT_GE(h, 0);
    Fill(h, 0, 0, 1, 1, 2);
    ASSERT_EQ(CellLyrClose(h), 1);  // a version made of the base and one pack, not cached
    const corvane_gridio::StoreHead head = Head(name);
    StorePointer p = head.pointer;
    c.tamper(&p);
    const std::string body = corvane_gridio::EncodePointer(p);
    ASSERT_TRUE(m_Store->Put(corvane_gridio::VersionKey(name, head.sequence + 1), body.data(),
                             body.size(), vantrel::objstore::PutCondition::kIfAbsent, "").ok());
    EXPECT_LT(CellLayerOpen(Path(name).c_str(), 1, 1, nullptr, nullptr), 0) << c.what;
    EXPECT_LT(CellLayerOpen(Path(name).c_str(), 2, 1, nullptr, nullptr), 0) << c.what;
  }
  // Text that is no pointer at all is no grid.
  ASSERT_TRUE(m_Store->Put(corvane_gridio::VersionKey("bad", 1), "{\"id\":1}", 8,
                           vantrel::objstore::PutCondition::kAlways, "").ok());
  EXPECT_EQ(GridExists(Path("bad").c_str()), 0);
}

TEST_F(StoreGridTest, OfTwoRacingWholeGridWritersOneWinsWhole) {
  MakeGrid("g", 1);
  const double box[4] = {0, 0, kSide, kSide};
  const int named = CellLayerReplace(Path("g").c_str(), 2, 1, 1, 1.0, box);
  const int unnamed = CellLayerReplaceUnnamed(Path("g").c_str(), 2, 1, 1, 1.0, box);
  ASSERT_GE(named, 0);
  ASSERT_GE(unnamed, 0);
  Fill(named, 0, 0, kSide, kSide, 7);
  Fill(unnamed, 0, 0, kSide, kSide, 8);
  EXPECT_EQ(At(ReadAll("g"), 0, 0), 1);  // nothing shows before a commit
  EXPECT_EQ(CellLyrClose(unnamed), 1);
  EXPECT_LT(CellLyrClose(named), 0);
  const std::vector<int> cells = ReadAll("g");
  for (const std::size_t i : {std::size_t{0}, cells.size() / 2, cells.size() - 1}) {
    EXPECT_EQ(cells[i], 8);
  }
  // Each version of a replacement is its own base, with no packs.
  EXPECT_TRUE(Pointer("g").packs.empty());
}

TEST_F(StoreGridTest, ReplacementMakesANewGridAndADiscardedOneLeavesNothing) {
  const double box[4] = {0, 0, kSide, kSide};
  const int h = CellLayerReplace(Path("new").c_str(), 2, 1, 1, 1.0, box);
  ASSERT_GE(h, 0);
  EXPECT_EQ(GridExists(Path("new").c_str()), 0);
  Fill(h, 0, 0, 1, 1, 3);
  ASSERT_EQ(CellLyrClose(h), 1);
  EXPECT_EQ(At(ReadAll("new"), 0, 0), 3);
  const std::size_t objects = ObjectKeys().size();
  const int dropped = CellLayerReplace(Path("new").c_str(), 2, 1, 1, 1.0, box);
  ASSERT_GE(dropped, 0);
  Fill(dropped, 0, 0, 1, 1, 4);
  ASSERT_EQ(CellLyrDiscard(dropped), 1);
  EXPECT_EQ(At(ReadAll("new"), 0, 0), 3);
  EXPECT_EQ(ObjectKeys().size(), objects);
  // No grid is made below another.
  EXPECT_LT(CellLayerCreate(Path("new/below").c_str(), 2, 1, 1, 1.0, box), 0);
  EXPECT_LT(CellLayerReplace(Path("new/below").c_str(), 2, 1, 1, 1.0, box), 0);
}

TEST_F(StoreGridTest, UploadsWithoutACommitChangeNothingAndAreCollectedAfterTheGrace) {
  MakeGrid("g", 6);
  // What the collector may find unnamed already (the empty grid a create made first) goes now.
  ASSERT_TRUE(corvane_gridio::CollectGarbage(m_Store.get(), "", 0, Now() + 10, false).ok);
  const corvane_gridio::StorePointer p = Pointer("g");
  // A writer that stopped between its uploads and its pointer: objects nothing names.
  const std::string orphan_tif = ".corvane/objects/" + corvane_gridio::NewObjectId() + ".tif";
  const std::string orphan_pack = ".corvane/objects/" + corvane_gridio::NewObjectId() + ".pack";
  ASSERT_TRUE(m_Store->Put(orphan_tif, "x", 1, vantrel::objstore::PutCondition::kAlways, "").ok());
  ASSERT_TRUE(m_Store->Put(orphan_pack, "y", 1, vantrel::objstore::PutCondition::kAlways, "").ok());
  EXPECT_EQ(Pointer("g").id, p.id);
  EXPECT_EQ(At(ReadAll("g"), 10, 10), 6);

  const std::int64_t grace = 3600;
  const corvane_gridio::GcReport early =
      corvane_gridio::CollectGarbage(m_Store.get(), "", grace, Now(), false);
  ASSERT_TRUE(early.ok) << early.message;
  EXPECT_TRUE(early.swept.empty());
  EXPECT_EQ(early.kept_young, 2);
  EXPECT_EQ(ObjectKeys().size(), p.Objects().size() + 2);

  const corvane_gridio::GcReport late =
      corvane_gridio::CollectGarbage(m_Store.get(), "", grace, Now() + grace + 5, false);
  ASSERT_TRUE(late.ok) << late.message;
  std::vector<std::string> swept = late.swept;
  std::sort(swept.begin(), swept.end());
  std::vector<std::string> orphans{orphan_tif, orphan_pack};
  std::sort(orphans.begin(), orphans.end());
  EXPECT_EQ(swept, orphans);
  // Every object the grid names stays, and the grid reads as before.
  std::vector<std::string> left = ObjectKeys();
  std::sort(left.begin(), left.end());
  std::vector<std::string> named = p.Objects();
  std::sort(named.begin(), named.end());
  EXPECT_EQ(left, named);
  EXPECT_EQ(At(ReadAll("g"), 10, 10), 6);
}

// The bucket's store, but every version's create fails: a writer that stops after its uploads,
// before its commit.
class NoCommitStore : public DirStore {
 public:
  using DirStore::DirStore;
  vantrel::objstore::StoreResult Put(const std::string& key, const void* data, std::size_t size,
                                     vantrel::objstore::PutCondition condition,
                                     const std::string& etag) override {
    if (key.find("/.corvane/versions/") != std::string::npos) {
      vantrel::objstore::StoreResult lost;
      lost.message = "stopped before the commit";
      return lost;
    }
    return DirStore::Put(key, data, size, condition, etag);
  }
};

TEST_F(StoreGridTest, WritersStoppedBeforeTheirCommitLeaveTheGridAndOnlyCollectableObjects) {
  MakeGrid("g", 6);
  ASSERT_TRUE(corvane_gridio::CollectGarbage(m_Store.get(), "", 0, Now() + 10, false).ok);
  const corvane_gridio::StorePointer p = Pointer("g");
  const std::vector<std::string> before = ObjectKeys();
  corvane_gridio::SetStoreOfBucket(
      m_Bucket, std::make_unique<NoCommitStore>(m_Root.Sub("store") + "/" + m_Bucket));
  const double box[4] = {0, 0, kSide, kSide};
  const int blocks = CellLayerOpen(Path("g").c_str(), 2, 1, nullptr, nullptr);
  const int whole = CellLayerReplace(Path("g").c_str(), 2, 1, 1, 1.0, box);
  ASSERT_GE(blocks, 0);
  ASSERT_GE(whole, 0);
  Fill(blocks, 0, 0, 3, 3, 7);
  Fill(whole, 0, 0, kSide, kSide, 8);
  EXPECT_LT(CellLyrClose(blocks), 0);
  EXPECT_LT(CellLyrClose(whole), 0);
  corvane_gridio::DropStores();
  // Nothing changed: the same pointer, the same cells.
  EXPECT_EQ(Pointer("g").id, p.id);
  EXPECT_EQ(At(ReadAll("g"), 1, 1), 6);
  // What they uploaded (a pack, a base) is named by nothing, and goes only after the grace.
  const std::vector<std::string> after = ObjectKeys();
  ASSERT_EQ(after.size(), before.size() + 2);
  const corvane_gridio::GcReport early =
      corvane_gridio::CollectGarbage(m_Store.get(), "", 3600, Now(), false);
  EXPECT_TRUE(early.swept.empty());
  EXPECT_EQ(early.kept_young, 2);
  const corvane_gridio::GcReport late =
      corvane_gridio::CollectGarbage(m_Store.get(), "", 3600, Now() + 3605, false);
  EXPECT_EQ(late.swept.size(), 2u);
  EXPECT_EQ(ObjectKeys(), before);
  EXPECT_EQ(At(ReadAll("g"), 1, 1), 6);
}

// The bucket's store, but a replacement with If-Match takes effect whatever ETag it names, as
// radosgw now and then lets two racing replacers both win (the later one silently replacing the
// earlier); creating a key only when it is absent still has one winner.
class IfMatchAlwaysWinsStore : public DirStore {
 public:
  using DirStore::DirStore;
  vantrel::objstore::StoreResult Put(const std::string& key, const void* data, std::size_t size,
                                     vantrel::objstore::PutCondition condition,
                                     const std::string& etag) override {
    if (condition == vantrel::objstore::PutCondition::kIfMatch) {
      vantrel::objstore::ObjectInfo info;
      const vantrel::objstore::StoreResult there = Head(key, &info);
      if (!there.ok()) return there;
      condition = vantrel::objstore::PutCondition::kAlways;
    }
    return DirStore::Put(key, data, size, condition, etag);
  }
};

TEST_F(StoreGridTest, RacingCommitsLoseNothingWhenTheStoresReplaceIsNoCompareAndSwap) {
  MakeGrid("blocks", 1);
  MakeGrid("whole", 1);
  corvane_gridio::SetStoreOfBucket(
      m_Bucket, std::make_unique<IfMatchAlwaysWinsStore>(m_Root.Sub("store") + "/" + m_Bucket));
  // Two block writers based on one version: each write acknowledged must be there after both.
  const int a = CellLayerOpen(Path("blocks").c_str(), 2, 1, nullptr, nullptr);
  const int b = CellLayerOpen(Path("blocks").c_str(), 2, 1, nullptr, nullptr);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  Fill(a, 10, 10, 5, 5, 2);
  Fill(b, 500, 500, 5, 5, 3);
  ASSERT_EQ(CellLyrClose(a), 1);
  ASSERT_EQ(CellLyrClose(b), 1);
  const std::vector<int> cells = ReadAll("blocks");
  EXPECT_EQ(At(cells, 12, 12), 2) << "the first writer's acknowledged block was lost";
  EXPECT_EQ(At(cells, 502, 502), 3);
  // Two whole-grid writers of one version: one wins whole, the other's close fails.
  const double box[4] = {0, 0, kSide, kSide};
  const int first = CellLayerReplace(Path("whole").c_str(), 2, 1, 1, 1.0, box);
  const int second = CellLayerReplace(Path("whole").c_str(), 2, 1, 1, 1.0, box);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  Fill(first, 0, 0, kSide, kSide, 7);
  Fill(second, 0, 0, kSide, kSide, 8);
  EXPECT_EQ(CellLyrClose(first), 1);
  EXPECT_LT(CellLyrClose(second), 0) << "both whole-grid writers were told they won";
  EXPECT_EQ(At(ReadAll("whole"), 300, 300), 7);
}

// The bucket's store, but a create-only PUT that lands is answered as a failure (the answer
// lost on the way, or a gateway that reports a cancelled race as a server error).
class AnswerLostStore : public DirStore {
 public:
  using DirStore::DirStore;
  vantrel::objstore::StoreResult Put(const std::string& key, const void* data, std::size_t size,
                                     vantrel::objstore::PutCondition condition,
                                     const std::string& etag) override {
    vantrel::objstore::StoreResult result = DirStore::Put(key, data, size, condition, etag);
    if (condition == vantrel::objstore::PutCondition::kIfAbsent && result.ok()) {
      result.status = vantrel::objstore::StoreStatus::kError;
      result.http_status = 500;
      result.message = "answer lost";
    }
    return result;
  }
};

TEST_F(StoreGridTest, ACommitThatLandedIsDoneThoughItsAnswerWasAFailure) {
  MakeGrid("g", 1);
  const std::size_t versions = VersionKeys("g").size();
  corvane_gridio::SetStoreOfBucket(
      m_Bucket, std::make_unique<AnswerLostStore>(m_Root.Sub("store") + "/" + m_Bucket));
  const int blocks = CellLayerOpen(Path("g").c_str(), 2, 1, nullptr, nullptr);
  ASSERT_GE(blocks, 0);
  Fill(blocks, 0, 0, 2, 2, 5);
  EXPECT_EQ(CellLyrClose(blocks), 1);
  EXPECT_EQ(VersionKeys("g").size(), versions + 1);  // one commit, not one more on top of it
  const double box[4] = {0, 0, kSide, kSide};
  const int whole = CellLayerReplace(Path("g").c_str(), 2, 1, 1, 1.0, box);
  ASSERT_GE(whole, 0);
  Fill(whole, 0, 0, kSide, kSide, 6);
  EXPECT_EQ(CellLyrClose(whole), 1);
  EXPECT_EQ(GridKill(Path("g").c_str(), 0), 1);
  EXPECT_EQ(VersionKeys("g").size(), versions + 3);
  EXPECT_EQ(GridExists(Path("g").c_str()), 0);
}

// The bucket's store, counting the calls made on it.
class CountingStore : public DirStore {
 public:
  using DirStore::DirStore;
  vantrel::objstore::StoreResult Get(const std::string& key, std::string* body) override {
    ++gets;
    return DirStore::Get(key, body);
  }
  vantrel::objstore::StoreResult List(const std::string& prefix, const std::string& delimiter,
                                      std::vector<vantrel::objstore::ObjectInfo>* objects,
                                      std::vector<std::string>* folded) override {
    ++lists;
    return DirStore::List(prefix, delimiter, objects, folded);
  }
  int gets = 0, lists = 0;
};

TEST_F(StoreGridTest, ResolvingTheHeadIsOneListingAndAVersionIsFetchedOncePerProcess) {
  MakeGrid("g", 1);
  for (int i = 0; i < 5; ++i) {  // a history of versions: the cost stays the same
    const int h = CellLayerOpen(Path("g").c_str(), 2, 1, nullptr, nullptr);
    ASSERT_GE(h, 0);
    Fill(h, i, i, 1, 1, 2);
    ASSERT_EQ(CellLyrClose(h), 1);
  }
  auto owned = std::make_unique<CountingStore>(m_Root.Sub("store") + "/" + m_Bucket);
  CountingStore* counting = owned.get();
  corvane_gridio::DropStores();  // a fresh process: no version seen yet
  corvane_gridio::SetStoreOfBucket(m_Bucket, std::move(owned));
  long long identity[5];
  struct Look {
    const char* what;
    int lists, gets;
  } looks[] = {{"a version not seen before", 1, 1}, {"the same version again", 1, 0}};
  for (const Look& look : looks) {
    counting->lists = counting->gets = 0;
    ASSERT_EQ(GridIdentity(Path("g").c_str(), identity), 1) << look.what;
    EXPECT_EQ(counting->lists, look.lists) << look.what;
    EXPECT_EQ(counting->gets, look.gets) << look.what;
  }
  // A commit made here is known here without fetching it.
  const int h = CellLayerOpen(Path("g").c_str(), 2, 1, nullptr, nullptr);
  ASSERT_GE(h, 0);
  Fill(h, 9, 9, 1, 1, 3);
  ASSERT_EQ(CellLyrClose(h), 1);
  counting->lists = counting->gets = 0;
  ASSERT_EQ(GridExists(Path("g").c_str()), 1);
  EXPECT_EQ(counting->lists, 1);
  EXPECT_EQ(counting->gets, 0);
}

TEST_F(StoreGridTest, OldVersionsGoOnceTheirSuccessorIsOlderThanTheGraceAndTheHeadStays) {
  MakeGrid("g", 1);  // two versions: the empty grid, then the grid filled (a new base)
  int h = CellLayerOpen(Path("g").c_str(), 2, 1, nullptr, nullptr);
  ASSERT_GE(h, 0);
  Fill(h, 0, 0, 1, 1, 2);
  ASSERT_EQ(CellLyrClose(h), 1);  // a third: a pack over that base
  const std::vector<std::string> versions = VersionKeys("g");
  ASSERT_EQ(versions.size(), 3u);
  std::string body;
  corvane_gridio::StorePointer empty, filled;
  ASSERT_TRUE(m_Store->Get(versions[0], &body).ok());
  ASSERT_TRUE(corvane_gridio::DecodePointer(body, &empty));
  ASSERT_TRUE(m_Store->Get(versions[1], &body).ok());
  ASSERT_TRUE(corvane_gridio::DecodePointer(body, &filled));
  const corvane_gridio::StorePointer head = Pointer("g");
  const std::int64_t grace = 3600;
  // The second version was followed longer ago than the grace time, the third just now: only
  // the first goes (a reader that listed while the second was the head may still fetch it).
  const auto age = [&](const std::string& key, std::int64_t seconds) {
    const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(seconds);
    std::filesystem::last_write_time(DirStore::KeyPath(m_Root.Sub("store") + "/" + m_Bucket, key),
                                     when);
  };
  age(versions[1], 2 * grace);
  corvane_gridio::GcReport report =
      corvane_gridio::CollectGarbage(m_Store.get(), "", grace, Now(), false);
  ASSERT_TRUE(report.ok) << report.message;
  EXPECT_EQ(report.versions_removed, std::vector<std::string>{versions[0]});
  EXPECT_EQ(VersionKeys("g"), (std::vector<std::string>{versions[1], versions[2]}));
  // Once every version is old, all but the head go, and the objects only they named.
  report = corvane_gridio::CollectGarbage(m_Store.get(), "", grace, Now() + grace + 5, false);
  ASSERT_TRUE(report.ok) << report.message;
  EXPECT_EQ(report.versions_removed, std::vector<std::string>{versions[1]});
  EXPECT_EQ(VersionKeys("g"), std::vector<std::string>{versions[2]});
  EXPECT_NE(std::find(report.swept.begin(), report.swept.end(), empty.base), report.swept.end());
  std::vector<std::string> left = ObjectKeys();
  for (const std::string& key : head.Objects()) {
    EXPECT_NE(std::find(left.begin(), left.end(), key), left.end()) << key;
  }
  EXPECT_EQ(filled.base, head.base);
  // The head stays however old, and the next commit follows it.
  report = corvane_gridio::CollectGarbage(m_Store.get(), "", 0, Now() + 10 * grace, false);
  EXPECT_TRUE(report.versions_removed.empty());
  corvane_gridio::DropStores();
  ::setenv("VTR_STORE_CACHE", m_Root.Sub("cache2").c_str(), 1);
  const std::vector<int> cells = ReadAll("g");
  EXPECT_EQ(At(cells, 0, 0), 2);
  EXPECT_EQ(At(cells, 300, 300), 1);
  h = CellLayerOpen(Path("g").c_str(), 2, 1, nullptr, nullptr);
  ASSERT_GE(h, 0);
  Fill(h, 1, 1, 1, 1, 3);
  ASSERT_EQ(CellLyrClose(h), 1);
  EXPECT_EQ(Head("g").sequence, 4u);
  EXPECT_EQ(At(ReadAll("g"), 1, 1), 3);
}

TEST_F(StoreGridTest, ReplacedVersionsAreCollectedButNotTheLiveOne) {
  MakeGrid("g", 1);
  const std::string old_base = Pointer("g").base;
  const double box[4] = {0, 0, kSide, kSide};
  const int h = CellLayerReplace(Path("g").c_str(), 2, 1, 1, 1.0, box);
  ASSERT_GE(h, 0);
  Fill(h, 0, 0, 2, 2, 2);
  ASSERT_EQ(CellLyrClose(h), 1);
  const corvane_gridio::GcReport report =
      corvane_gridio::CollectGarbage(m_Store.get(), "", 60, Now() + 120, false);
  ASSERT_TRUE(report.ok);
  EXPECT_NE(std::find(report.swept.begin(), report.swept.end(), old_base), report.swept.end());
  EXPECT_EQ(std::find(report.swept.begin(), report.swept.end(), Pointer("g").base),
            report.swept.end());
  corvane_gridio::DropStores();  // a fresh cache would have to fetch the live base again
  ::setenv("VTR_STORE_CACHE", m_Root.Sub("cache2").c_str(), 1);
  EXPECT_EQ(At(ReadAll("g"), 1, 1), 2);
}

TEST_F(StoreGridTest, CopyNamesTheSameObjectsAndThenGoesItsOwnWay) {
  MakeGrid("a", 4);
  ASSERT_EQ(GridCopy(Path("a").c_str(), Path("b").c_str()), 1);
  const corvane_gridio::StorePointer a = Pointer("a"), b = Pointer("b");
  EXPECT_EQ(a.base, b.base);
  EXPECT_EQ(a.packs, b.packs);
  EXPECT_NE(a.id, b.id);
  EXPECT_LT(GridCopy(Path("a").c_str(), Path("b").c_str()), 0);  // b is there
  EXPECT_LT(GridCopy(Path("none").c_str(), Path("c").c_str()), 0);
  const int h = CellLayerOpen(Path("b").c_str(), 2, 1, nullptr, nullptr);
  ASSERT_GE(h, 0);
  Fill(h, 0, 0, 1, 1, 9);
  ASSERT_EQ(CellLyrClose(h), 1);
  EXPECT_EQ(At(ReadAll("a"), 0, 0), 4);
  EXPECT_EQ(At(ReadAll("b"), 0, 0), 9);
  EXPECT_EQ(Pointer("a").base, Pointer("b").base);
}

TEST_F(StoreGridTest, KillLeavesATombstoneAndTheNameCanBeMadeAgain) {
  MakeGrid("g", 3);
  const corvane_gridio::StorePointer live = Pointer("g");
  ASSERT_EQ(GridKill(Path("g").c_str(), 0), 1);
  EXPECT_EQ(GridExists(Path("g").c_str()), 0);
  EXPECT_LT(CellLayerOpen(Path("g").c_str(), 1, 1, nullptr, nullptr), 0);
  long long identity[5];
  EXPECT_LT(GridIdentity(Path("g").c_str(), identity), 0);
  EXPECT_LT(CellLyrDelete(Path("g").c_str()), 0);  // nothing left to delete
  const corvane_gridio::StoreHead dead = Head("g");
  const corvane_gridio::StorePointer& tomb = dead.pointer;
  EXPECT_EQ(dead.state, corvane_gridio::StoreHead::State::kDeleted);
  EXPECT_FALSE(tomb.live);
  EXPECT_EQ(tomb.parent, live.id);
  // While young, the tombstone keeps the objects of the version it ended.
  const corvane_gridio::GcReport young =
      corvane_gridio::CollectGarbage(m_Store.get(), "", 3600, Now(), false);
  EXPECT_TRUE(young.swept.empty());
  // Made again, the grid goes on from the tombstone: the next versions, as a new grid.
  MakeGrid("g", 8);
  EXPECT_EQ(At(ReadAll("g"), 0, 0), 8);
  const corvane_gridio::StoreHead again = Head("g");
  EXPECT_GT(again.sequence, dead.sequence);
  EXPECT_EQ(VersionKeys("g").back(), corvane_gridio::VersionKey("g", again.sequence));
  EXPECT_TRUE(again.pointer.live);
}

TEST_F(StoreGridTest, CompactionFoldsPacksIntoANewBaseAndKeepsEveryCell) {
  ::setenv("VTR_STORE_PACK_LIMIT", "3", 1);
  MakeGrid("g", 0);
  const std::string first_base = Pointer("g").base;
  for (int i = 0; i < 5; ++i) {
    const int h = CellLayerOpen(Path("g").c_str(), 2, 1, nullptr, nullptr);
    ASSERT_GE(h, 0);
    Fill(h, i * 100, i * 100, 3, 3, i + 1);
    ASSERT_EQ(CellLyrClose(h), 1);
    EXPECT_LE(Pointer("g").packs.size(), 3u);
  }
  EXPECT_NE(Pointer("g").base, first_base);
  const std::vector<int> cells = ReadAll("g");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(At(cells, i * 100 + 1, i * 100 + 1), i + 1) << i;
  }
  EXPECT_EQ(At(cells, 50, 50), 0);
}

TEST_F(StoreGridTest, IdentityChangesWithEveryCommitAndNamesItsParent) {
  MakeGrid("g", 1);
  long long first[5], second[5], third[5];
  ASSERT_EQ(GridIdentity(Path("g").c_str(), first), 1);
  EXPECT_EQ(first[0], GRIDIO_STORE_DEVICE);
  const auto write_one = [&](int value) {
    const int h = CellLayerOpen(Path("g").c_str(), 2, 1, nullptr, nullptr);
    ASSERT_GE(h, 0);
    Fill(h, 0, 0, 1, 1, value);
    ASSERT_EQ(CellLyrClose(h), 1);
  };
  write_one(2);
  ASSERT_EQ(GridIdentity(Path("g").c_str(), second), 1);
  EXPECT_NE(second[1], first[1]);
  EXPECT_EQ(second[2], first[1]);  // made from the version compared
  write_one(3);
  write_one(4);
  ASSERT_EQ(GridIdentity(Path("g").c_str(), third), 1);
  EXPECT_NE(third[2], second[1]);  // another commit came between
  long long stamp[4];
  ASSERT_EQ(GridStamp(Path("g").c_str(), stamp), 1);
  EXPECT_EQ(stamp[1], third[1]);
  // A hold on a store grid holds nothing but is a hold.
  const int hold = GridHold(Path("g").c_str());
  ASSERT_GE(hold, 0);
  EXPECT_EQ(GridHoldRelease(hold), 1);
  EXPECT_LT(GridHoldRelease(hold), 0);
}

TEST_F(StoreGridTest, PathsAreResolvedWithinTheirBucket) {
  MakeGrid("x/g", 2);
  EXPECT_EQ(GridExists(Path("x/./g").c_str()), 1);
  EXPECT_EQ(GridExists(Path("x\\g").c_str()), 1);
  EXPECT_EQ(GridExists(Path("y/../x/g").c_str()), 1);
  EXPECT_EQ(GridExists(("/vsis3/" + m_Bucket + "/../other/x/g").c_str()), 0);
  EXPECT_EQ(GridExists(Path(".corvane/objects").c_str()), 0);
  EXPECT_EQ(GridExists("/vsis3/"), 0);
  const double box[4] = {0, 0, kSide, kSide};
  EXPECT_LT(CellLayerCreate(Path(".corvane/g").c_str(), 2, 1, 1, 1.0, box), 0);
  // A grid's versions folder is no grid and no place for one.
  EXPECT_EQ(GridExists(Path("x/g/.corvane/versions").c_str()), 0);
  EXPECT_LT(CellLayerCreate(Path("x/g/.corvane/versions").c_str(), 2, 1, 1, 1.0, box), 0);
  // The folder above a grid holds no grid of its own: its listing sees no version of the one
  // below, and a grid made there keeps its versions apart.
  EXPECT_EQ(GridExists(Path("x").c_str()), 0);
  MakeGrid("x", 4);
  EXPECT_EQ(At(ReadAll("x"), 0, 0), 4);
  EXPECT_EQ(GridExists(Path("x/g").c_str()), 1);
  EXPECT_NE(Pointer("x").id, Pointer("x/g").id);
}

TEST_F(StoreGridTest, ObjectsLieUnderTheServersRootPrefix) {
  ::setenv("VTR_STORE_ROOT", ("/vsis3/" + m_Bucket + "/top").c_str(), 1);
  MakeGrid("top/g", 5);
  const corvane_gridio::StorePointer p = Pointer("top/g");
  EXPECT_EQ(p.base.rfind("top/.corvane/objects/", 0), 0u) << p.base;
  const corvane_gridio::GcReport report =
      corvane_gridio::CollectGarbage(m_Store.get(), "top", 0, Now() + 10, false);
  EXPECT_TRUE(report.ok);
  for (const std::string& key : p.Objects()) {
    EXPECT_EQ(std::find(report.swept.begin(), report.swept.end(), key), report.swept.end());
  }
  EXPECT_EQ(At(ReadAll("top/g"), 0, 0), 5);
}

}  // namespace
