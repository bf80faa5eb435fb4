#pragma once
// The root the server serves grids from, in one of two kinds behind one interface (internal to
// storage/ and its callers; the facade holds the one in force, CGIO::Root(), and answers
// through it):
//   - a local folder (local_root.cpp): paths confined by text and by real path, links followed
//     and judged where they lead, grids as folders of files;
//   - a prefix in an object store, "/vsis3/BUCKET/PREFIX" (store_root.cpp): paths confined by
//     text alone, nothing on the local disk looked at, grids as pointer objects that the raster
//     library reads.
// Every call runs under lock "A".

#include <memory>
#include <string>
#include <vector>

namespace vantrel {

namespace objstore {
class ObjectStore;
}

// How a listing ended.
enum class CListResult {
  kListed,    // every entry was examined
  kNoFolder,  // there is no folder at the path
  kFailed,    // an entry or the folder could not be examined (the names found so far stay)
};

class CGridRoot {
 public:
  virtual ~CGridRoot() = default;

  // The root for `root` (absolute): a store root for "/vsis3/...", else a local folder. An
  // empty `root` confines nothing (a local root without bounds).
  static std::unique_ptr<CGridRoot> Make(const std::string& root);

  // True for a root on an object store.
  virtual bool IsStore() const = 0;
  // The root as it confines: absolute and normalised ("/vsis3/BUCKET[/PREFIX]" for a store
  // root); empty when it confines nothing or is not well formed.
  virtual std::string Text() const = 0;
  // True, with `*real` the path the library is to be given, when `path` may be used as a
  // folder (a list root): no NUL byte, inside the root.
  virtual bool ConfineFolder(const std::string& path, std::string* real) = 0;
  // ConfineFolder for a path used as a grid: also false for the root itself (and, for a local
  // root, a folder of grids or a link leading to a folder or out of the root).
  virtual bool ConfineGrid(const std::string& path, std::string* real) = 0;
  // The leaf names of the grids directly inside the folder `real` (as ConfineFolder gave it).
  virtual CListResult ListGrids(const std::string& real, std::vector<std::string>* names) = 0;
  // True when something that is no grid stands at `real` (a plain folder) and must make room
  // before a grid is made there.
  virtual bool FolderInTheWay(const std::string& real) = 0;
  // Makes room at `real` as RemoveGridFolder documents; true when nothing is left in the way.
  virtual bool RemoveFolder(const std::string& real) = 0;
  // True when a grid lies directly below `real` (a new grid there would be a folder of grids).
  // A local root's ConfineGrid refuses such paths already; a store root looks here instead,
  // since a look on every path would cost a listing each.
  virtual bool HoldsGrids(const std::string& real) = 0;

  // The store of a store root and the key `relative` (a path below the root, '/'-separated)
  // has there; null and empty for a local root, and for a store that could not be opened.
  virtual objstore::ObjectStore* Store() = 0;
  virtual std::string StoreKey(const std::string& relative) const = 0;
};

// The two kinds (local_root.cpp, store_root.cpp); Make chooses between them.
std::unique_ptr<CGridRoot> MakeLocalRoot(const std::string& root);
std::unique_ptr<CGridRoot> MakeStoreRoot(const std::string& root);

// The lexical confinement a store root uses, exposed for tests: `path` with '\' read as '/',
// "." and ".." resolved by text, inside `root` ("/vsis3/BUCKET[/PREFIX]", normalised), free of
// NUL bytes and not inside the server's own folder ".corvane" right below the root. True with
// `*normal` the normalised path.
bool StoreConfine(const std::string& root, const std::string& path, std::string* normal);

}  // namespace vantrel
