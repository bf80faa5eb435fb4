// When an identity counts as settled, judged at given clock readings: identities whose mtime
// and ctime differ (the library's stamped changes) at once, others once the coarse clock has
// passed them or their file system was seen stamping from the fine clock, however far the
// coarse clock lags.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "gridio/grid_identity.h"

namespace gridio_test {
namespace {

using corvane_gridio::ClockReading;
using corvane_gridio::SettledAt;
using corvane_gridio::StoredIdentity;

constexpr long long kMs = 1000000;
constexpr long long kSecond = 1000 * kMs;
// A coarse clock reading, mid-second, and the tick of a 250 Hz kernel.
constexpr long long kCoarse = 1700000000LL * kSecond + 123456789;
constexpr long long kTick = 4 * kMs;

StoredIdentity Times(long long mtime, long long ctime) {
  StoredIdentity id;
  id.device = 1;
  id.inode = 2;
  id.size = 4096;
  id.mtime_ns = mtime;
  id.ctime_ns = ctime;
  return id;
}

TEST(GridIdentityRules, SettledByTheTimesOrByTheClocks) {
  struct Case {
    const char* name;
    StoredIdentity id;
    ClockReading clocks;
    bool known_fine;
    bool may_stamp_fine;
    bool settled;
    bool fine_after;
  };
  constexpr long long kWhole = 1700000000 * kSecond;
  // Columns: seen stamping from the fine clock before, of a type that may, settled, seen after.
  const Case kCases[] = {
      {"a kernel stamp of this coarse tick", Times(kCoarse, kCoarse), {kCoarse, kCoarse + kMs},
       false, true, false, false},
      {"a kernel stamp of the last tick", Times(kCoarse - kTick, kCoarse - kTick),
       {kCoarse, kCoarse + kMs}, false, true, true, false},
      // The loaded machine: the coarse clock 6.4 ms behind the fine one, more than its tick,
      // and the file stamped from the fine clock 6 ms after the coarse clock's reading.
      {"a fine stamp while the coarse clock lags more than a tick",
       Times(kCoarse + 6 * kMs, kCoarse + 6 * kMs), {kCoarse, kCoarse + 6400000}, false, true,
       true, true},
      {"a fine stamp less than a tick ahead", Times(kCoarse + kMs, kCoarse + kMs),
       {kCoarse, kCoarse + 2 * kMs}, false, true, true, true},
      // A file system that stamps coarsely, given the latest fine stamp of another file.
      {"a stamp ahead of the coarse clock where stamps are coarse",
       Times(kCoarse + kMs, kCoarse + kMs), {kCoarse, kCoarse + 2 * kMs}, false, false, false,
       false},
      // Stamped before the clock was set back: later than both clocks, which tells nothing of
      // how the file system stamps.
      {"a stamp later than the fine clock", Times(kCoarse + kMs, kCoarse + kMs),
       {kCoarse, kCoarse + kMs / 2}, false, true, false, false},
      {"a file system seen stamping from the fine clock", Times(kCoarse, kCoarse),
       {kCoarse, kCoarse + kMs}, true, true, true, true},
      // The library's stamp: a fine mtime, the kernel's ctime of the same tick.
      {"a stamped mtime beside a ctime of this tick", Times(kCoarse + 2 * kMs, kCoarse),
       {kCoarse, kCoarse + 3 * kMs}, false, false, true, false},
      {"a stamped mtime far ahead of a clock set back", Times(kCoarse + kSecond, kCoarse),
       {kCoarse - 60 * kSecond, kCoarse - 60 * kSecond}, false, false, true, false},
      // Whole seconds: a change within the same second may keep both.
      {"whole seconds that differ, within the second", Times(kWhole + kSecond, kWhole),
       {kWhole + 500 * kMs, kWhole + 501 * kMs}, false, false, false, false},
      {"whole seconds a second on", Times(kWhole + kSecond, kWhole),
       {kWhole + 2 * kSecond + kMs, kWhole + 2 * kSecond + 2 * kMs}, false, false, true, false},
      {"a whole-second mtime beside a finer ctime", Times(kWhole, kCoarse),
       {kCoarse, kCoarse + kMs}, false, false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bool fine = c.known_fine;
    EXPECT_EQ(SettledAt(c.id, c.clocks, c.may_stamp_fine, &fine), c.settled);
    EXPECT_EQ(fine, c.fine_after);
  }
}

// The stamp of a change: later than the mtime before it even when that lies ahead of the clock,
// strictly later on each of two stamps in a row, and different from the ctime the kernel gives.
TEST(GridIdentityRules, AStampMovesTheMtimeForwardPastTheLastOne) {
  char name[] = "/tmp/gridio_stamp_XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  ASSERT_EQ(::write(fd, "cells", 5), 5);
  const long long first = corvane_gridio::StampChange(fd, corvane_gridio::MtimeOf(fd));
  const long long second = corvane_gridio::StampChange(fd, first);
  EXPECT_GT(first, 0);
  EXPECT_GT(second, first) << "two stamps within one tick";
  const long long ahead = second + 3600 * kSecond;  // as if the clock was set back an hour
  EXPECT_EQ(corvane_gridio::StampChange(fd, ahead), ahead + 1);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec * kSecond + st.st_mtim.tv_nsec, ahead + 1);
  EXPECT_NE(st.st_mtim.tv_sec * kSecond + st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec * kSecond + st.st_ctim.tv_nsec);
  ::close(fd);
}

}  // namespace
}  // namespace gridio_test
