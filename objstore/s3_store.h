#pragma once
// An S3-compatible object store (AWS S3, Ceph radosgw, ...) reached over HTTP(S): the
// ObjectStore calls as S3 requests on one bucket, signed with AWS Signature Version 4.
//
//   Get, GetRange      GET, with "Range: bytes=A-B" for a range (a range starting at or past
//                      the end answers ok and no bytes)
//   Head               HEAD
//   Put                PUT; kIfAbsent sends "If-None-Match: *", kIfMatch "If-Match: ETAG" (bare);
//                      a lost kIfMatch is followed by a HEAD, which tells kNotFound apart
//   PutFile            a PUT streamed from the file, or a multipart upload (parts uploaded
//                      several at a time) above S3Settings::multipart_threshold; a failed
//                      multipart upload is aborted, so it leaves no parts behind
//   Delete             HEAD, then DELETE (S3 answers a DELETE of a missing key as a success,
//                      so the HEAD decides kNotFound; a delete racing another may both say ok)
//   Copy               PUT with x-amz-copy-source (server-side; no bytes pass through here)
//   List               ListObjectsV2 (encoding-type=url), every page
//
// Losers of a conditional PUT get 412, or from radosgw 500 with ECANCELED when the writes raced
// inside the gateway: both are kPreconditionFailed. Messages name the call, the bucket, the key
// and the store's error code, never a key's secret. Thread-safe (see http_client.h).

#include <memory>
#include <string>
#include <vector>

#include "objstore/http_client.h"
#include "objstore/object_store.h"
#include "objstore/s3_request.h"
#include "objstore/s3_settings.h"

namespace vantrel::objstore {

class S3Store : public ObjectStore {
 public:
  S3Store(const S3Settings& settings, std::string bucket);
  S3Store(const S3Store&) = delete;
  S3Store& operator=(const S3Store&) = delete;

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

  // The connection pool (benches measure with and without its idle connections).
  HttpClient& client() { return client_; }

 private:
  // True, with *result an error, when `key` is empty (no object has that key).
  bool Refused(const char* what, const std::string& key, StoreResult* result) const;
  // Sends `request` and maps the answer; `what` names the call in messages.
  StoreResult Send(const char* what, const std::string& key, const HttpRequest& request,
                   const HttpPayload* payload, HttpResponse* response, std::string* body);
  StoreResult PutStreamed(const std::string& key, int fd, std::uint64_t size);
  StoreResult PutMultipart(const std::string& key, int fd, std::uint64_t size);

  S3RequestBuilder builder_;
  HttpClient client_;
};

}  // namespace vantrel::objstore
