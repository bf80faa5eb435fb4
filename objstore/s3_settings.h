#pragma once
// Where an S3-compatible store is and how to talk to it, read from the settings GDAL's /vsis3/
// reads too, so that the server and GDAL reach the same store with the same keys:
//   AWS_S3_ENDPOINT        host[:port] of the store, optionally led by http:// or https://
//                          (default s3.amazonaws.com)
//   AWS_HTTPS              YES/NO: https or plain http (default YES; a scheme in the endpoint wins)
//   AWS_VIRTUAL_HOSTING    TRUE/FALSE: BUCKET.host/KEY, or host/BUCKET/KEY (default TRUE)
//   AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY   the keys (both required)
//   AWS_SESSION_TOKEN      sent as x-amz-security-token when set
//   AWS_REGION, else AWS_DEFAULT_REGION        the signing region (default us-east-1)
// and two of this server's own, bounding every request:
//   VTR_S3_CONNECT_TIMEOUT seconds to set up a connection (default 10)
//   VTR_S3_STALL_TIMEOUT   seconds a transfer may move no byte before it is abandoned
//                          (default 30); a request that keeps moving bytes is not cut short, so
//                          that large uploads on slow links still finish.
// The secret key and the session token are kept only to sign requests: nothing here prints them.

#include <cstdint>
#include <functional>
#include <string>

namespace vantrel::objstore {

struct S3Settings {
  std::string scheme = "https";          // "http" or "https"
  std::string host = "s3.amazonaws.com";  // host[:port], no trailing slash
  bool virtual_hosting = true;
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty when none
  std::string region = "us-east-1";
  long connect_timeout_s = 10;
  long stall_timeout_s = 30;
  // Objects listed per ListObjectsV2 page (max-keys); tests lower it to cross page boundaries.
  int list_page_size = 1000;
  // PutFile uploads files larger than this in parts of multipart_part_size bytes (at least
  // 5 MiB, the smallest part S3 takes), several at a time.
  std::uint64_t multipart_threshold = 32u << 20;
  std::uint64_t multipart_part_size = 16u << 20;
  int multipart_parallel = 4;
};

// Looks a setting up by name; answers null when it is unset.
using SettingLookup = std::function<const char*(const char* name)>;

// The settings from `lookup` (the process environment by default). False with *error naming
// the setting and what it must be when one is not valid, or when a key is missing; the error
// never holds a secret's value.
bool ReadS3Settings(S3Settings* settings, std::string* error);
bool ReadS3Settings(const SettingLookup& lookup, S3Settings* settings, std::string* error);

}  // namespace vantrel::objstore
