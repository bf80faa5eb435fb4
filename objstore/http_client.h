#pragma once
// Sends described HTTP requests (s3_request.h) over libcurl, signed with AWS Signature Version 4
// from the keys of S3Settings, on keep-alive connections: idle libcurl handles, each holding its
// open connections, wait in a small pool shared by all threads, so that a small GET does not pay
// for connection set-up. TCP_NODELAY is on (small requests would otherwise wait on Nagle), and
// every request is bounded by the settings' connect timeout and stall timeout.
// Thread-safe: each call takes a handle of its own from the pool.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "objstore/s3_request.h"
#include "objstore/s3_settings.h"

namespace vantrel::objstore {

// What a request sends as its body: bytes in memory, or a range of an open file.
struct HttpPayload {
  const char* data = nullptr;  // the bytes, when fd < 0
  std::uint64_t size = 0;
  int fd = -1;                 // a file read with pread from file_offset on, when >= 0
  std::uint64_t file_offset = 0;
};

struct HttpResponse {
  long status = 0;            // 0 when no answer came
  std::string transport_error;  // why no answer came (libcurl's words)
  std::string etag;           // the ETag header, as sent
  std::string last_modified;  // the Last-Modified header, as sent
  std::int64_t content_length = -1;
};

class HttpClient {
 public:
  explicit HttpClient(const S3Settings& settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` with `payload` as its body (null: none) and waits for the answer. The body
  // of the answer goes into *body (cleared first). False, with response->transport_error, when
  // no answer came.
  bool Perform(const HttpRequest& request, const HttpPayload* payload, HttpResponse* response,
               std::string* body);

  // How many handles wait in the pool (for tests and benches).
  std::size_t IdleHandles() const;
  // Drops every idle handle and its connections (a bench's cold baseline).
  void DropIdleHandles();

 private:
  void* Acquire();
  void Release(void* handle);

  std::string provider_;
  std::string user_;
  std::string secret_;
  long connect_timeout_s_;
  long stall_timeout_s_;
  mutable std::mutex mutex_;
  std::vector<void*> idle_;  // CURL* handles, each with its connection cache
};

}  // namespace vantrel::objstore
