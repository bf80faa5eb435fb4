/*
 * Maps object keys to file paths and back, and carries out the store calls as plain POSIX reads,
 * writes and renames. Put, PutFile and Copy all end in Store, which writes a temp file, takes the
 * folder lock, checks the condition and renames. Readers take no lock and rely on the rename
 * swapping whole files. ETags are not saved anywhere: they are hashed from the bytes when asked
 * for, so Head costs a full read. Helpers report failure through errno, which Errno turns into a
 * result, so it has to survive their cleanup calls.
 */
#include "objstore/dir_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

namespace vantrel::objstore {

namespace fs = std::filesystem;

namespace {

constexpr char kLockName[] = ".lock";
constexpr char kTempFolder[] = ".tmp";
// Ends the file name of every object, so that an object "a" and the folder of "a/b" are two
// names; no encoded component ends in it.
constexpr char kObjectMark = '~';
// A listing hashes objects up to this size for their ETags (pointers, manifests), not larger.
constexpr std::uint64_t kListedEtagLimit = 1 << 20;

StoreResult Ok(std::string etag = {}) {
  StoreResult result;
  result.status = StoreStatus::kOk;
  result.etag = std::move(etag);
  return result;
}

StoreResult Failed(StoreStatus status, std::string message) {
  StoreResult result;
  result.status = status;
  result.message = std::move(message);
  return result;
}

// Reads errno before building any string, as an allocation may change it. ENOTDIR counts as not
// found too: it means that a component of the path is a file, so nothing can be stored beneath it.
StoreResult Errno(const std::string& what, const std::string& key) {
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR)
    return Failed(StoreStatus::kNotFound, "no object " + key);
  return Failed(StoreStatus::kError, what + " " + key + ": " + std::strerror(error));
}

// Two 64-bit FNV-1a passes with different offsets: stable across processes, so every server on
// the folder computes the same ETag for the same bytes.
std::string HashEtag(const std::string& bytes) {
  std::uint64_t a = 1469598103934665603ULL, b = 0x9e3779b97f4a7c15ULL;
  // The bytes are taken as unsigned: a negative char would be sign-extended before the XOR and
  // give another hash where char is signed.
  for (unsigned char c : bytes) {
    a = (a ^ c) * 1099511628211ULL;
    b = (b ^ c) * 0x100000001b3ULL + 0x2545F4914F6CDD1DULL;
  }
  // Two halves of 16 hex digits each, zero-padded so that the length is fixed, and the closing
  // NUL.
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return text;
}

// The characters a component keeps as they are. A leading '.' is not among them, so "..", which
// would climb out of the folder, becomes "%2E.", and '~' is left out because it marks objects.
bool PlainChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '_' || c == '-') return true;
  return c == '.' && !first;
}

std::string EncodeComponent(const std::string& part) {
  // Empty components come from keys such as "a//b", "a/" or the empty key; without a name of their
  // own, "a//b" and "a/b" would share a path.
  if (part.empty()) return "%";  // a lone '%' is no encoding of anything else
  std::string out;
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (PlainChar(c, i == 0)) {
      out += c;
    } else {
      // Room for '%', two digits and the NUL. The cast keeps a byte such as 0xC3 at "%C3"; a
      // negative char would be widened and print more digits than fit.
      char code[4];
      std::snprintf(code, sizeof code, "%%%02X", static_cast<unsigned char>(c));
      out += code;
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Lower-case digits are refused, since EncodeComponent writes upper case.
  return -1;
}

// Undoes EncodeComponent and refuses characters that it would have escaped, so stray files in the
// folder are not taken for objects. On false, *out may hold the part decoded so far.
bool DecodeComponent(const std::string& part, std::string* out) {
  out->clear();
  if (part == "%") return true;
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') {
      if (!PlainChar(part[i], i == 0)) return false;
      *out += part[i];
      continue;
    }
    // Both digits must be there: "%4" has size 2, and 0 + 2 >= 2 refuses it, while "%2E" has size
    // 3 and passes.
    if (i + 2 >= part.size()) return false;
    const int high = HexValue(part[i + 1]), low = HexValue(part[i + 2]);
    if (high < 0 || low < 0) return false;
    *out += static_cast<char>(high * 16 + low);
    // Steps over the two digits; the loop's own increment steps over the '%'.
    i += 2;
  }
  return true;
}

bool ReadWhole(const std::string& path, std::string* bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // A folder can be opened read-only as well, so the type has to be checked before the size means
  // anything.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    bytes->resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (ok && done < bytes->size()) {
      const ssize_t n = ::pread(fd, &(*bytes)[done], bytes->size() - done, static_cast<off_t>(done));
      // A signal can interrupt the read before any byte arrives; the same position is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;  // the file shrank: keep what was read
        bytes->resize(done);
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // close may overwrite errno, which callers hand to Errno after a failed read.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// An exclusive flock on the folder's lock file for the life of the object.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    fd_ = ::open((folder + "/" + kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      // A signal can end the wait early, so an interrupted flock is asked for again.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    // Closing the descriptor gives up the flock. The lock file itself stays: if it were removed,
    // one process could hold the old file while another locks a new one. As each FolderLock opens
    // the file anew, threads of one process exclude each other too.
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The temp folder lies inside the store folder because rename cannot move a file between file
// systems. The process id separates processes and the counter separates threads; the random number
// helps where process ids coincide, as between machines sharing the folder.
std::string TempName(const std::string& folder) {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  return folder + "/" + kTempFolder + "/" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(random());
}

bool WriteWhole(const std::string& path, const std::string& bytes) {
  // O_EXCL makes a name clash an error instead of overwriting another writer's temp file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  const int saved = errno;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(path.c_str());
    errno = saved;
  }
  return ok;
}

}  // namespace

DirStore::DirStore(std::string folder) : folder_(std::move(folder)) {
  std::error_code ignored;
  // Making the temp folder makes the store folder above it too. The error_code overload keeps a
  // failure from throwing out of the constructor.
  fs::create_directories(folder_ + "/" + kTempFolder, ignored);
}

// Encodes each component by itself, so the slashes of the key become folders. With folder "s", the
// key "a/b c" gives "s/a/b%20c~", and "a/" gives "s/a/%~".
std::string DirStore::KeyPath(const std::string& folder, const std::string& key) {
  std::string path = folder;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = key.find('/', start);
    path += '/';
    path += EncodeComponent(key.substr(start, slash == std::string::npos ? std::string::npos
                                                                          : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return path + kObjectMark;
}

// The way back from KeyPath, used by List: "a/%/b%20c~" gives "a//b c". Names without the closing
// mark are refused. On false, *key may hold the components decoded so far.
bool DirStore::PathKey(const std::string& relative, std::string* key) {
  key->clear();
  if (relative.empty() || relative.back() != kObjectMark) return false;
  const std::string path = relative.substr(0, relative.size() - 1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    std::string part;
    if (!DecodeComponent(path.substr(start, slash == std::string::npos ? std::string::npos
                                                                       : slash - start),
                         &part))
      return false;
    *key += part;
    if (slash == std::string::npos) return true;
    *key += '/';
    start = slash + 1;
  }
}

std::string DirStore::ReadPath(const std::string& key) const { return KeyPath(folder_, key); }

StoreResult DirStore::Get(const std::string& key, std::string* body) {
  if (!ReadWhole(KeyPath(folder_, key), body)) return Errno("cannot read", key);
  return Ok(HashEtag(*body));
}

StoreResult DirStore::GetRange(const std::string& key, std::uint64_t offset,
                               std::uint64_t length, std::string* body) {
  const std::string path = KeyPath(folder_, key);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("cannot open", key);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failed(StoreStatus::kNotFound, "no object " + key);
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // An offset past the end is pulled back to the end and gives an empty body with kOk; it also
  // keeps size - begin from wrapping. For 100 bytes, offset 90 and length 50 give min(50, 10) = 10
  // bytes. The sum offset + length is never formed, so a huge length cannot overflow.
  const std::uint64_t begin = std::min(offset, size);
  body->resize(static_cast<std::size_t>(std::min(length, size - begin)));
  std::size_t done = 0;
  while (done < body->size()) {
    const ssize_t n = ::pread(fd, &(*body)[done], body->size() - done,
                              static_cast<off_t>(begin + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  body->resize(done);
  ::close(fd);
  return Ok();
}

StoreResult DirStore::Head(const std::string& key, ObjectInfo* info) {
  std::string bytes;
  const std::string path = KeyPath(folder_, key);
  // The whole object is read even though only facts about it are wanted, because its ETag is a
  // hash of all its bytes.
  if (!ReadWhole(path, &bytes)) return Errno("cannot read", key);
  struct stat st {};
  ::stat(path.c_str(), &st);
  info->key = key;
  info->size = bytes.size();
  info->etag = HashEtag(bytes);
  info->mtime_s = st.st_mtime;
  return Ok(info->etag);
}

StoreResult DirStore::Store(const std::string& key, const std::string& bytes,
                            PutCondition condition, const std::string& etag) {
  const std::string path = KeyPath(folder_, key);
  std::error_code error;
  fs::create_directories(fs::path(path).parent_path(), error);
  // The slow write happens before the lock is taken, so other writers wait only for the check and
  // the rename.
  const std::string temp = TempName(folder_);
  if (!WriteWhole(temp, bytes)) return Errno("cannot write", key);
  FolderLock lock(folder_);
  if (!lock.held()) {
    ::unlink(temp.c_str());
    return Errno("cannot lock the store folder for", key);
  }
  // Check and rename share one hold of the lock. Of two kIfAbsent stores of a new key, the second
  // therefore finds the first one's file and fails.
  if (condition != PutCondition::kAlways) {
    std::string current;
    const bool exists = ReadWhole(path, &current);
    const bool holds = condition == PutCondition::kIfAbsent ? !exists
                                                            : exists && HashEtag(current) == etag;
    if (!holds) {
      ::unlink(temp.c_str());
      if (condition == PutCondition::kIfMatch && !exists)
        return Failed(StoreStatus::kNotFound, "no object " + key);
      return Failed(StoreStatus::kPreconditionFailed, "precondition failed for " + key);
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // The result is built before the unlink, which could change errno.
    StoreResult failed = Errno("cannot store", key);
    ::unlink(temp.c_str());
    // ENOENT here means that the temp file or the target's folder is gone, which says nothing
    // about the object, so callers must not see kNotFound.
    if (failed.status == StoreStatus::kNotFound) failed.status = StoreStatus::kError;
    return failed;
  }
  return Ok(HashEtag(bytes));
}

StoreResult DirStore::Put(const std::string& key, const void* data, std::size_t size,
                          PutCondition condition, const std::string& etag) {
  // The explicit size keeps NUL bytes in the data; the object is copied into memory once more.
  return Store(key, std::string(static_cast<const char*>(data), size), condition, etag);
}

StoreResult DirStore::PutFile(const std::string& key, const std::string& path) {
  std::string bytes;
  // The file is held in memory whole, so its size is bounded by what the process can allocate.
  if (!ReadWhole(path, &bytes)) return Errno("cannot read the file for", key);
  return Store(key, bytes, PutCondition::kAlways, {});
}

StoreResult DirStore::Delete(const std::string& key) {
  // Only the object's file goes. Folders made for its key stay behind, and List passes over them
  // since they are not regular files.
  if (::unlink(KeyPath(folder_, key).c_str()) != 0) return Errno("cannot delete", key);
  return Ok();
}

StoreResult DirStore::Copy(const std::string& from_key, const std::string& to_key) {
  std::string bytes;
  if (!ReadWhole(KeyPath(folder_, from_key), &bytes)) return Errno("cannot read", from_key);
  // The source is read before Store takes the lock, so the copy holds the bytes as they were at
  // that read.
  return Store(to_key, bytes, PutCondition::kAlways, {});
}

StoreResult DirStore::List(const std::string& prefix, const std::string& delimiter,
                           std::vector<ObjectInfo>* objects,
                           std::vector<std::string>* common_prefixes) {
  objects->clear();
  common_prefixes->clear();
  // Matches gather here first, so an error during the walk returns with both output lists empty.
  std::vector<ObjectInfo> found;
  std::error_code error;
  fs::recursive_directory_iterator it(folder_, fs::directory_options::none, error), end;
  if (error) return Failed(StoreStatus::kError, "cannot list " + folder_ + ": " + error.message());
  for (; it != end; it.increment(error)) {
    if (error) return Failed(StoreStatus::kError, "cannot list " + folder_ + ": " + error.message());
    const std::string name = it->path().filename().string();
    if (it.depth() == 0 && (name == kLockName || name == kTempFolder)) {
      // Keeps the walk out of the temp folder, whose files come and go while writers work.
      if (it->is_directory(error)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(error)) continue;
    std::string key;
    const std::string relative = fs::relative(it->path(), folder_, error).string();
    if (error || !PathKey(relative, &key)) continue;
    // The prefix is compared with the decoded key, not the path, so it may end inside a component:
    // "a/b" matches "a/bc".
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    ObjectInfo info;
    info.key = key;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0) {
      info.size = static_cast<std::uint64_t>(st.st_size);
      info.mtime_s = st.st_mtime;
    }
    found.push_back(std::move(info));
  }
  // Directory order is unspecified. Sorting also puts keys with the same folded prefix side by
  // side, which the loop below needs, as it compares only with the last prefix added.
  std::sort(found.begin(), found.end(),
            [](const ObjectInfo& a, const ObjectInfo& b) { return a.key < b.key; });
  for (ObjectInfo& info : found) {
    // The search starts after the prefix. With prefix "a/" and delimiter "/", "a/b/c" is cut at 3
    // and folds to "a/b/", "a/b/d" folds to the same and is dropped, and "a/e" stays an object.
    const std::size_t cut = delimiter.empty() ? std::string::npos
                                              : info.key.find(delimiter, prefix.size());
    if (cut != std::string::npos) {
      std::string folded = info.key.substr(0, cut + delimiter.size());
      if (common_prefixes->empty() || common_prefixes->back() != folded)
        common_prefixes->push_back(std::move(folded));
      continue;
    }
    std::string bytes;
    // Above the limit, or when the read fails, the ETag stays empty; Head gives it for a larger
    // object.
    if (info.size <= kListedEtagLimit && ReadWhole(KeyPath(folder_, info.key), &bytes))
      info.etag = HashEtag(bytes);
    objects->push_back(std::move(info));
  }
  return Ok();
}

}  // namespace vantrel::objstore
