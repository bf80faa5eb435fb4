#include "gridio/store_gc.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "gridio/store_pointer.h"
#include "gridio/store_version.h"

namespace corvane_gridio {

using vantrel::objstore::ObjectInfo;
using vantrel::objstore::StoreStatus;

namespace {

// One version found in the listing.
struct Listed {
  std::uint64_t sequence;
  const ObjectInfo* info;
};

// The versions listed, by grid key, oldest first.
std::map<std::string, std::vector<Listed>> VersionsByGrid(const std::vector<ObjectInfo>& all) {
  std::map<std::string, std::vector<Listed>> grids;
  for (const ObjectInfo& info : all) {
    std::string key;
    std::uint64_t sequence = 0;
    if (ParseVersionKey(info.key, &key, &sequence)) grids[key].push_back({sequence, &info});
  }
  for (auto& grid : grids) {
    std::sort(grid.second.begin(), grid.second.end(),
              [](const Listed& a, const Listed& b) { return a.sequence < b.sequence; });
  }
  return grids;
}

}  // namespace

std::int64_t DefaultGraceSeconds() {
  const char* text = std::getenv("VTR_STORE_GC_GRACE_S");
  char* end = nullptr;
  const long long v = text != nullptr ? std::strtoll(text, &end, 10) : -1;
  return end != nullptr && end != text && *end == '\0' && v >= 0 ? v : 3600;
}

GcReport CollectGarbage(vantrel::objstore::ObjectStore* store, const std::string& area,
                        std::int64_t grace_s, std::int64_t now_s, bool dry_run) {
  GcReport report;
  const std::string top = area.empty() ? std::string() : area + "/";
  const std::string objects_prefix = top + ".corvane/objects/";
  // The objects are listed before the versions: an object uploaded after its listing is not
  // swept this time, and one listed is named by any version made before the versions' listing.
  std::vector<ObjectInfo> objects, everything;
  std::vector<std::string> folded;  // none without a delimiter
  if (!store->List(objects_prefix, "", &objects, &folded).ok() ||
      !store->List(top, "", &everything, &folded).ok()) {
    report.message = "the area cannot be listed";
    return report;
  }
  std::set<std::string> marked;
  std::vector<std::string> old_versions;
  for (const auto& grid : VersionsByGrid(everything)) {
    const std::vector<Listed>& versions = grid.second;
    for (std::size_t i = 0; i < versions.size(); ++i) {
      const ObjectInfo& info = *versions[i].info;
      // The head stays; an older version once the one after it is older than the grace time.
      if (i + 1 < versions.size() && versions[i + 1].info->mtime_s + grace_s < now_s) {
        old_versions.push_back(info.key);
        continue;
      }
      std::string body;
      const auto got = store->Get(info.key, &body);
      if (got.status == StoreStatus::kNotFound) continue;  // another collector's
      StorePointer p;
      if (!got.ok() || !DecodePointer(body, &p)) {
        // A version that cannot be read might name anything: nothing is removed.
        report.message = "version " + info.key + " cannot be read";
        return report;
      }
      ++report.versions;
      if (!p.live && p.written_s + grace_s < now_s) continue;  // an old tombstone keeps nothing
      for (const std::string& key : p.Objects()) marked.insert(key);
      marked.insert(objects_prefix + p.id + ".stats");
    }
  }
  // The versions first: a collection stopped after them leaves objects the next one finds
  // unnamed, never a version naming objects that are gone.
  for (const std::string& key : old_versions) {
    if (!dry_run) {
      const auto gone = store->Delete(key);
      if (!gone.ok() && gone.status != StoreStatus::kNotFound) {
        report.message = "cannot remove " + key + ": " + gone.message;
        return report;
      }
    }
    report.versions_removed.push_back(key);
  }
  report.marked = static_cast<int>(marked.size());
  for (const ObjectInfo& info : objects) {
    if (marked.count(info.key) != 0) continue;
    if (info.mtime_s + grace_s >= now_s) {
      ++report.kept_young;
      continue;
    }
    if (!dry_run) {
      const auto gone = store->Delete(info.key);
      if (!gone.ok() && gone.status != StoreStatus::kNotFound) {
        report.message = "cannot remove " + info.key + ": " + gone.message;
        continue;
      }
    }
    report.swept.push_back(info.key);
  }
  report.ok = report.message.empty();
  return report;
}

}  // namespace corvane_gridio
