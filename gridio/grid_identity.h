#pragma once
// A stored grid's identity: what a host that keeps a grid's cells (or figures computed from
// them) compares to tell whether the grid is still the one it read. Any change of the cells
// changes it: a write in place moves the data file's size or times, a replacement renames
// another file (another inode) over it, and a removal leaves no identity at all.
//
// File times come from a clock that moves in ticks (a few milliseconds; a whole second on file
// systems that keep no more), so two changes within one tick may leave the times alike. An
// identity is "settled" once a later change is bound to show in it. The contract:
//
//  1. The kernel stamps a change it makes to a file (write, truncation, allocation, a store
//     through a mapping) with one time t: the mtime becomes t unless it already is t, the ctime
//     becomes t unless it already is t (or, on kernels that stamp from the fine clock, a fine
//     time later than the ctime last looked at). Both are kept at the file system's one
//     granularity, and the ctime is a change time (not a creation time). No program can set the
//     ctime: setting the times stamps it with t as well.
//  2. Hence an identity whose mtime and ctime differ is settled at once: after a kernel-stamped
//     change either the mtime moved, or it was t already and then the ctime moved (it cannot be
//     t too). This holds whatever the clocks do (a clock set back included). It is taken only
//     where both times have a part below the second: file systems that keep whole seconds (or
//     two, with a creation time for ctime) are left to rule 4.
//  3. This library's writers stamp their changes (StampChange): once a change is stored, the
//     data file's mtime is set to the fine clock, or just past the mtime it had before the
//     change when that is later (a clock set back), so every change made here moves the mtime
//     forward, even two within one tick, and an identity never comes back. The kernel then
//     stamps the ctime with its own clock, which almost always differs from the fine mtime: so
//     what they leave is settled by rule 2 without waiting.
//  4. Any other identity (a change by another program leaves mtime == ctime) is settled once
//     the coarse clock has moved past its times (a later coarse stamp is then later), or when
//     the file system was seen stamping from the fine clock: a ctime later than the coarse
//     clock and not later than the fine clock, on a file system of a type that does so (ext4,
//     xfs, btrfs, tmpfs; on others the kernel's coarse stamps may run ahead of the coarse clock
//     too, by the latest fine stamp it gave any file). The kernel keeps the coarse clock at the fine
//     clock's value at its last update, so never ahead of it; how far behind it lags has no
//     bound (a tick that comes late on a loaded machine), so the fine clock, not the tick,
//     bounds the test. Kernels that stamp from the fine clock stamp the next change of a file
//     whose times were looked at since its last change later than those times.
//  5. Not seen: a program that restores the mtime the file had (to hide its change) within the
//     tick of the kernel's last ctime stamp, and stores through a mapping made writable earlier
//     (no change after the first is stamped); no identity made of file times sees those.
//
// A holder should trust an unchanged identity only when it was settled while no writer could
// change the grid (under its lock).

#include <string>

#include "gridio/grid_folder.h"

namespace corvane_gridio {

struct StoredIdentity {
  long long device = 0, inode = 0, size = 0, mtime_ns = 0, ctime_ns = 0;
  bool operator==(const StoredIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtime_ns == o.mtime_ns &&
           ctime_ns == o.ctime_ns;
  }
  bool operator!=(const StoredIdentity& o) const { return !(*this == o); }
};

// The clocks an identity is judged against, read just after the file was looked at.
struct ClockReading {
  long long coarse_ns = 0;  // CLOCK_REALTIME_COARSE
  long long fine_ns = 0;    // CLOCK_REALTIME
};

// Whether `id` is settled (rules 2 and 4) at `clocks`. `may_stamp_fine`: its file system is of
// a type that stamps from the fine clock on kernels that do; `fine_device`: it was seen doing
// so, set when this look shows it.
bool SettledAt(const StoredIdentity& id, const ClockReading& clocks, bool may_stamp_fine,
               bool* fine_device);

// The file whose identity stands for the cells of a grid of `kind` in `folder`: the GeoTIFF,
// or an ArcInfo grid's cell file (its header when there is none).
std::string IdentityFile(const std::string& folder, GridKind kind);

// The identity of the grid in `folder` now; false when it holds no grid or its file cannot be
// looked at. `*settled` tells whether a later change is bound to show (see above).
bool ReadGridIdentity(const std::string& folder, StoredIdentity* out, bool* settled);

// The mtime of the file open at `fd` (of the file at `path`), or 0 when it cannot be looked at.
long long MtimeOf(int fd);
long long MtimeOf(const std::string& path);

// Stamps a change this library stored in the file open at `fd` (rule 3), under the grid's
// lock: its mtime becomes the fine clock's time, or `after_ns` + 1 ns when that is later,
// raised to the next whole second (or two) where the file system keeps no finer times. The
// mtime given, or 0 when none later than `after_ns` could be given (the file then keeps the
// kernel's stamp, and rule 4 applies).
long long StampChange(int fd, long long after_ns);

}  // namespace corvane_gridio
