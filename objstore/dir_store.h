#pragma once
// A local folder standing in for an object store: one file an object, under the folder named
// for the bucket. Used by tests, and for a store mounted as a folder. Object keys are split at
// '/' into path components; each component is percent-encoded except for letters, digits, '_',
// '-' and '.' not in first place, and the last one ends in '~', so every key has one path, the
// objects "a" and "a/b" can both be, no key reaches outside the folder, and the folder's own
// names (".lock", ".tmp") are never an object's.
//
// A PUT writes a fresh file and renames it into place, so a reader sees the old object or the
// new one whole. Conditional PUTs and copies decide under an exclusive flock on ".lock", across
// processes too. An ETag is a 128-bit hash of the object's bytes, as S3's are of content; a
// listing gives ETags only of objects up to 1 MiB (hashing larger ones would read them whole).

#include <string>

#include "objstore/object_store.h"

namespace vantrel::objstore {

class DirStore : public ObjectStore {
 public:
  // `folder` is the bucket's folder; it is made when missing.
  explicit DirStore(std::string folder);

  StoreResult Get(const std::string& key, std::string* body) override;
  StoreResult GetRange(const std::string& key, std::uint64_t offset, std::uint64_t length,
                       std::string* body) override;
  StoreResult Head(const std::string& key, ObjectInfo* info) override;
  StoreResult Put(const std::string& key, const void* data, std::size_t size,
                  PutCondition condition, const std::string& etag) override;
  StoreResult PutFile(const std::string& key, const std::string& path) override;
  StoreResult Delete(const std::string& key) override;
  StoreResult Copy(const std::string& from_key, const std::string& to_key) override;
  StoreResult List(const std::string& prefix, const std::string& delimiter,
                   std::vector<ObjectInfo>* objects,
                   std::vector<std::string>* common_prefixes) override;
  std::string ReadPath(const std::string& key) const override;

  // The path of the object under `key` inside `folder` (exposed for tests).
  static std::string KeyPath(const std::string& folder, const std::string& key);
  // The key whose path inside the folder is `relative`; false for a path no key has.
  static bool PathKey(const std::string& relative, std::string* key);

 private:
  StoreResult Store(const std::string& key, const std::string& bytes, PutCondition condition,
                    const std::string& etag);

  std::string folder_;
};

}  // namespace vantrel::objstore
