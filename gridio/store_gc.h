#pragma once
// Collecting the objects of a store area (store_grid.h) that no pointer names any more: left by
// a writer that stopped before its commit, by a commit that folded packs into a new base, by a
// replacement, or by a kill.
//
// Mark: every object named by a pointer under the area (a live grid's, or a tombstone's younger
// than the grace time: a reader that resolved the grid just before its kill may still be
// fetching). Sweep: every object under AREA/.corvane/objects/ not marked and last written longer
// ago than the grace time (a writer uploads its objects before the pointer that names them, so
// a young unnamed object may be one whose commit is on its way). Tombstones themselves stay:
// removing one cannot be made conditional, and a grid may be made anew over it meanwhile.
//
// A copy names the objects of the version it copied; a collection that marks while a copy is
// made of a grid that is replaced in the same moment may miss them. Run it when no such copy is
// under way, or with a grace time that no copy comes near.

#include <cstdint>
#include <string>
#include <vector>

#include "objstore/object_store.h"

namespace corvane_gridio {

struct GcReport {
  int pointers = 0;           // pointers read
  int marked = 0;             // objects named by them
  int kept_young = 0;         // unnamed objects within the grace time
  std::vector<std::string> swept;  // keys removed (or, in a dry run, to remove)
  bool ok = false;            // false when a listing or a pointer could not be read: nothing swept
  std::string message;
};

// Collects the area `area` (a prefix; empty for the bucket's top) of `store`, as of `now_s`
// (seconds since the epoch), keeping unnamed objects written within `grace_s` seconds.
// `dry_run`: reports what would go and removes nothing.
GcReport CollectGarbage(vantrel::objstore::ObjectStore* store, const std::string& area,
                        std::int64_t grace_s, std::int64_t now_s, bool dry_run);

// The grace time in seconds: VTR_STORE_GC_GRACE_S when it is a whole number, else an hour.
std::int64_t DefaultGraceSeconds();

}  // namespace corvane_gridio
