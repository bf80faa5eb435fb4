#include "objstore/http_client.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace vantrel::objstore {
namespace {

// Idle handles kept; more are made when more threads ask at once, and closed on return.
constexpr std::size_t kMostIdleHandles = 16;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpPayload* payload = nullptr;
  std::uint64_t sent = 0;
  std::string* body = nullptr;
  HttpResponse* response = nullptr;
  std::string read_error;
};

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->body->append(data, size * count);
  return size * count;
}

std::size_t ReadPayload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const HttpPayload& payload = *transfer->payload;
  const std::uint64_t left = payload.size - transfer->sent;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  if (want == 0) return 0;
  if (payload.fd < 0) {
    std::memcpy(buffer, payload.data + transfer->sent, want);
    transfer->sent += want;
    return want;
  }
  const ssize_t got = pread(payload.fd, buffer, want,
                            static_cast<off_t>(payload.file_offset + transfer->sent));
  if (got <= 0) {
    // A file that shrank under the upload, or a read error: abandon the request rather than
    // send a body shorter than announced.
    transfer->read_error = got == 0 ? "the file ended early" : std::strerror(errno);
    return CURL_READFUNC_ABORT;
  }
  transfer->sent += static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

// The value of header line `line` when it is the header `name`, else false.
bool HeaderValue(const std::string& line, const char* name, std::string* value) {
  const std::size_t length = std::strlen(name);
  if (line.size() <= length || line[length] != ':' ||
      strncasecmp(line.c_str(), name, length) != 0) {
    return false;
  }
  const std::size_t begin = line.find_first_not_of(" \t", length + 1);
  const std::size_t end = line.find_last_not_of(" \t\r\n");
  *value = begin == std::string::npos || end < begin ? std::string()
                                                     : line.substr(begin, end - begin + 1);
  return true;
}

std::size_t ReadHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* response = static_cast<Transfer*>(user)->response;
  const std::string line(data, size * count);
  std::string value;
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new answer (after a 100 Continue, say): forget the headers of the one before.
    response->etag.clear();
    response->last_modified.clear();
    response->content_length = -1;
  } else if (HeaderValue(line, "ETag", &value)) {
    response->etag = value;
  } else if (HeaderValue(line, "Last-Modified", &value)) {
    response->last_modified = value;
  } else if (HeaderValue(line, "Content-Length", &value)) {
    response->content_length = std::strtoll(value.c_str(), nullptr, 10);
  }
  return size * count;
}

}  // namespace

HttpClient::HttpClient(const S3Settings& settings)
    : provider_(SigV4Provider(settings)),
      user_(settings.access_key_id),
      secret_(settings.secret_access_key),
      connect_timeout_s_(settings.connect_timeout_s),
      stall_timeout_s_(settings.stall_timeout_s) {
  InitCurlOnce();
}

HttpClient::~HttpClient() { DropIdleHandles(); }

void* HttpClient::Acquire() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      void* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void HttpClient::Release(void* handle) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kMostIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

std::size_t HttpClient::IdleHandles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

void HttpClient::DropIdleHandles() {
  std::vector<void*> handles;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handles.swap(idle_);
  }
  for (void* handle : handles) curl_easy_cleanup(static_cast<CURL*>(handle));
}

bool HttpClient::Perform(const HttpRequest& request, const HttpPayload* payload,
                         HttpResponse* response, std::string* body) {
  *response = HttpResponse();
  body->clear();
  CURL* curl = static_cast<CURL*>(Acquire());
  if (curl == nullptr) {
    response->transport_error = "libcurl could not make a handle";
    return false;
  }
  Transfer transfer;
  transfer.payload = payload;
  transfer.body = body;
  transfer.response = response;
  char error_text[CURL_ERROR_SIZE] = "";

  curl_slist* headers = nullptr;
  for (const std::string& header : request.headers) {
    headers = curl_slist_append(headers, header.c_str());
  }

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keys are sent as given: "." and ".." segments are not resolved away.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, provider_.c_str());
  curl_easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, secret_.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connect_timeout_s_);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_timeout_s_);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  if (payload != nullptr) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // libcurl announces every upload with "Expect: 100-continue" and waits for the interim
    // answer before the body: a round trip on each small PUT, or a whole second against a peer
    // that never sends it. The body goes at once instead. (The header cannot be dropped with an
    // empty "Expect:": libcurl 7.88 signs that header though it never sends it, and the store
    // refuses the signature.)
    curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadPayload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(payload->size));
    if (request.method != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response->status);
  } else {
    response->transport_error = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    if (!transfer.read_error.empty()) {
      response->transport_error += " (reading the upload: " + transfer.read_error + ")";
    }
  }
  // The handle keeps no pointer into this call (its header list, error text, transfer) while
  // it waits in the pool; its connections stay open.
  curl_easy_reset(curl);
  Release(curl);
  return code == CURLE_OK;
}

}  // namespace vantrel::objstore
