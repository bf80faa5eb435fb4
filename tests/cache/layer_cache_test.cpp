// The layer cache without the raster library: layers made but not opened.
#include "memgrid/mem_grid_hollow.h"
#include "memgrid/mem_grid_solid.h"
#include "tests/cache/cache_fixture.h"

namespace vantrel {
namespace {

using testing_support::CacheTest;

// A unit window whose strategy leaves room for `limit` solid layers (all fillers at first).
class FullCache : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    UseWindow(10, 10);
    ram_mb = 7;  // capacity 7, limit 3
    ASSERT_EQ(CLayerCache::RunStrategy(), ErrNone);
    ASSERT_EQ(CLayerCache::CacheMax(), 3u);
    log.entries.clear();
    log.flushed_after.clear();
  }

  std::shared_ptr<CVtrMemGrid> Get(const std::string& name, int32_t* err = nullptr,
                                   bool use_cache = true) {
    int32_t code = 0;
    auto layer =
        CLayerCache::GetLayer(name, &code, CLayerCells::kReplaced,
                              use_cache ? CLayerCaching::kCached : CLayerCaching::kUncached);
    if (err) *err = code;
    return layer;
  }
};

TEST_F(CacheTest, NoWindowRefusesEveryLayer) {
  int32_t err = 0;
  EXPECT_EQ(CLayerCache::GetLayer("g", &err, CLayerCells::kReplaced, CLayerCaching::kCached),
            nullptr);
  EXPECT_EQ(err, ErrGridNoAccessWindow);
  EXPECT_TRUE(CLayerCache::Entries().empty());
}

TEST_F(FullCache, EvictsFillerZeroThenFewestHitsByKeyOrder) {
  using List = std::vector<std::string>;
  Get("m");  // the fillers are all at 0 hits: the first name, filler 0, goes
  EXPECT_EQ(Names(), (List{Filler(1), Filler(2), "m"}));
  Get("d");  // filler 1 sorts before "m"
  EXPECT_EQ(Names(), (List{"d", Filler(2), "m"}));
  Get("x");  // "d" has 0 hits and sorts before the fillers: a real layer goes before them
  EXPECT_EQ(Names(), (List{Filler(2), "m", "x"}));
  Get("m");  // a hit: "m" now has 2
  Get("b");  // filler 2 and "x" are at 0; the filler sorts first
  EXPECT_EQ(Names(), (List{"b", "m", "x"}));
  Get("c");  // "b" and "x" at 0, "m" at 2: "b" goes
  EXPECT_EQ(Names(), (List{"c", "m", "x"}));
}

TEST_F(FullCache, EvictionAndAdditionAreLogged) {
  ram_mb = 123;
  Get("g");
  ASSERT_EQ(log.entries.size(), 3u);
  EXPECT_EQ(log.entries[0].text,
            "Cache [size: 3, max: 3, RAM: 123MB] pre-dumping layer: " + Filler(0) + " [hits: 0]");
  EXPECT_EQ(log.entries[1].text,
            "Cache [size: 2, max: 3, RAM: 123MB] post-dumping layer: " + Filler(0) + " [hits: 0]");
  EXPECT_EQ(log.entries[2].text,
            "Cache [size: 2, max: 3, RAM: 123MB] adding layer: g [hollow: false]");
  for (const auto& entry : log.entries) {
    EXPECT_TRUE(entry.time_stamp && entry.new_line) << entry.text;
  }
  EXPECT_EQ(log.flushed_after, std::vector<size_t>{3});  // only the adding line is flushed
}

TEST_F(FullCache, AHitAddsTwoAndReturnsTheSameLayer) {
  int32_t err = 0;
  auto first = Get("g", &err);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(err, ErrNone);
  EXPECT_EQ(first->Hits(), 0u);
  log.entries.clear();
  auto again = Get("g", &err);
  EXPECT_EQ(again, first);
  EXPECT_EQ(err, ErrNone);
  EXPECT_EQ(first->Hits(), 2u);
  EXPECT_TRUE(log.entries.empty());  // nothing evicted, nothing added
  Get("g");
  EXPECT_EQ(first->Hits(), 4u);
}

TEST_F(FullCache, EverySpellingOfAGridSharesAnEntry) {
  CGIO::RootFolder() = "/srv/grids";
  auto plain = Get("g");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->m_Path, "/srv/grids/g");
  for (const char* name : {" \t g \n", "./g", "/srv/grids/g", "/srv/grids/./g/", "sub/../g",
                           "sub\\..\\g", "/srv/x/../grids/g"}) {
    EXPECT_EQ(Get(name), plain) << name;
  }
  EXPECT_EQ(plain->Hits(), 14u);
  EXPECT_EQ(Names(), (std::vector<std::string>{Filler(1), Filler(2), "g"}));
  // Another grid, even one whose name only looks alike, is another entry.
  auto other = Get("sub/g");
  EXPECT_NE(other, plain);
  EXPECT_EQ(other->m_Path, "/srv/grids/sub/g");
  EXPECT_EQ(CLayerCache::Entries().count("sub/g"), 1u);
  // Outside the root the key is the normalised full path.
  EXPECT_EQ(Get("/elsewhere/./h")->m_Path, "/elsewhere/h");
  EXPECT_EQ(CLayerCache::Entries().count("/elsewhere/h"), 1u);
}

TEST_F(FullCache, DropLayerTakesAnySpellingButNoPadding) {
  CGIO::RootFolder() = "/srv/grids";
  const struct {
    const char* dropped;
    bool gone;
  } cases[] = {
      {"g ", false},  // another grid: "g " is a name of its own on disk
      {" g", false},
      {"nothing", false},  // no entry is no error
      {"g", true},
      {"./g", true},
      {"/srv/grids/g", true},
      {"sub/../g/", true},
  };
  for (const auto& c : cases) {
    Get("g");
    CLayerCache::DropLayer(c.dropped);
    EXPECT_EQ(CLayerCache::Entries().count("g"), c.gone ? 0u : 1u) << "[" << c.dropped << "]";
  }
}

TEST_F(FullCache, ForgetLayerRemovesThatLayerOnly) {
  auto g = Get("g");
  auto h = Get("h");
  CLayerCache::ForgetLayer(g);
  EXPECT_EQ(Names(), (std::vector<std::string>{Filler(2), "h"}));
  CLayerCache::ForgetLayer(g);  // no longer there: nothing happens
  CLayerCache::ForgetLayer(std::make_shared<CVtrMemGrid_Solid>("h", nullptr));
  EXPECT_EQ(Names(), (std::vector<std::string>{Filler(2), "h"}));
  EXPECT_NE(Get("g"), g);  // opened afresh
}

TEST_F(FullCache, EvictedLayerLivesWhileARequestHoldsIt) {
  auto held = Get("d");
  Get("e");  // "d" has 0 hits and sorts first: it goes
  ASSERT_EQ(CLayerCache::Entries().count("d"), 0u);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(held->m_Path, "d");
}

TEST_F(FullCache, WithoutCacheNothingIsEvictedOrKept) {
  auto layer = Get("g", nullptr, false);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(Names(), (std::vector<std::string>{Filler(0), Filler(1), Filler(2)}));
  EXPECT_TRUE(log.entries.empty());
}

TEST_F(FullCache, LayersFollowTheModeAndPathsTheRoot) {
  CGIO::RootFolder() = "/srv/grids";
  auto solid = Get("s");
  ASSERT_NE(dynamic_cast<CVtrMemGrid_Solid*>(solid.get()), nullptr);
  EXPECT_EQ(solid->m_Path, "/srv/grids/s");
  ram_mb = 1;
  ASSERT_EQ(CLayerCache::RunStrategy(), ErrNone);
  ASSERT_TRUE(CLayerCache::IsHollowMode());
  log.entries.clear();
  auto hollow = Get("h");
  EXPECT_NE(dynamic_cast<CVtrMemGrid_Hollow*>(hollow.get()), nullptr);
  EXPECT_EQ(log.entries.back().text.substr(log.entries.back().text.find("adding")),
            "adding layer: h [hollow: true]");
}

TEST_F(FullCache, ClearCacheRemovesFillersToo) {
  Get("g");
  CLayerCache::ClearCache();
  EXPECT_TRUE(CLayerCache::Entries().empty());
}

TEST_F(CacheTest, MakeRoomOnAnEmptyCacheDoesNothing) {
  CLayerCache::MakeRoom();  // limit 0, no entries
  EXPECT_TRUE(log.entries.empty());
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// Without a log the cache works the same, silently.
TEST_F(FullCache, WorksWithoutALog) {
  CGIO facade(nullptr);
  (void)facade;
  int32_t err = 0;
  ASSERT_NE(CLayerCache::GetLayer("g", &err, CLayerCells::kReplaced, CLayerCaching::kCached),
            nullptr);
  EXPECT_EQ(Names(), (std::vector<std::string>{Filler(1), Filler(2), "g"}));
  EXPECT_TRUE(log.entries.empty());
}

}  // namespace
}  // namespace vantrel
