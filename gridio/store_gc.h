#pragma once
// Collecting what a store area (store_grid.h) keeps for no one: versions no reader can still
// be on its way to (store_version.h), and the objects that no kept version names any more: left
// by a writer that stopped before its commit, by a commit that folded packs into a new base, by
// a replacement, or by a kill.
//
// Versions: a grid's head always stays (its sequence number is what the next commit counts
// on, so no version key is ever made twice). An older version goes once the version after it
// is older than the grace time: a reader that listed the versions while that one was the head
// has had the grace time to fetch it and the objects it names.
// Mark: every object named by a version kept (a tombstone names those of the version it ended,
// but only while younger than the grace time). Sweep: every object under AREA/.corvane/objects/
// not marked and last written longer ago than the grace time (a writer uploads its objects
// before the version that names them, so a young unnamed object may be one whose commit is on
// its way). The versions go before the objects they alone named.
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
  int versions = 0;           // versions read (those kept)
  int marked = 0;             // objects named by them
  std::vector<std::string> versions_removed;  // version keys removed (or, in a dry run, to remove)
  int kept_young = 0;         // unnamed objects within the grace time
  std::vector<std::string> swept;  // object keys removed (or, in a dry run, to remove)
  bool ok = false;  // false when a listing or a version could not be read: nothing removed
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
