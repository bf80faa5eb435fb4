#pragma once
// The versions of a grid on an object store, and the commit that adds one.
//
// Every version of a grid is an object of its own that is written once and never changes:
// KEY/.corvane/versions/NNNNNNNNNNNNNNNNNNN, holding the version's pointer (store_pointer.h).
// Its name is 9999999999999999999 less its sequence number (1, 2, ...), in 19 decimal digits:
// the newest version's name sorts first, so that a listing's first key is the head. The library refuses
// ".corvane" in any grid path, so no grid and no name a client gives lies in that folder.
//
// The head, the grid as it is now, is the version with the highest sequence number. A commit
// creates the next one, head + 1, on the condition that no object has that key
// (If-None-Match: *): of two writers based on one head exactly one creates it, the other's create
// fails and it knows another commit came first. Stores that take a conditional create as the
// one atomic step (radosgw, S3, the local folder) need nothing else; a conditional replacement
// (If-Match) is not relied on, since radosgw now and then lets two racing replacers both win.
// A kill creates a tombstone as the next version; a grid made again after it is the one after.
//
// Resolving the head is one listing of the versions folder: the listing names every version
// still kept (the collector, store_gc.h, removes old ones), so the highest one listed is the
// head, with nothing to guess and no clock to trust; a store whose listing shows an object once
// its PUT has been answered (radosgw, S3, the local folder) makes it exact. A listing answers
// up to 1000 keys a page, so it is one request while a grid keeps fewer versions than that; its
// answer grows with the versions kept (those of the last grace time, and all of them until the
// collector runs). The version's
// body is then fetched only when the process has not seen that version before: versions never
// change, so bodies are kept in memory by key and ETag (the ETag guards against a store wiped
// and made again, whose keys start over).

#include <cstdint>
#include <string>

#include "gridio/store_grid.h"
#include "gridio/store_pointer.h"

namespace corvane_gridio {

// The versions folder of the grid `key` ("KEY/.corvane/versions/") and one version's key in it.
std::string VersionsPrefix(const std::string& key);
std::string VersionKey(const std::string& key, std::uint64_t sequence);
// The grid key and sequence number of a version's key; false for any other key.
bool ParseVersionKey(const std::string& version_key, std::string* grid_key,
                     std::uint64_t* sequence);

// What a grid's head says now.
struct StoreHead {
  enum class State { kNone, kLive, kDeleted, kError } state = State::kError;
  StorePointer pointer;        // when live or deleted
  std::uint64_t sequence = 0;  // the head's sequence number; 0 when there is no version
  bool live() const { return state == State::kLive; }
};
StoreHead ReadHead(const StoreGrid& grid);

enum class CommitResult {
  kDone,    // the new version is the head (or was, for a moment: a later one may follow it)
  kLost,    // another commit made the version after `over` first
  kFailed,  // the store failed; nothing was committed as far as can be told
};

// Creates `*next` (its written time set now) as the version after `over`. A create the store
// answered with a failure is looked at again: when the version there is `*next` (its id), the
// create did land and the commit is done.
CommitResult CommitVersion(const StoreGrid& grid, const StoreHead& over, StorePointer* next);

// Forgets the version bodies the process keeps (tests, with DropStores).
void ForgetVersions();

}  // namespace corvane_gridio
