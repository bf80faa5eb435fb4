// A prefix in an object store as the root ("/vsis3/BUCKET/PREFIX"): paths confined by text
// alone (an object store has no links and no real path to resolve), grids as pointer objects
// the raster library reads, folders as key prefixes listed with a delimiter.
#include <memory>
#include <string>
#include <vector>

#include "objstore/object_store.h"
#include "objstore/open_store.h"
#include "shell/paths.h"
#include "storage/gio.h"
#include "storage/grid_root.h"

namespace vantrel {
namespace {

// The server's own objects (immutable grid objects, the farm's window) live in this folder
// right below the root; no client name may reach into it.
constexpr const char kOwnFolder[] = ".corvane";

class CStoreRoot : public CGridRoot {
 public:
  explicit CStoreRoot(const std::string& root) {
    std::string error;
    if (!objstore::ParseStoreRoot(root, &m_Address, &error)) return;
    m_Root = "/vsis3/" + m_Address.bucket + (m_Address.prefix.empty() ? "" : "/" + m_Address.prefix);
    // A store that cannot be opened leaves every path refused; the server's start-up check
    // says why before any request comes.
    m_Store = objstore::OpenStore(m_Address, &error);
  }

  bool IsStore() const override { return true; }
  std::string Text() const override { return m_Root; }

  bool ConfineFolder(const std::string& path, std::string* real) override {
    return m_Store != nullptr && StoreConfine(m_Root, path, real);
  }

  bool ConfineGrid(const std::string& path, std::string* real) override {
    std::string normal;
    if (!ConfineFolder(path, &normal) || normal == m_Root) return false;
    *real = std::move(normal);
    return true;
  }

  CListResult ListGrids(const std::string& real, std::vector<std::string>* names) override {
    std::vector<std::string> folders;
    bool anything = false;
    if (!SubFolders(real, &folders, &anything)) return CListResult::kFailed;
    // The root is there while the store is; another folder is there while a key lies below it.
    if (!anything && real != m_Root) return CListResult::kNoFolder;
    for (const std::string& leaf : folders) {
      if (CGIO::GridExists(real + "/" + leaf) != 0) names->push_back(leaf);
    }
    return CListResult::kListed;
  }

  // A store has no folders to make room in: a new grid's pointer takes the place of whatever
  // the raster library left there (a tombstone).
  bool FolderInTheWay(const std::string&) override { return false; }
  bool RemoveFolder(const std::string&) override { return true; }

  bool HoldsGrids(const std::string& real) override {
    std::vector<std::string> folders;
    bool anything = false;
    // A folder that cannot be looked into may hold grids: no grid is made over it.
    if (!SubFolders(real, &folders, &anything)) return true;
    for (const std::string& leaf : folders) {
      if (CGIO::GridExists(real + "/" + leaf) != 0) return true;
    }
    return false;
  }

  objstore::ObjectStore* Store() override { return m_Store.get(); }

  std::string StoreKey(const std::string& relative) const override {
    if (m_Address.prefix.empty()) return relative;
    return relative.empty() ? m_Address.prefix : m_Address.prefix + "/" + relative;
  }

 private:
  // The names of the folders right below `real` (a path ConfineFolder gave), the server's own
  // folder left out; `*anything` true when any key lies below it. False when the store failed.
  bool SubFolders(const std::string& real, std::vector<std::string>* folders, bool* anything) {
    if (m_Store == nullptr) return false;
    const std::string relative = real.size() > m_Root.size() ? real.substr(m_Root.size() + 1) : "";
    const std::string key = StoreKey(relative);
    const std::string below = key.empty() ? key : key + "/";
    std::vector<objstore::ObjectInfo> objects;
    std::vector<std::string> prefixes;
    if (!m_Store->List(below, "/", &objects, &prefixes).ok()) return false;
    *anything = !objects.empty() || !prefixes.empty();
    for (const std::string& prefix : prefixes) {
      if (prefix.size() <= below.size() + 1) continue;
      std::string leaf = prefix.substr(below.size(), prefix.size() - below.size() - 1);
      if (relative.empty() && leaf == kOwnFolder) continue;
      folders->push_back(std::move(leaf));
    }
    return true;
  }

  objstore::StoreAddress m_Address;
  std::string m_Root;  // "/vsis3/BUCKET[/PREFIX]"; empty when the root is not well formed
  std::unique_ptr<objstore::ObjectStore> m_Store;
};

}  // namespace

bool StoreConfine(const std::string& root, const std::string& path, std::string* normal) {
  if (root.empty() || path.find('\0') != std::string::npos) return false;
  const std::string posix = ForwardSlashes(path);
  // A relative path would be relative to the working folder, which is no part of a store.
  if (posix.empty() || posix.front() != '/') return false;
  std::string lexical = LexicalNormal(posix);
  if (!IsBelowFolder(root, lexical)) return false;
  if (lexical.size() > root.size()) {
    const std::string relative = lexical.substr(root.size() + 1);
    if (relative.substr(0, relative.find('/')) == kOwnFolder) return false;
  }
  *normal = std::move(lexical);
  return true;
}

std::unique_ptr<CGridRoot> MakeStoreRoot(const std::string& root) {
  return std::make_unique<CStoreRoot>(root);
}

}  // namespace vantrel
