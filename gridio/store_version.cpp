#include "gridio/store_version.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace corvane_gridio {

using vantrel::objstore::ObjectInfo;
using vantrel::objstore::PutCondition;
using vantrel::objstore::StoreResult;
using vantrel::objstore::StoreStatus;

namespace {

constexpr char kVersionsFolder[] = "/.corvane/versions/";
constexpr std::size_t kVersionsFolderLength = sizeof kVersionsFolder - 1;
// A version's name is kLast - its sequence number, in kDigits digits: the newer a version, the
// earlier its name sorts, so that the head is the first key a listing answers.
constexpr std::uint64_t kLast = 9999999999999999999ULL;
constexpr std::size_t kDigits = 19;
// Version bodies kept in memory at most; all are forgotten at once past it (each costs one GET
// to learn again).
constexpr std::size_t kKeptVersions = 4096;

// Version pointers the process has read or written, by bucket, key and ETag. Made on first use
// and freed by ForgetVersions (GridIOExit), not by a static destructor: a host may call in from
// its static destructors, and once the library is unloaded nothing would hold the block.
struct KeptVersions {
  std::mutex lock;
  std::map<std::string, StorePointer> by_name;
};
KeptVersions* g_kept = nullptr;

KeptVersions& Kept() {
  if (g_kept == nullptr) g_kept = new KeptVersions();
  return *g_kept;
}

std::string KeptName(const StoreGrid& grid, const std::string& key, const std::string& etag) {
  return grid.bucket + '\n' + key + '\n' + etag;
}

void Keep(const StoreGrid& grid, const std::string& key, const std::string& etag,
          const StorePointer& p) {
  if (etag.empty()) return;  // nothing to tell this body from another under the same key
  KeptVersions& kept = Kept();
  std::lock_guard<std::mutex> hold(kept.lock);
  if (kept.by_name.size() >= kKeptVersions) kept.by_name.clear();
  kept.by_name[KeptName(grid, key, etag)] = p;
}

bool Kept(const StoreGrid& grid, const std::string& key, const std::string& etag,
          StorePointer* p) {
  if (etag.empty()) return false;
  KeptVersions& kept = Kept();
  std::lock_guard<std::mutex> hold(kept.lock);
  const auto found = kept.by_name.find(KeptName(grid, key, etag));
  if (found == kept.by_name.end()) return false;
  *p = found->second;
  return true;
}

// The version under `key`, fetched and kept. kNotFound when it is gone, kError when it cannot
// be read or is no pointer.
StoreStatus FetchVersion(const StoreGrid& grid, const std::string& key, StorePointer* p) {
  std::string body;
  const StoreResult got = grid.store->Get(key, &body);
  if (!got.ok()) return got.status == StoreStatus::kNotFound ? got.status : StoreStatus::kError;
  if (!DecodePointer(body, p)) return StoreStatus::kError;
  Keep(grid, key, got.etag, *p);
  return StoreStatus::kOk;
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string VersionsPrefix(const std::string& key) { return key + kVersionsFolder; }

std::string VersionKey(const std::string& key, std::uint64_t sequence) {
  char digits[kDigits + 1];
  std::snprintf(digits, sizeof digits, "%019llu",
                static_cast<unsigned long long>(kLast - std::min(sequence, kLast)));
  return VersionsPrefix(key) + digits;
}

bool ParseVersionKey(const std::string& version_key, std::string* grid_key,
                     std::uint64_t* sequence) {
  if (version_key.size() <= kVersionsFolderLength + kDigits) return false;
  const std::size_t folder = version_key.size() - kDigits - kVersionsFolderLength;
  if (version_key.compare(folder, kVersionsFolderLength, kVersionsFolder) != 0) return false;
  std::uint64_t n = 0;  // at most kLast: 19 digits never overflow
  for (std::size_t i = version_key.size() - kDigits; i < version_key.size(); ++i) {
    const char c = version_key[i];
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n == kLast || folder == 0) return false;  // sequence numbers start at 1; a grid has a key
  *grid_key = version_key.substr(0, folder);
  *sequence = kLast - n;
  return true;
}

StoreHead ReadHead(const StoreGrid& grid) {
  const std::string prefix = VersionsPrefix(grid.key);
  // A second look only when the version listed was removed before it could be fetched (the
  // collector removes a version once its successor is older than the grace time).
  for (int look = 0; look < 2; ++look) {
    StoreHead head;
    std::vector<ObjectInfo> objects;
    std::vector<std::string> folded;
    if (!grid.store->List(prefix, "/", &objects, &folded).ok()) return head;
    const ObjectInfo* newest = nullptr;
    for (const ObjectInfo& info : objects) {
      std::string key;
      std::uint64_t sequence = 0;
      if (!ParseVersionKey(info.key, &key, &sequence) || key != grid.key) continue;
      if (newest == nullptr || sequence > head.sequence) {
        newest = &info;
        head.sequence = sequence;
      }
    }
    if (newest == nullptr) {
      head.state = StoreHead::State::kNone;
      return head;
    }
    if (!Kept(grid, newest->key, newest->etag, &head.pointer)) {
      const StoreStatus got = FetchVersion(grid, newest->key, &head.pointer);
      if (got == StoreStatus::kNotFound) continue;
      if (got != StoreStatus::kOk) return StoreHead();
    }
    head.state = head.pointer.live ? StoreHead::State::kLive : StoreHead::State::kDeleted;
    return head;
  }
  return StoreHead();
}

CommitResult CommitVersion(const StoreGrid& grid, const StoreHead& over, StorePointer* next) {
  next->written_s = NowSeconds();
  const std::string key = VersionKey(grid.key, over.sequence + 1);
  const std::string body = EncodePointer(*next);
  const StoreResult put =
      grid.store->Put(key, body.data(), body.size(), PutCondition::kIfAbsent, std::string());
  if (put.ok()) {
    Keep(grid, key, put.etag, *next);
    return CommitResult::kDone;
  }
  // A create answered with a failure may still have landed (an answer lost on the way, a store
  // that reports a cancelled race as a server error): the version there says whose it is.
  StorePointer there;
  if (FetchVersion(grid, key, &there) == StoreStatus::kOk) {
    return there.id == next->id ? CommitResult::kDone : CommitResult::kLost;
  }
  return put.status == StoreStatus::kPreconditionFailed ? CommitResult::kLost
                                                        : CommitResult::kFailed;
}

void ForgetVersions() {
  delete g_kept;
  g_kept = nullptr;
}

}  // namespace corvane_gridio
