#pragma once
// An object store as the server uses one: a flat space of immutable-or-replaced objects under
// string keys, in one bucket. Two implementations stand behind this interface:
//   - s3_store.h: an S3-compatible store over HTTP (endpoint and credentials from the usual
//     AWS_* settings), with conditional PUTs that report their status and ETag;
//   - dir_store.h: a local folder standing in for a store in tests (one file per object), with
//     the same conditional semantics.
// Every call is synchronous and thread-safe; none throws. A call that fails answers a result
// whose status says how, with a message for the log; no call retries a precondition failure.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantrel::objstore {

enum class StoreStatus {
  kOk,
  kNotFound,            // no object under the key (GET, HEAD, DELETE, If-Match PUT)
  kPreconditionFailed,  // a conditional PUT lost: the object exists (IfAbsent) or has another
                        // ETag (IfMatch); a store that cancels a racing write counts here too
  kError,               // anything else: transport, authentication, server error
};

struct StoreResult {
  StoreStatus status = StoreStatus::kError;
  int http_status = 0;   // 0 when no answer came (or the store is not HTTP)
  std::string etag;      // the object's ETag after a successful PUT, GET or HEAD, unquoted
  std::string message;   // for the log when status is not kOk
  bool ok() const { return status == StoreStatus::kOk; }
};

// When a PUT may take effect.
enum class PutCondition {
  kAlways,    // unconditional
  kIfAbsent,  // only when no object has the key (If-None-Match: *)
  kIfMatch,   // only when the object's ETag is the one given (If-Match)
};

struct ObjectInfo {
  std::string key;        // the whole key, prefix included
  std::uint64_t size = 0;
  std::string etag;       // unquoted
  std::int64_t mtime_s = 0;  // seconds since the epoch (the store's last-modified)
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // The whole object into *body.
  virtual StoreResult Get(const std::string& key, std::string* body) = 0;
  // Bytes [offset, offset + length) of the object into *body (fewer at its end).
  virtual StoreResult GetRange(const std::string& key, std::uint64_t offset, std::uint64_t length,
                               std::string* body) = 0;
  virtual StoreResult Head(const std::string& key, ObjectInfo* info) = 0;
  // Stores `size` bytes at `data` under `key` when `condition` holds (`etag` is the ETag
  // kIfMatch compares with, unquoted; ignored otherwise).
  virtual StoreResult Put(const std::string& key, const void* data, std::size_t size,
                          PutCondition condition, const std::string& etag) = 0;
  // Stores the local file at `path` under `key`, unconditionally (large objects; an
  // implementation may upload it in parts).
  virtual StoreResult PutFile(const std::string& key, const std::string& path) = 0;
  // Removes the object; kNotFound when there was none. Unconditional.
  virtual StoreResult Delete(const std::string& key) = 0;
  // Server-side copy of an object to another key, unconditional.
  virtual StoreResult Copy(const std::string& from_key, const std::string& to_key) = 0;
  // Every object whose key starts with `prefix`. With a nonempty `delimiter`, keys holding the
  // delimiter after the prefix are folded into *common_prefixes (each ending in the delimiter)
  // instead. Answers all pages.
  virtual StoreResult List(const std::string& prefix, const std::string& delimiter,
                           std::vector<ObjectInfo>* objects,
                           std::vector<std::string>* common_prefixes) = 0;
  // The name under which GDAL reads the object (for immutable objects only: GDAL keeps sizes
  // and headers per process): "/vsis3/BUCKET/KEY" for S3, a plain local path for a folder.
  virtual std::string ReadPath(const std::string& key) const = 0;
};

// Where a store root points: "/vsis3/BUCKET" or "/vsis3/BUCKET/PREFIX" (PREFIX without a
// leading or trailing slash; empty for the whole bucket).
struct StoreAddress {
  std::string bucket;
  std::string prefix;
};

// True when `root` names a store ("/vsis3/..."); fills *address when the rest is well formed
// (a nonempty bucket), else answers false with *error saying why.
bool IsStoreRoot(const std::string& root);
bool ParseStoreRoot(const std::string& root, StoreAddress* address, std::string* error);

}  // namespace vantrel::objstore
