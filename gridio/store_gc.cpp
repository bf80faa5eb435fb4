#include "gridio/store_gc.h"

#include <cstdlib>
#include <set>

#include "gridio/store_pointer.h"

namespace corvane_gridio {

using vantrel::objstore::ObjectInfo;
using vantrel::objstore::StoreStatus;

namespace {

constexpr char kPointerName[] = "grid.ptr";
constexpr std::size_t kPointerLength = sizeof kPointerName - 1;

bool IsPointerKey(const std::string& key) {
  if (key.size() < kPointerLength || key.compare(key.size() - kPointerLength, kPointerLength,
                                                 kPointerName) != 0) {
    return false;
  }
  return key.size() == kPointerLength || key[key.size() - kPointerLength - 1] == '/';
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
  // The objects are listed before the pointers are read: an object uploaded after its listing
  // is not swept this time, and one listed is named by any pointer written before it is read.
  std::vector<ObjectInfo> objects, everything;
  std::vector<std::string> folded;  // none without a delimiter
  if (!store->List(objects_prefix, "", &objects, &folded).ok() ||
      !store->List(top, "", &everything, &folded).ok()) {
    report.message = "the area cannot be listed";
    return report;
  }
  std::set<std::string> marked;
  for (const ObjectInfo& info : everything) {
    if (!IsPointerKey(info.key)) continue;
    std::string body;
    const auto got = store->Get(info.key, &body);
    if (got.status == StoreStatus::kNotFound) continue;
    StorePointer p;
    if (!got.ok() || !DecodePointer(body, &p)) {
      // A pointer that cannot be read might name anything: nothing is swept.
      report.message = "pointer " + info.key + " cannot be read";
      return report;
    }
    ++report.pointers;
    if (!p.live && p.written_s + grace_s < now_s) continue;  // an old tombstone keeps nothing
    for (const std::string& key : p.Objects()) marked.insert(key);
    marked.insert(objects_prefix + p.id + ".stats");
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
