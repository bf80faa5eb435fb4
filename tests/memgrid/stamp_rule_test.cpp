// Which stamp a solid layer trusts after its own write and after a read: a local grid's always
// (its lock kept others out); a store grid's after a write only when the new version was made
// from the one it compared, after a read only when no commit came across the read.
#include <gtest/gtest.h>

#include "gridio/gridio.h"
#include "memgrid/grid_writer.h"

namespace vantrel {
namespace {

constexpr long long kStore = GRIDIO_STORE_DEVICE;

TEST(StampAfterOwnWrite, TrustsAStoreVersionOnlyWhenMadeFromTheOneCompared) {
  const CGridStamp local_before{2049, 77, 4096, 1000, 1000};
  const CGridStamp local_after{2049, 77, 4096, 2000, 2000};
  const CGridStamp compared{kStore, 111, 50, 0, 0};
  const CGridStamp next{kStore, 222, 111, 0, 0};       // made from the version compared
  const CGridStamp raced{kStore, 333, 999, 0, 0};      // another commit came between
  struct Case {
    const char* what;
    CGridStamp compared, after, trusted;
  } cases[] = {
      {"local grid", local_before, local_after, local_after},
      {"store, own version next", compared, next, next},
      {"store, another server's commit between", compared, raced, CGridStamp{}},
      {"store, nothing compared", CGridStamp{}, next, CGridStamp{}},
      {"store after a local stamp (another root)", local_before, next, CGridStamp{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StampAfterOwnWrite(c.compared, c.after), c.trusted) << c.what;
  }
}

TEST(StampAfterRead, TrustsAStoreVersionOnlyWhenUnchangedAcrossTheRead) {
  const CGridStamp local_before{2049, 77, 4096, 1000, 1000};
  const CGridStamp local_after{2049, 77, 4096, 2000, 2000};
  const CGridStamp version{kStore, 111, 50, 0, 0};
  const CGridStamp newer{kStore, 222, 111, 0, 0};
  struct Case {
    const char* what;
    CGridStamp before, after, trusted;
  } cases[] = {
      {"local grid (its open layer kept writers out)", local_before, local_after, local_after},
      {"store, no commit across the read", version, version, version},
      {"store, a commit across the read", version, newer, CGridStamp{}},
      {"store, made during the read", CGridStamp{}, version, CGridStamp{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StampAfterRead(c.before, c.after), c.trusted) << c.what;
  }
}

}  // namespace
}  // namespace vantrel
