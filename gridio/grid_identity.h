#pragma once
// A stored grid's identity: what a host that keeps a grid's cells (or figures computed from
// them) compares to tell whether the grid is still the one it read. Any change of the cells
// changes it: a write in place moves the data file's size or times, a replacement renames
// another file (another inode) over it, and a removal leaves no identity at all.
//
// File times come from a clock that moves in ticks (a few milliseconds; a whole second on file
// systems that keep no more), so two changes within one tick may leave the times alike. An
// identity is therefore "settled" only once a later change is bound to show in it: the coarse
// clock has moved past the file's times, or the file lies on a file system that stamps changes
// from the fine clock (seen once by a change time less than a tick ahead of the coarse clock):
// kernels that do so stamp the next change of a file whose times were looked at since its last
// change from the fine clock, later than those times, and they have just been looked at. A
// holder should trust an unchanged identity only when it was settled while no writer could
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

// The file whose identity stands for the cells of a grid of `kind` in `folder`: the GeoTIFF,
// or an ArcInfo grid's cell file (its header when there is none).
std::string IdentityFile(const std::string& folder, GridKind kind);

// The identity of the grid in `folder` now; false when it holds no grid or its file cannot be
// looked at. `*settled` tells whether a later change is bound to show (see above).
bool ReadGridIdentity(const std::string& folder, StoredIdentity* out, bool* settled);

}  // namespace corvane_gridio
