#include "gridio/store_grid.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cpl_conv.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "gridio/file_io.h"
#include "gridio/grid_folder.h"
#include "gridio/store_pack.h"
#include "gridio/store_version.h"
#include "objstore/open_store.h"

namespace corvane_gridio {
namespace fs = std::filesystem;
using vantrel::objstore::ObjectStore;
using vantrel::objstore::StoreStatus;

namespace {

constexpr char kScheme[] = "/vsis3/";
constexpr std::size_t kSchemeLength = sizeof kScheme - 1;

// Made on first use, freed by DropStores (a host may call into the library from its own static
// destructors, after this file's statics are gone).
std::map<std::string, std::unique_ptr<ObjectStore>>* g_stores = nullptr;
// The cache folders made, by the setting they were asked with, and those swept of what stopped
// processes left; made on first use and freed by DropStores, like g_stores.
std::map<std::string, std::string>* g_made = nullptr;
std::set<std::string>* g_swept = nullptr;
// The owner files of the private folders this process is using (see ReleaseOwner).
std::map<std::string, int>* g_owned = nullptr;

// The path's parts after the scheme, "." and ".." resolved; false when ".." climbs above the
// bucket or the path holds a NUL.
bool SplitStorePath(const std::string& path, std::vector<std::string>* parts) {
  if (path.find('\0') != std::string::npos) return false;
  std::string rest = path.substr(kSchemeLength);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  std::size_t at = 0;
  while (at <= rest.size()) {
    const std::size_t slash = std::min(rest.find('/', at), rest.size());
    const std::string part = rest.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts->size() <= 1) return false;  // the bucket is as high as a path goes
      parts->pop_back();
      continue;
    }
    parts->push_back(part);
  }
  return true;
}

// The prefix of VTR_STORE_ROOT when it names `bucket` and `key` lies under it; else empty.
std::string AreaOf(const std::string& bucket, const std::string& key) {
  const char* root = std::getenv("VTR_STORE_ROOT");
  if (root == nullptr || !IsStorePath(root)) return std::string();
  std::vector<std::string> parts;
  if (!SplitStorePath(root, &parts) || parts.empty() || parts[0] != bucket) return std::string();
  std::string prefix;
  for (std::size_t i = 1; i < parts.size(); ++i) prefix += (i > 1 ? "/" : "") + parts[i];
  if (prefix.empty()) return prefix;
  return key.compare(0, prefix.size() + 1, prefix + "/") == 0 ? prefix : std::string();
}

std::uint64_t Fnv(const std::string& text, std::uint64_t h = 1469598103934665603ULL) {
  for (const unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::string Hex(std::uint64_t v) {
  static const char kHex[] = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = kHex[v & 15];
  return s;
}

// The cache folders of the versions made of `p`'s base and its first k packs, for k from 0 to
// all of them: each named by the objects it is made of, which never change.
std::vector<std::string> VersionNames(const StoreGrid& grid, const StorePointer& p) {
  std::uint64_t a = Fnv(grid.bucket + "\n" + p.base);
  std::uint64_t b = Fnv(grid.bucket + "\n" + p.base, 0x84222325cbf29ce4ULL);
  std::vector<std::string> names{"v-" + Hex(a) + Hex(b)};
  for (const StorePack& pack : p.packs) {
    a = Fnv("\n" + pack.key, a);
    b = Fnv("\n" + pack.key, b);
    names.push_back("v-" + Hex(a) + Hex(b));
  }
  return names;
}

std::string VersionName(const StoreGrid& grid, const StorePointer& p) {
  return VersionNames(grid, p).back();
}

// Copies a local file, sharing its blocks when the file system can (a reflink), else whole.
bool CloneOrCopy(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool done = out >= 0 && ::ioctl(out, FICLONE, in) == 0;
  if (out >= 0) ::close(out);
  ::close(in);
  if (done) return true;
  ::unlink(to.c_str());
  std::error_code ec;
  fs::copy_file(from, to, ec);
  return !ec;
}

std::uint64_t CacheLimit() {
  const char* text = std::getenv("VTR_STORE_CACHE_MB");
  char* end = nullptr;
  const unsigned long long mb = text != nullptr ? std::strtoull(text, &end, 10) : 0;
  return (end != nullptr && end != text && *end == '\0' && mb > 0 ? mb : 4096ULL) << 20;
}

// Removes the least recently used versions beyond the cache's bound, never `keep` and never one
// used within the last minute (a reader of it may be opening it now).
void TrimCache(const std::string& keep) {
  const fs::path top(CacheFolder());
  struct Entry {
    fs::file_time_type used;
    std::uint64_t size;
    fs::path path;
  };
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  std::error_code ec;
  // Versions (a folder holding a GeoTIFF) and fetched objects (a file each).
  for (const auto& dir : fs::directory_iterator(top / "v", ec)) {
    const auto size = fs::file_size(dir.path() / kTiffName, ec);
    if (ec) continue;
    entries.push_back({fs::last_write_time(dir.path(), ec), size, dir.path()});
    total += size;
  }
  for (const auto& file : fs::directory_iterator(top / "o", ec)) {
    const auto size = fs::file_size(file.path(), ec);
    if (ec) continue;
    entries.push_back({fs::last_write_time(file.path(), ec), size, file.path()});
    total += size;
  }
  if (total <= CacheLimit()) return;
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.used < b.used; });
  const auto recent = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  for (const Entry& e : entries) {
    if (total <= CacheLimit()) break;
    if (e.path == fs::path(keep) || e.used > recent) continue;
    fs::remove_all(e.path, ec);
    if (!ec) total -= e.size;
  }
}

// Marks a cached version as used now (the cache forgets the least recently used first).
void Touch(const std::string& folder) {
  std::error_code ec;
  fs::last_write_time(folder, fs::file_time_type::clock::now(), ec);
}

}  // namespace

std::string StoreGrid::ObjectsPrefix() const {
  return (area.empty() ? std::string() : area + "/") + ".corvane/objects/";
}

bool IsStorePath(const char* path) {
  return path != nullptr && std::string(path).compare(0, kSchemeLength, kScheme) == 0;
}

bool IsStorePath(const std::string& path) { return path.compare(0, kSchemeLength, kScheme) == 0; }

ObjectStore* StoreOfBucket(const std::string& bucket) {
  if (g_stores == nullptr) g_stores = new std::map<std::string, std::unique_ptr<ObjectStore>>();
  auto found = g_stores->find(bucket);
  if (found != g_stores->end()) return found->second.get();
  vantrel::objstore::StoreAddress address;
  address.bucket = bucket;
  std::string error;
  std::unique_ptr<ObjectStore> store = vantrel::objstore::OpenStore(address, &error);
  if (!store) return nullptr;
  return g_stores->emplace(bucket, std::move(store)).first->second.get();
}

void SetStoreOfBucket(const std::string& bucket, std::unique_ptr<ObjectStore> store) {
  if (g_stores == nullptr) g_stores = new std::map<std::string, std::unique_ptr<ObjectStore>>();
  (*g_stores)[bucket] = std::move(store);
}

void DropStores() {
  delete g_stores;
  g_stores = nullptr;
  delete g_made;
  g_made = nullptr;
  delete g_swept;
  g_swept = nullptr;
  delete g_owned;
  g_owned = nullptr;
  ForgetVersions();
}

bool ResolveStoreGrid(const std::string& path, StoreGrid* out) {
  if (!IsStorePath(path)) return false;
  std::vector<std::string> parts;
  if (!SplitStorePath(path, &parts) || parts.size() < 2) return false;
  StoreGrid grid;
  grid.bucket = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) grid.key += (i > 1 ? "/" : "") + parts[i];
  // The library's own area is no grid's.
  if (std::find(parts.begin() + 1, parts.end(), ".corvane") != parts.end()) return false;
  grid.area = AreaOf(grid.bucket, grid.key);
  grid.store = StoreOfBucket(grid.bucket);
  if (grid.store == nullptr) return false;
  *out = std::move(grid);
  return true;
}

bool StoreBelowGrid(const StoreGrid& grid) {
  std::string above = grid.key;
  for (;;) {
    const std::size_t slash = above.rfind('/');
    if (slash == std::string::npos) return false;
    above.resize(slash);
    if (!grid.area.empty() && above.size() <= grid.area.size()) return false;
    StoreGrid parent = grid;
    parent.key = above;
    const StoreHead head = ReadHead(parent);
    if (head.live()) return true;
  }
}

std::string CacheFolder() {
  const char* set = std::getenv("VTR_STORE_CACHE");
  // Made once for each setting it is asked with (the setting may change, in tests).
  if (g_made == nullptr) g_made = new std::map<std::string, std::string>();
  std::map<std::string, std::string>* made = g_made;
  const std::string setting = set != nullptr ? set : "";
  const auto found = made->find(setting);
  if (found != made->end()) {
    // Made again should it have been removed meanwhile (one look, at its scratch folder).
    struct stat st;
    if (::stat((found->second + "/w").c_str(), &st) == 0) return found->second;
    made->erase(found);
  }
  std::string folder;
  if (set != nullptr && *set != '\0') {
    folder = set;
  } else {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    folder = (ec ? fs::path("/tmp") : temp) /
             ("corvane-store-cache-" + std::to_string(::getuid()));
  }
  std::error_code ec;
  fs::create_directories(fs::path(folder) / "v", ec);
  fs::create_directories(fs::path(folder) / "w", ec);
  fs::create_directories(fs::path(folder) / "o", ec);
  ::chmod(folder.c_str(), 0700);
  if (!ec) (*made)[setting] = folder;
  return folder;
}

namespace {

std::string ObjectCacheFile(const StoreGrid& grid, const std::string& key) {
  const std::string made_of = grid.bucket + "\n" + key;
  return CacheFolder() + "/o/" + Hex(Fnv(made_of)) + Hex(Fnv(made_of, 0x84222325cbf29ce4ULL));
}

}  // namespace

bool FetchObject(const StoreGrid& grid, const std::string& key, std::string* body) {
  const std::string kept = ObjectCacheFile(grid, key);
  const int fd = ::open(kept.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat st;
    bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (read) {
      body->resize(static_cast<std::size_t>(st.st_size));
      read = ReadFully(fd, body->data(), body->size(), 0);
    }
    ::close(fd);
    if (read) {
      Touch(kept);
      return true;
    }
  }
  if (!grid.store->Get(key, body).ok()) return false;
  KeepObject(grid, key, *body);
  return true;
}

void KeepObject(const StoreGrid& grid, const std::string& key, const std::string& body) {
  // Kept whole or not at all: written under a name of its own, then renamed into place.
  const std::string kept = ObjectCacheFile(grid, key);
  const std::string temp = kept + "." + NewObjectId();
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return;
  std::vector<iovec> piece{{const_cast<char*>(body.data()), body.size()}};
  const bool written = body.empty() || WritePiecesFully(out, &piece, 0);
  ::close(out);
  if (!written || ::rename(temp.c_str(), kept.c_str()) != 0) ::unlink(temp.c_str());
}

bool NearestCachedVersion(const StoreGrid& grid, const StorePointer& p, std::string* folder,
                          std::size_t* packs) {
  const std::vector<std::string> names = VersionNames(grid, p);
  const std::string versions = CacheFolder() + "/v/";
  for (std::size_t have = names.size(); have-- > 0;) {
    const std::string older = versions + names[have];
    if (KindOf(older) == GridKind::kGeoTiff) {
      Touch(older);
      *folder = older;
      *packs = have;
      return true;
    }
  }
  return false;
}

namespace {

// A private folder's owner holds an exclusive flock on the file kOwnerName inside it while the
// folder is in use, so that what a process that stopped left can be told from what a live one
// is using. Descriptors by folder (made on first use, freed by DropStores like g_stores; the
// descriptors stay open, so their folders stay owned until the process ends).
constexpr char kOwnerName[] = ".owner";

std::map<std::string, int>& Owned() {
  if (g_owned == nullptr) g_owned = new std::map<std::string, int>();
  return *g_owned;
}

// Gives up the folder's owner file (before the folder is removed or becomes a cached version).
void ReleaseOwner(const std::string& folder) {
  const auto found = Owned().find(folder);
  if (found == Owned().end()) return;
  ::unlink((folder + "/" + kOwnerName).c_str());
  ::close(found->second);
  Owned().erase(found);
}

// Removes the private folders that processes which stopped left (their owner file is held by
// nobody; a folder without one, once an hour old). Once per process and cache folder, at the
// first private folder made there.
void SweepLeftFolders(const std::string& private_folders) {
  if (g_swept == nullptr) g_swept = new std::set<std::string>();
  if (!g_swept->insert(private_folders).second) return;
  std::error_code ec;
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& entry : fs::directory_iterator(private_folders, ec)) {
    const std::string path = entry.path().string();
    const int fd = ::open((path + "/" + kOwnerName).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    bool left = false;
    if (fd >= 0) {
      left = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      ::close(fd);
    } else {
      std::error_code time_ec;
      const auto written = fs::last_write_time(entry.path(), time_ec);
      left = !time_ec && written < old;
    }
    std::error_code remove_ec;
    if (left) fs::remove_all(entry.path(), remove_ec);
  }
}

}  // namespace

bool PrivateFolder(std::string* folder) {
  const std::string private_folders = CacheFolder() + "/w";
  SweepLeftFolders(private_folders);
  const std::string made = private_folders + "/" + NewObjectId();
  if (::mkdir(made.c_str(), 0700) != 0) return false;
  const int fd = ::open((made + "/" + kOwnerName).c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    fs::remove_all(made, ec);
    return false;
  }
  Owned()[made] = fd;
  *folder = made;
  return true;
}

void RemoveFolder(const std::string& folder) {
  if (folder.empty()) return;
  ReleaseOwner(folder);
  std::error_code ec;
  fs::remove_all(folder, ec);
}

bool MakeVersionFile(const StoreGrid& grid, const StorePointer& p, const std::string& file) {
  // Made from the nearest version in the cache that this one grew from (the same base with
  // fewer packs), so that only the newer packs are fetched; else from the base.
  std::size_t have = 0;
  std::string older;
  bool made = NearestCachedVersion(grid, p, &older, &have) &&
              CloneOrCopy(JoinPath(older, kTiffName), file);
  if (!made) {
    have = 0;
    ::unlink(file.c_str());
    made = CPLCopyFile(file.c_str(), grid.store->ReadPath(p.base).c_str()) == 0;
  }
  return made && ApplyPacks(grid, p, have, file);
}

bool VersionFolder(const StoreGrid& grid, const StorePointer& p, std::string* folder) {
  const std::string final_folder = CacheFolder() + "/v/" + VersionName(grid, p);
  if (KindOf(final_folder) == GridKind::kGeoTiff) {
    Touch(final_folder);
    *folder = final_folder;
    return true;
  }
  std::string temp;
  if (!PrivateFolder(&temp)) return false;
  if (!MakeVersionFile(grid, p, JoinPath(temp, kTiffName))) {
    RemoveFolder(temp);
    return false;
  }
  // Another reader may have made the same version meanwhile: either copy is the version.
  ReleaseOwner(temp);
  if (::rename(temp.c_str(), final_folder.c_str()) != 0) RemoveFolder(temp);
  if (KindOf(final_folder) != GridKind::kGeoTiff) return false;
  TrimCache(final_folder);
  *folder = final_folder;
  return true;
}

void AdoptVersion(const StoreGrid& grid, const StorePointer& p, const std::string& file) {
  const std::string final_folder = CacheFolder() + "/v/" + VersionName(grid, p);
  if (KindOf(final_folder) != GridKind::kNone) return;
  std::string temp;
  if (!PrivateFolder(&temp)) return;
  if (::rename(file.c_str(), JoinPath(temp, kTiffName).c_str()) != 0) {
    RemoveFolder(temp);
    return;
  }
  ReleaseOwner(temp);
  if (::rename(temp.c_str(), final_folder.c_str()) != 0) {
    RemoveFolder(temp);
    return;
  }
  TrimCache(final_folder);
}

}  // namespace corvane_gridio
