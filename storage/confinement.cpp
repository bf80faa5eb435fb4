// Confinement of the paths the facade hands to the raster library: inside the server's root by
// text and by real path, never through a link that leads out, never the root or a folder of
// grids taken for a grid.
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include <boost/filesystem.hpp>

#include "shell/paths.h"
#include "storage/gio.h"
#include "storage/gio_state.h"

namespace vantrel {
namespace {

namespace fs = boost::filesystem;

bool HoldsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The path with a client's backslashes read as "/", so that "..\" cannot slip through.
std::string ForwardSlashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// True when `folder` (free of links) is a grid to the raster library.
bool IsGridFolder(const std::string& folder) {
  const CGridIOTable* table = GIOTable();
  return table != nullptr && table->GridExists != nullptr && table->GridExists(folder.c_str()) != 0;
}

// A folder changed less than this long before it was looked into is not trusted to show a later
// change in its times (the file clock is coarse).
constexpr long long kSettledNs = 100LL * 1000 * 1000;
// Plain folders remembered at most; beyond that the record starts afresh.
constexpr std::size_t kPlainFoldersMax = 256;

long long Ns(const timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

CFolderLook LookOf(const struct stat& st) {
  CFolderLook look;
  look.device = st.st_dev;
  look.inode = st.st_ino;
  look.mtime_ns = Ns(st.st_mtim);
  look.ctime_ns = Ns(st.st_ctim);
  return look;
}

// True when the folder `real` (free of links) holds nothing that makes it more than one grid:
// no grid in a sub-folder (a folder of grids is no grid; a plain sub-folder, which a grid folder
// may keep, is fine), no link to a folder and no link leading out of `real_root`. A path that is
// not a folder holds nothing.
// A folder found holding regular files alone is remembered with its identity and times: while
// they stay the same, no entry was added, removed or renamed in it, so it still holds regular
// files alone and is not read again. (A sub-folder or a link is never remembered: what lies
// inside or behind it can change without the folder's times moving.)
bool HoldsOnlyFiles(const std::string& real, const std::string& real_root) {
  auto& plain = GIOState().plain_folders;
  struct stat before;
  const bool looked = ::stat(real.c_str(), &before) == 0 && S_ISDIR(before.st_mode);
  if (looked) {
    const auto found = plain.find(real);
    if (found != plain.end() && found->second == LookOf(before)) return true;
  }
  DIR* folder = ::opendir(real.c_str());
  if (folder == nullptr) return errno == ENOENT || errno == ENOTDIR;
  bool only_files = true;
  bool only_regular = true;  // every entry is a regular file
  while (only_files) {
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = real + "/" + name;
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0) {
      only_regular = false;  // gone meanwhile
      continue;
    }
    if (!S_ISREG(st.st_mode)) only_regular = false;
    if (S_ISDIR(st.st_mode)) {
      only_files = !IsGridFolder(child);
    } else if (S_ISLNK(st.st_mode)) {
      const std::string target = RealPath(child);
      only_files = !target.empty() && IsBelowFolder(real_root, target) &&
                   !(::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    }
  }
  ::closedir(folder);
  // Remembered as it was before the reading, so that a change made meanwhile shows next time.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const CFolderLook look = looked ? LookOf(before) : CFolderLook();
  if (only_files && only_regular && looked &&
      Ns(now) - std::max(look.mtime_ns, look.ctime_ns) >= kSettledNs) {
    if (plain.size() >= kPlainFoldersMax) plain.clear();
    plain[real] = look;
  } else {
    plain.erase(real);
  }
  return only_files;
}

}  // namespace

void CGIO::SetConfinementRoot(const std::string& root) {
  CGIOState& state = GIOState();
  if (root.empty()) {
    state.confinement_root.clear();
    state.confinement_real.clear();
    state.confinement_resolved = false;
    state.plain_folders.clear();
    return;
  }
  fs::path normal = fs::absolute(fs::path(root)).lexically_normal();
  // "/a/b/" normalises to "/a/b/."; keep the folder itself.
  if (normal.filename() == ".") normal = normal.parent_path();
  state.confinement_root = normal.string();
  state.confinement_real = RealPath(state.confinement_root);
  state.confinement_resolved = !state.confinement_real.empty();
  state.plain_folders.clear();
  // A root that cannot be resolved confines to its text alone, which no real path can match.
  if (state.confinement_real.empty()) state.confinement_real = state.confinement_root;
}

bool CGIO::ConfineFolder(const std::string& path, std::string* real) {
  if (HoldsNul(path)) return false;
  const CGIOState& state = GIOState();
  if (state.confinement_root.empty()) {
    *real = path;
    return true;
  }
  const std::string posix = ForwardSlashes(path);
  if (!IsInsideFolder(state.confinement_root, posix)) return false;
  // The root leads where it led when it was set: paths inside it are resolved from there on.
  std::string resolved =
      state.confinement_resolved
          ? RealPathFrom(state.confinement_root, state.confinement_real, posix)
          : RealPath(posix);
  if (resolved.empty() || !IsBelowFolder(state.confinement_real, resolved)) return false;
  *real = std::move(resolved);
  return true;
}

bool CGIO::ConfineGrid(const std::string& path, std::string* real) {
  std::string resolved;
  if (!ConfineFolder(path, &resolved)) return false;
  const CGIOState& state = GIOState();
  if (!state.confinement_root.empty()) {
    if (resolved == state.confinement_real) return false;
    if (!HoldsOnlyFiles(resolved, state.confinement_real)) return false;
  }
  *real = std::move(resolved);
  return true;
}

bool CGIO::PathAllowed(const std::string& path) {
  std::string real;
  return ConfineFolder(path, &real);
}

}  // namespace vantrel
