#pragma once
// Grids on an object store: a path "/vsis3/BUCKET/KEY" names the grid whose versions lie in
// BUCKET under KEY/.corvane/versions/ (store_version.h), each a pointer (store_pointer.h) to
// immutable objects. The store of each bucket is opened once
// (objstore's OpenStore: a local folder under VTR_STORE_FOLDER, else S3) and kept by the
// library for the process.
//
// Immutable objects (bases, packs, statistics) lie under AREA/.corvane/objects/, where AREA is
// the prefix of the store root the server was started on when the grid lies under it
// (VTR_STORE_ROOT, "/vsis3/BUCKET/PREFIX", set by the server), else the bucket's top: one grid's
// objects and its copies' are always in one area, and a collector of an area (store_gc.h)
// marks from every version under it.
//
// Readers resolve the head once (one listing) and then read only immutable objects: a version
// is made into a local grid folder (its GeoTIFF with the packs applied) once, in a cache
// folder keyed by the objects it is made of (VTR_STORE_CACHE, default a folder under the
// system's temporary folder; at most VTR_STORE_CACHE_MB megabytes, 4096 when unset: the least
// recently used versions go first), and every local read path serves it.

#include <memory>
#include <string>

#include "gridio/store_pointer.h"
#include "objstore/object_store.h"

namespace corvane_gridio {

struct StoreGrid {
  vantrel::objstore::ObjectStore* store = nullptr;  // owned by the library (StoreOfBucket)
  std::string bucket;
  std::string area;  // the prefix objects lie under; empty for the bucket's top
  std::string key;   // the grid's key, without a leading or trailing '/'

  std::string ObjectsPrefix() const;            // AREA/.corvane/objects/
  std::string ObjectKey(const std::string& name) const { return ObjectsPrefix() + name; }
  std::string Path() const { return "/vsis3/" + bucket + "/" + key; }
};

// True for a path on a store ("/vsis3/...").
bool IsStorePath(const char* path);
bool IsStorePath(const std::string& path);

// The grid `path` names, with its bucket's store opened (once per bucket); false for a path
// with no bucket or no key, with "." or ".." reaching above the bucket, a NUL, or a store that
// cannot be opened. Backslashes count as '/', "." and ".." are resolved lexically.
bool ResolveStoreGrid(const std::string& path, StoreGrid* out);

// The store of `bucket`, opened on first use and kept for the process; null when it cannot be
// opened. Tests may drop the kept stores (after changing VTR_STORE_FOLDER), and with them the
// version bodies the process keeps.
vantrel::objstore::ObjectStore* StoreOfBucket(const std::string& bucket);
void DropStores();
// Puts `store` in place as the store of `bucket` (tests: a store whose calls fail on demand).
void SetStoreOfBucket(const std::string& bucket,
                      std::unique_ptr<vantrel::objstore::ObjectStore> store);

// True when a key above the grid's (its parent, or one further up, within the area) holds a
// live grid: no grid is made below another.
bool StoreBelowGrid(const StoreGrid& grid);

// The local folder holding version `pointer` as a grid (its GeoTIFF, kTiffName), made in the
// cache when it is not there yet: from the nearest cached version it grew from (same base,
// fewer packs; shared blocks when the file system can), else from the base, with the newer packs
// laid over it. False when an object cannot be read or the folder cannot be made. The folder
// does not change while it is in the cache.
bool VersionFolder(const StoreGrid& grid, const StorePointer& pointer, std::string* folder);

// The immutable object `key` (a pack), from the cache's copy when there is one, else fetched
// and kept there; false when it cannot be fetched.
bool FetchObject(const StoreGrid& grid, const std::string& key, std::string* body);
// Keeps `body` in the cache as the immutable object `key` (one this process just stored).
void KeepObject(const StoreGrid& grid, const std::string& key, const std::string& body);

// The cached version nearest to `pointer` that it grew from: its folder and how many of
// `pointer`'s packs it holds (all of them when the version itself is cached); false for none.
bool NearestCachedVersion(const StoreGrid& grid, const StorePointer& pointer, std::string* folder,
                          std::size_t* packs);

// Writes version `pointer` as a new local GeoTIFF `file` (as VersionFolder makes it, but not
// into the cache): for a writer that changes it further.
bool MakeVersionFile(const StoreGrid& grid, const StorePointer& pointer, const std::string& file);

// An empty private folder in the cache, for a new grid file or a version being made; the
// caller removes it (RemoveFolder).
bool PrivateFolder(std::string* folder);
void RemoveFolder(const std::string& folder);

// Takes the GeoTIFF `file` (a private copy holding exactly version `pointer`) into the cache as
// that version, so that readers of it need not make it again. The file is moved, not copied.
void AdoptVersion(const StoreGrid& grid, const StorePointer& pointer, const std::string& file);

// The cache folder (made when missing).
std::string CacheFolder();

}  // namespace corvane_gridio
