#include "shell/store_root_check.h"

#include <memory>
#include <vector>

#include "objstore/object_store.h"
#include "objstore/open_store.h"

namespace vantrel {

const char* const kStoreLogFolder = "corvane-logs";

bool IsStoreRootText(const std::string& root) { return objstore::IsStoreRoot(root); }

bool CheckStoreRoot(const std::string& root, std::string* error) {
  objstore::StoreAddress address;
  std::string why;
  if (!objstore::ParseStoreRoot(root, &address, &why)) {
    *error = "the store root " + root + " is not valid: " + why;
    return false;
  }
  const std::unique_ptr<objstore::ObjectStore> store = objstore::OpenStore(address, &why);
  if (!store) {
    *error = "cannot open the store of " + root + ": " + why;
    return false;
  }
  // The server's own folder below the prefix holds a few objects at most, so the listing is one
  // short answer however many grids the prefix holds; it needs the rights every listing needs.
  const std::string own = (address.prefix.empty() ? "" : address.prefix + "/") + ".corvane/";
  std::vector<objstore::ObjectInfo> objects;
  std::vector<std::string> prefixes;
  const objstore::StoreResult listed = store->List(own, "/", &objects, &prefixes);
  if (!listed.ok()) {
    *error = "cannot reach the store root " + root + ": " + listed.message;
    return false;
  }
  return true;
}

}  // namespace vantrel
