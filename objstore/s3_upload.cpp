// S3Store::PutFile: a file streamed in one PUT, or in a multipart upload of parts sent several
// at a time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include "objstore/s3_store.h"
#include "objstore/s3_xml.h"

namespace vantrel::objstore {
namespace {

constexpr std::uint64_t kSmallestPart = 5u << 20;  // S3 refuses smaller parts but the last
constexpr std::uint64_t kMostParts = 10000;
constexpr std::size_t kReadChunk = 1u << 20;

// Closes a file descriptor when it goes.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// `size` bytes of `fd` from `offset` on into *bytes; false with *error when they cannot be read.
bool ReadRange(int fd, std::uint64_t offset, std::uint64_t size, std::string* bytes,
               std::string* error) {
  bytes->resize(size);
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, &(*bytes)[done], size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *error = got == 0 ? "the file ended early" : std::strerror(errno);
      return false;
    }
    done += static_cast<std::uint64_t>(got);
  }
  return true;
}

// The SHA-256 (hex) of the first `size` bytes of `fd`, read in chunks.
bool HashFile(int fd, std::uint64_t size, std::string* hex, std::string* error) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::string chunk;
  bool ok = true;
  for (std::uint64_t offset = 0; ok && offset < size; offset += kReadChunk) {
    ok = ReadRange(fd, offset, std::min<std::uint64_t>(kReadChunk, size - offset), &chunk, error);
    if (ok) EVP_DigestUpdate(context, chunk.data(), chunk.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  *hex = LowerHex(digest, length);
  return ok;
}

StoreResult FileFailed(const std::string& bucket, const std::string& key,
                       const std::string& what) {
  StoreResult result;
  result.status = StoreStatus::kError;
  result.message = "S3 PUT " + bucket + "/" + key + ": " + what;
  return result;
}

}  // namespace

StoreResult S3Store::PutFile(const std::string& key, const std::string& path) {
  StoreResult refused;
  if (Refused("PUT", key, &refused)) return refused;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileFailed(builder_.bucket(), key, path + ": " + std::strerror(errno));
  FileCloser closer(fd);
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    return FileFailed(builder_.bucket(), key, path + ": not a regular file");
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size <= builder_.settings().multipart_threshold) return PutStreamed(key, fd, size);
  return PutMultipart(key, fd, size);
}

StoreResult S3Store::PutStreamed(const std::string& key, int fd, std::uint64_t size) {
  // The payload's hash is signed, so the file is read twice: once to hash it, once to send it
  // (the second time from the page cache).
  std::string hash, error;
  if (!HashFile(fd, size, &hash, &error)) return FileFailed(builder_.bucket(), key, error);
  HttpPayload payload;
  payload.fd = fd;
  payload.size = size;
  HttpResponse response;
  std::string body;
  return Send("PUT", key, builder_.Make("PUT", key, {}, hash), &payload, &response, &body);
}

StoreResult S3Store::PutMultipart(const std::string& key, int fd, std::uint64_t size) {
  const S3Settings& settings = builder_.settings();
  std::uint64_t part_size = std::max(settings.multipart_part_size, kSmallestPart);
  part_size = std::max(part_size, (size + kMostParts - 1) / kMostParts);
  const std::uint64_t parts = (size + part_size - 1) / part_size;

  HttpPayload none;
  HttpResponse response;
  std::string body;
  StoreResult result =
      Send("PUT", key, builder_.Make("POST", key, {{"uploads", ""}}), &none, &response, &body);
  if (!result.ok()) return result;
  std::string upload_id, error;
  if (!ParseUploadId(body, &upload_id, &error)) return FileFailed(builder_.bucket(), key, error);

  // Workers take the next part until none is left or one has failed.
  std::vector<std::string> etags(parts);
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  StoreResult failure;
  auto work = [&] {
    std::string bytes, part_error, part_body;
    for (std::uint64_t part = next++; part < parts && !failed; part = next++) {
      const std::uint64_t offset = part * part_size;
      const std::uint64_t length = std::min(part_size, size - offset);
      StoreResult part_result;
      if (!ReadRange(fd, offset, length, &bytes, &part_error)) {
        part_result = FileFailed(builder_.bucket(), key, part_error);
      } else {
        HttpPayload payload;
        payload.data = bytes.data();
        payload.size = length;
        HttpResponse part_response;
        const HttpRequest request = builder_.Make(
            "PUT", key, {{"partNumber", std::to_string(part + 1)}, {"uploadId", upload_id}},
            Sha256Hex(bytes.data(), bytes.size()));
        part_result = Send("PUT", key, request, &payload, &part_response, &part_body);
      }
      if (!part_result.ok() || part_result.etag.empty()) {
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (!failed.exchange(true)) {
          failure = part_result;
          if (failure.ok()) failure = FileFailed(builder_.bucket(), key, "a part without an ETag");
        }
        return;
      }
      etags[part] = part_result.etag;
    }
  };
  const int workers = static_cast<int>(
      std::min<std::uint64_t>(std::max(settings.multipart_parallel, 1), parts));
  std::vector<std::thread> threads;
  for (int i = 1; i < workers; ++i) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();

  const QueryParams upload = {{"uploadId", upload_id}};
  if (!failed) {
    const std::string complete = CompleteMultipartBody(etags);
    HttpPayload payload;
    payload.data = complete.data();
    payload.size = complete.size();
    result = Send("PUT", key,
                  builder_.Make("POST", key, upload, Sha256Hex(complete.data(), complete.size())),
                  &payload, &response, &body);
    // The completion may fail after its 200 was sent: the body then holds an error document.
    if (result.ok() &&
        !ParseResultEtag(body, "CompleteMultipartUploadResult", &result.etag, &error)) {
      result = FileFailed(builder_.bucket(), key, error);
    }
    if (result.ok() && result.etag.empty()) {
      // radosgw 16 completes with an empty ETag element: ask for the object's.
      ObjectInfo info;
      const StoreResult head = Head(key, &info);
      result.etag = info.etag;
      if (!head.ok()) result = head;
    }
    if (result.ok()) return result;
    failure = result;
  }
  // Parts of an upload that is never completed take room until it is aborted.
  Send("PUT", key, builder_.Make("DELETE", key, upload), nullptr, &response, &body);
  return failure;
}

}  // namespace vantrel::objstore
