// The real raster library with its Nth PutWindowRow failing, as other tests use it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "storage/gio.h"
#include "tests/storage/fake_library.h"
#include "tests/support/server_process.h"

namespace vantrel {
namespace {

TEST(FailingLibrary, OnlyTheNthRowWriteFailsAndEverythingElseIsReal) {
  // Set before the first write, because the module reads the variable at each put call and counts
  // only while it is set.
  setenv("FAKE_GRIDIO_FAIL_PUT_ROW", "2", 1);
  testing_support::FakeGridio library(FAKE_FAILING_PATH);
  ASSERT_TRUE(CGIO::IsReady());
  testing_support::TempDir dir;
  const double box[4] = {0, 0, 4, 3};
  double adjusted[4];
  ASSERT_GE(CGIO::AccessWindowSet(box, 1, adjusted), 0);
  ASSERT_EQ(CGIO::WindowRows(), 3);
  const std::string path = dir.Sub("g");
  const int handle =
      CGIO::CellLayerCreate(path, CGridAccess::kReadWrite, CLayerIo::kCells, 1, 1, box);
  ASSERT_GE(handle, 0);
  // One value per column: the box is 4 wide with cells of 1.
  std::vector<int> row(4, 7);
  std::vector<int> results;
  // Row 1 is the second call and gets -1; row 2 brings the count to 3, which no longer equals 2,
  // so it reaches the real library.
  for (int r = 0; r < 3; ++r) results.push_back(CGIO::PutWindowRow(handle, r, row.data()));
  CGIO::CellLyrClose(handle);
  unsetenv("FAKE_GRIDIO_FAIL_PUT_ROW");
  EXPECT_GE(results[0], 0);
  EXPECT_EQ(results[1], -1);
  EXPECT_GE(results[2], 0);
  // One failed row does not undo the grid.
  EXPECT_NE(CGIO::GridExists(path), 0);
}

}  // namespace
}  // namespace vantrel
