#pragma once
// The requests an S3 store is sent, as plain descriptions (method, URL, headers) built without
// any network, and how its answers map onto store results. The transport (http_pool.h) sends
// them; libcurl signs each with AWS Signature Version 4 from `SigV4Provider` and the keys.
//
// Signing is libcurl's, but what it signs is decided here: the URL path is the key encoded as
// S3 canonicalises it (each byte but A-Z a-z 0-9 - . _ ~ and '/' as %XX, so the path sent is the
// canonical one), the query is sorted by name with names and values encoded the same way ('/'
// too), and every request carries x-amz-content-sha256 (the payload's SHA-256 in hex), which
// the store checks against the body and libcurl signs as the payload hash.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "objstore/object_store.h"
#include "objstore/s3_settings.h"

namespace vantrel::objstore {

// `text` with every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX (upper-case hex),
// and '/' kept when `keep_slash`.
std::string UriEncode(const std::string& text, bool keep_slash);
// The inverse: %XX sequences decoded; false when one is malformed.
bool UriDecode(const std::string& text, std::string* decoded);

// An ETag as headers and listings carry it ("abc", W/"abc") without quotes or weakness mark.
std::string UnquoteEtag(const std::string& etag);

// `size` bytes in lower-case hex.
std::string LowerHex(const unsigned char* bytes, std::size_t size);
// The SHA-256 of `size` bytes at `data`, in lower-case hex.
std::string Sha256Hex(const void* data, std::size_t size);
// The SHA-256 of the empty payload, in lower-case hex.
extern const char kEmptySha256[];

// How the answer of a request maps onto a store status: 2xx ok, 404 not found, 412 (or a 409
// or 500 whose error says ECANCELED or ConditionalRequestConflict: the store cancelled a write
// that raced another) a lost condition, anything else an error. `error_code` is the Code of the
// error document in the body (empty when none).
StoreStatus MapStatus(long http_status, const std::string& error_code, const std::string& body);

struct HttpRequest {
  std::string method;                // GET, HEAD, PUT, POST, DELETE
  std::string url;                   // scheme://host/path?query, already encoded
  std::vector<std::string> headers;  // "Name: value" lines
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// What CURLOPT_AWS_SIGV4 is given for these settings: "aws:amz:REGION:s3".
std::string SigV4Provider(const S3Settings& settings);

// Builds the requests of one bucket on one endpoint.
class S3RequestBuilder {
 public:
  S3RequestBuilder(S3Settings settings, std::string bucket);

  // A request on `key` (empty: the bucket itself) with the query `params` (any order), whose
  // payload has the SHA-256 `payload_sha256` (hex).
  HttpRequest Make(const std::string& method, const std::string& key, QueryParams params,
                   const std::string& payload_sha256 = kEmptySha256) const;

  // The object's URL path ("/BUCKET/KEY" path-style, "/KEY" virtual-hosted), encoded.
  std::string Path(const std::string& key) const;
  // The x-amz-copy-source value naming `key` in this bucket.
  std::string CopySource(const std::string& key) const;
  const S3Settings& settings() const { return settings_; }
  const std::string& bucket() const { return bucket_; }

 private:
  S3Settings settings_;
  std::string bucket_;
};

// The header lines a PUT adds for its condition; none for kAlways. If-Match carries the ETag
// bare: radosgw compares the header's text with its own unquoted ETag, and answers 412 to the
// quoted standard form.
std::vector<std::string> ConditionHeaders(PutCondition condition, const std::string& etag);

}  // namespace vantrel::objstore
