// The farm's shared access window under a store root: one small object in the server's own
// folder below the prefix. The first window of a mode-1 farm is put only when no object is
// there (one server's first window wins across every host); a mode-2 setup replaces the version
// this server last saw (If-Match), looking again when another server replaced it meanwhile.
// Each request reads the object once (a GET: one round trip, body and ETag together) and
// parses it only when its ETag changed.
#include <string>

#include "cache/cache_state.h"
#include "cache/farm_window.h"
#include "objstore/object_store.h"
#include "shell/farm_name.h"
#include "storage/gio.h"
#include "storage/grid_root.h"

namespace vantrel {
namespace {

// Tries of a mode-2 replacement, each after another server's replacement came between.
constexpr int kReplaceTries = 8;

// The version of the object this process last read or put: its key and ETag (empty: absent).
struct KnownObject {
  std::string key;
  std::string etag;
};

KnownObject& Known() {
  static KnownObject known;
  return known;
}

objstore::ObjectStore* WindowStore() { return CGIO::Root().Store(); }

void StoreLog(const std::string& what, const objstore::StoreResult& result) {
  CacheLog("Access window setup error: " + what + " the farm's window object " + FarmWindowKey() +
               ": " + result.message,
           true);
}

}  // namespace

std::string FarmWindowKey() {
  return CGIO::Root().StoreKey(".corvane/farm/" + FarmNameSetting() + ".window");
}

bool CFarmWindow::ChangedStoreWindow(CGridWindow* window) {
  objstore::ObjectStore* store = WindowStore();
  if (store == nullptr) return false;
  const std::string key = FarmWindowKey();
  std::string text;
  const objstore::StoreResult got = store->Get(key, &text);
  // A store that does not answer changes nothing: the window in force stays until it does.
  if (!got.ok() && got.status != objstore::StoreStatus::kNotFound) return false;
  const std::string etag = got.ok() ? got.etag : std::string();
  KnownObject& known = Known();
  if (known.key == key && known.etag == etag) return false;
  known = KnownObject{key, etag};
  if (!got.ok()) return false;
  if (text.size() >= kMostBytes || !Parse(text, window)) {
    CacheLog("Access window setup error: the farm's window object " + key + " holds no window",
             true);
    return false;
  }
  return true;
}

FarmPublishResult CFarmWindow::PublishStoreWindow(const CGridWindow& window, FarmPublish how,
                                                  CGridWindow* winner) {
  objstore::ObjectStore* store = WindowStore();
  if (store == nullptr) {
    CacheLog("Access window setup error: the store of the root could not be opened", true);
    return FarmPublishResult::kFailed;
  }
  const std::string key = FarmWindowKey();
  const std::string text = Format(window);
  using objstore::PutCondition;
  if (how == FarmPublish::kFirstWins) {
    const objstore::StoreResult put =
        store->Put(key, text.data(), text.size(), PutCondition::kIfAbsent, std::string());
    if (put.ok()) {
      Known() = KnownObject{key, put.etag};
      return FarmPublishResult::kPublished;
    }
    if (put.status == objstore::StoreStatus::kPreconditionFailed) {
      Known() = KnownObject{};
      if (ChangedStoreWindow(winner)) return FarmPublishResult::kTaken;
    }
    StoreLog("cannot put", put);
    return FarmPublishResult::kFailed;
  }
  // The version this server saw last is the one it replaces; when another server's came
  // between, this one looks again and replaces that, so the last setup's window is the farm's.
  std::string etag = Known().key == key ? Known().etag : std::string();
  bool looked = Known().key == key;
  objstore::StoreResult put;
  for (int attempt = 0; attempt < kReplaceTries; ++attempt) {
    if (!looked) {
      objstore::ObjectInfo info;
      const objstore::StoreResult head = store->Head(key, &info);
      if (!head.ok() && head.status != objstore::StoreStatus::kNotFound) {
        StoreLog("cannot look at", head);
        return FarmPublishResult::kFailed;
      }
      etag = head.ok() ? head.etag : std::string();
    }
    put = store->Put(key, text.data(), text.size(),
                     etag.empty() ? PutCondition::kIfAbsent : PutCondition::kIfMatch, etag);
    if (put.ok()) {
      Known() = KnownObject{key, put.etag};
      return FarmPublishResult::kPublished;
    }
    // Another server's version came between, or the object went since this one looked.
    const bool stale = put.status == objstore::StoreStatus::kPreconditionFailed ||
                       (put.status == objstore::StoreStatus::kNotFound && !etag.empty());
    if (!stale) break;
    looked = false;
  }
  StoreLog("cannot replace", put);
  return FarmPublishResult::kFailed;
}

}  // namespace vantrel
