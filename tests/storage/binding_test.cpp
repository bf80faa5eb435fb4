// The states of the raster library binding, each reached with a fake library.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>

#include "storage/raster_library.h"
#include "tests/storage/fake_library.h"

namespace vantrel {
namespace {

using testing_support::FakeGridio;
using testing_support::LibraryLoaded;

// One library file and what must be seen while a FakeGridio holds it; the test derives the state
// after destruction from `ready`.
struct BindingCase {
  const char* label;
  const char* file;
  bool ready;
  bool kept_after_load;   // the file stays loaded after construction
  int setup_calls;        // GridIOSetup calls seen while loaded (-1: not loaded, unknown)
  int grid_exists;        // what the GridExists wrapper answers
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const BindingCase& c, std::ostream* os) { *os << c.label; }

class BindingStates : public ::testing::TestWithParam<BindingCase> {};

TEST_P(BindingStates, ReadinessLibraryAndWrappersFollowTheState) {
  const BindingCase& c = GetParam();
  // The exit count is read from the environment because it is needed after the library is
  // unloaded; clearing it keeps one case's count out of the next.
  unsetenv("FAKE_GRIDIO_EXITS");
  {
    FakeGridio fake(c.file);
    EXPECT_EQ(fake.holder().IsReady(), c.ready);
    EXPECT_EQ(CGIO::IsReady(), c.ready);
    EXPECT_EQ(LibraryLoaded(c.file), c.kept_after_load);
    EXPECT_EQ(fake.Calls("GridIOSetup"), c.setup_calls);
    EXPECT_EQ(CGIO::GridExists("/any/grid"), c.grid_exists);
    if (c.ready) {
      EXPECT_EQ(CGIO::MissingInt(), -2147483647);
      EXPECT_FLOAT_EQ(CGIO::MissingFloat(), -3.0e38f);
      EXPECT_EQ(fake.Calls("GetMissingFloat"), 1);
    } else {
      EXPECT_EQ(CGIO::WindowRows(), kUnboundEntryPoint);
      EXPECT_EQ(CGIO::GridIOExit(), kUnboundEntryPoint);
    }
  }
  // Destruction releases only a ready library: GridIOExit, then dlclose.
  const char* exits = std::getenv("FAKE_GRIDIO_EXITS");
  // An unset variable counts as 0 exits, so a binding that never became ready must leave it unset
  // or zero.
  EXPECT_EQ(exits ? std::atoi(exits) : 0, c.ready ? 1 : 0);
  EXPECT_FALSE(CGIO::IsReady());
  // Only the ready case is checked for unloading: SetupAnswersZero was still loaded inside the
  // block, and destruction releases only a ready library.
  if (c.ready) {
    EXPECT_FALSE(LibraryLoaded(c.file));
  }
  // Even the ready case, which answered 1 inside the block, must fall back to the unbound answer
  // once its holder is gone.
  EXPECT_EQ(CGIO::GridExists("/any/grid"), kUnboundEntryPoint);
}

// SetupAnswersZero is the odd row: setup ran once and the file stays loaded, yet the binding is
// not ready. Labels become test name suffixes, so each must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Fakes, BindingStates,
    ::testing::Values(
        BindingCase{"NoLibrary", FAKE_MISSING_PATH, false, false, -1, kUnboundEntryPoint},
        BindingCase{"NoSetup", FAKE_NOSETUP_PATH, false, false, -1, kUnboundEntryPoint},
        BindingCase{"SetupAnswersZero", FAKE_SETUPZERO_PATH, false, true, 1, kUnboundEntryPoint},
        BindingCase{"MissingEntryPoint", FAKE_PARTIAL_PATH, false, false, -1,
                    kUnboundEntryPoint},
        BindingCase{"Ready", FAKE_READY_PATH, true, true, 1, 1}),
    [](const ::testing::TestParamInfo<BindingCase>& info) { return info.param.label; });

TEST(RasterLibrary, ReportsWhyALoadFailed) {
  CRasterLibrary::LoadResult missing = CRasterLibrary::LoadFile(FAKE_MISSING_PATH);
  EXPECT_EQ(missing.state, CRasterLibrary::State::kNoLibrary);
  EXPECT_EQ(missing.library, nullptr);
  EXPECT_NE(missing.error.find("no_such_gridio"), std::string::npos) << missing.error;

  CRasterLibrary::LoadResult partial = CRasterLibrary::LoadFile(FAKE_PARTIAL_PATH);
  EXPECT_EQ(partial.state, CRasterLibrary::State::kMissingEntry);
  EXPECT_NE(partial.error.find("StaGetMinmaxDbl"), std::string::npos) << partial.error;

  CRasterLibrary::LoadResult nosetup = CRasterLibrary::LoadFile(FAKE_NOSETUP_PATH);
  EXPECT_EQ(nosetup.state, CRasterLibrary::State::kNoSetup);
  EXPECT_NE(nosetup.error.find("GridIOSetup"), std::string::npos) << nosetup.error;
}

TEST(RasterLibrary, ReadyLibraryBindsEveryEntryPoint) {
  CRasterLibrary::LoadResult ready = CRasterLibrary::LoadFile(FAKE_READY_PATH);
  ASSERT_EQ(ready.state, CRasterLibrary::State::kReady) << ready.error;
  const CGridIOTable& table = ready.library->Table();
  int bound = 0;
// Expanded once for each entry in the list, adding 1 when that table pointer is set; a single
// unbound entry would give 55 instead of 56.
#define COUNT_BOUND(ret, name, params) bound += table.name != nullptr;
  GRIDIO_ENTRY_POINTS(COUNT_BOUND)
#undef COUNT_BOUND
  EXPECT_EQ(bound, 56);
  EXPECT_EQ(CRasterLibrary::kEntryPointCount, 56);
  // Giving up the library object must be enough to unload the file, with no CGIO holder involved.
  ready.library.reset();
  EXPECT_FALSE(LibraryLoaded(FAKE_READY_PATH));
}

// Without VTR_GRIDIO_LIB the primary name is tried, then the fallback; the error names both.
TEST(RasterLibrary, WithoutOverrideTriesBothNames) {
  // An override would replace the search by name. Either outcome is accepted below, since the
  // machine may or may not have a library.
  unsetenv("VTR_GRIDIO_LIB");
  CRasterLibrary::LoadResult result = CRasterLibrary::Load();
  if (result.state == CRasterLibrary::State::kNoLibrary) {
    EXPECT_NE(result.error.find(GRIDIO_FALLBACK_NAME), std::string::npos) << result.error;
  } else {
    EXPECT_NE(result.library, nullptr);
    // Found through the loader's search (the bare name) or beside the program (a path).
    const std::string file = result.library->File();
    const std::string primary = GRIDIO_PRIMARY_NAME;
    // The size test keeps the subtraction from wrapping below zero. With a 6-character name and an
    // 11-character path, the comparison starts at 4 and covers the slash and the name.
    EXPECT_TRUE(file == primary || (file.size() > primary.size() &&
                                    file.compare(file.size() - primary.size() - 1,
                                                 std::string::npos, "/" + primary) == 0))
        << file;
  }
}

}  // namespace
}  // namespace vantrel
