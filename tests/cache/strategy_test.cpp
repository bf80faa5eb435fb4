// The memory strategy: mode, limit and fillers from free memory and the window's size.
#include <sys/resource.h>

#include <cstdio>
#include <fstream>

#include "memgrid/mem_grid_solid.h"
#include "tests/cache/cache_fixture.h"

namespace vantrel {
namespace {

using testing_support::CacheTest;

struct StrategyCase {
  const char* label;
  int32_t rows, cols;
  uint32_t ram_mb;
  const char* ceiling;  // VTR_RAM_CEILING_MB, or null
  int32_t mode;
  uint32_t limit;
  const char* line;  // the strategy log line
};

const StrategyCase kStrategyCases[] = {
    {"BelowSevenGridsIsHollow", 10, 10, 6, nullptr, 2, 50,
     "Strategy [available_ram: 6, grid_size: 1, usable_ram: 6, available_cap: 6, required_cap: 7]"},
    {"SevenGridsIsSolid", 10, 10, 7, nullptr, 1, 3,
     "Strategy [available_ram: 7, grid_size: 1, usable_ram: 7, available_cap: 7, required_cap: 7]"},
    {"NoFreeMemory", 10, 10, 0, nullptr, 2, 50,
     "Strategy [available_ram: 0, grid_size: 1, usable_ram: 0, available_cap: 0, required_cap: 7]"},
    // 4 x 512 x 513 + 88 bytes is just over 1 MiB: the size rounds up to 2.
    {"GridSizeRoundsUp", 512, 513, 13, nullptr, 2, 50,
     "Strategy [available_ram: 13, grid_size: 2, usable_ram: 13, available_cap: 6, required_cap: 7]"},
    {"CapacityRoundsDown", 512, 513, 15, nullptr, 1, 3,
     "Strategy [available_ram: 15, grid_size: 2, usable_ram: 15, available_cap: 7, required_cap: 7]"},
    {"CeilingOf400", 10, 10, 100000, nullptr, 1, 396,
     "Strategy [available_ram: 100000, grid_size: 1, usable_ram: 400, available_cap: 400, required_cap: 7]"},
    {"CeilingFromEnvironment", 10, 10, 100000, "20", 1, 16,
     "Strategy [available_ram: 100000, grid_size: 1, usable_ram: 20, available_cap: 20, required_cap: 7]"},
    {"UnreadableCeilingIs400", 10, 10, 1000, "lots", 1, 396,
     "Strategy [available_ram: 1000, grid_size: 1, usable_ram: 400, available_cap: 400, required_cap: 7]"},
    {"CeilingAboveFreeMemory", 10, 10, 9, "5000", 1, 5,
     "Strategy [available_ram: 9, grid_size: 1, usable_ram: 9, available_cap: 9, required_cap: 7]"},
    // 4 x 40000 x 40000 bytes do not fit 32 bits: hollow however much memory there is.
    {"WindowBeyond32BitsIsHollow", 40000, 40000, 4000000000u, "4000000000", 2, 50,
     "Strategy [available_ram: 4000000000, grid_size: 6104, usable_ram: 4000000000, available_cap: "
     "0, required_cap: 7]"},
};

void PrintTo(const StrategyCase& c, std::ostream* os) { *os << c.label; }

class Strategy : public CacheTest, public ::testing::WithParamInterface<StrategyCase> {};

TEST_P(Strategy, ModeLimitFillersAndLogLine) {
  const StrategyCase& c = GetParam();
  UseWindow(c.rows, c.cols);
  ram_mb = c.ram_mb;
  if (c.ceiling) setenv("VTR_RAM_CEILING_MB", c.ceiling, 1);
  EXPECT_EQ(CLayerCache::RunStrategy(), ErrNone);
  EXPECT_EQ(CLayerCache::StrategyMode(), c.mode);
  EXPECT_EQ(CLayerCache::IsHollowMode(), c.mode == 2);
  EXPECT_EQ(CLayerCache::CacheMax(), c.limit);

  const auto& entries = CLayerCache::Entries();
  ASSERT_EQ(entries.size(), c.mode == 1 ? c.limit : 0u);
  for (uint32_t i = 0; c.mode == 1 && i < c.limit; ++i) {
    auto found = entries.find(Filler(i));
    ASSERT_NE(found, entries.end()) << Filler(i);
    EXPECT_EQ(found->second->Hits(), 0u);
    auto* solid = dynamic_cast<CVtrMemGrid_Solid*>(found->second.get());
    ASSERT_NE(solid, nullptr);
    EXPECT_EQ(solid->IntCells().size(), static_cast<size_t>(c.rows) * c.cols);
  }

  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].text, c.line);
  EXPECT_TRUE(log.entries[0].time_stamp);
  EXPECT_TRUE(log.entries[0].new_line);
  EXPECT_EQ(log.flushed_after, std::vector<size_t>{1});
}

INSTANTIATE_TEST_SUITE_P(
    FreeMemory, Strategy, ::testing::ValuesIn(kStrategyCases),
    [](const ::testing::TestParamInfo<StrategyCase>& info) { return info.param.label; });

// The largest case of the edge list: 1000 x 1000 cells are 4 MiB, 400 MiB give 100, limit 96.
TEST_F(CacheTest, MegaCellWindowUnderTheCeilingGivesLimit96) {
  UseWindow(1000, 1000);
  ram_mb = 400;
  ASSERT_EQ(CLayerCache::RunStrategy(), ErrNone);
  EXPECT_EQ(CLayerCache::CacheMax(), 96u);
  EXPECT_EQ(CLayerCache::Entries().size(), 96u);
  EXPECT_EQ(log.entries.at(0).text,
            "Strategy [available_ram: 400, grid_size: 4, usable_ram: 400, available_cap: 100, "
            "required_cap: 7]");
}

TEST_F(CacheTest, RealFreeMemoryIsMeasured) {
  CLayerCache::SetAvailableRamSource(nullptr);
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  while (meminfo >> key && key != "MemAvailable:") meminfo.ignore(1 << 10, '\n');
  ASSERT_TRUE(meminfo >> kib);
  const double expected = kib / 1024.0;
  // Free memory moves between the two readings; they agree to a few MiB.
  EXPECT_NEAR(CLayerCache::AvailableRamMB(), expected, 64.0);
  EXPECT_GT(CLayerCache::AvailableRamMB(), 0u);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// In a child: caps the address space 64 MiB above what is in use, runs the strategy and exits 0
// when it answered ErrGridMemAlloc with mode, limit and some fillers in place.
void RunStrategyUnderMemoryCap() {
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t cap = static_cast<rlim_t>(pages) * 4096 + (64u << 20);
  struct rlimit limit = {cap, cap};
  setrlimit(RLIMIT_AS, &limit);
  const ErrorCode result = CLayerCache::RunStrategy();
  const size_t made = CLayerCache::Entries().size();
  const bool ok = result == ErrGridMemAlloc && CLayerCache::StrategyMode() == 1 &&
                  CLayerCache::CacheMax() == 21 && made >= 1 && made < 21 &&
                  CLayerCache::Entries().count("f_i_l_l_e_r__g_r_i_d_0") == 1;
  std::fprintf(stderr, "result %d mode %d max %u made %zu\n", result,
               CLayerCache::StrategyMode(), CLayerCache::CacheMax(), made);
  std::_Exit(ok ? 0 : 1);
}

// Running out of memory while making fillers answers ErrGridMemAlloc; mode, limit and the
// fillers made so far stay.
TEST_F(CacheTest, OutOfMemoryWhileFillingKeepsWhatWasMade) {
  UseWindow(2000, 2000);  // 16 MiB per layer
  ram_mb = 400;           // limit 21: 336 MiB of fillers
  EXPECT_EXIT(RunStrategyUnderMemoryCap(), ::testing::ExitedWithCode(0),
              "result -10012 mode 1 max 21");
}
#endif

}  // namespace
}  // namespace vantrel
