// A local folder as the root: paths confined inside it by text and by real path, never through
// a link that leads out, never the root or a folder of grids taken for a grid; grids are
// folders the raster library finds them to be, listed by reading the folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>

#include <boost/filesystem.hpp>

#include "shell/paths.h"
#include "storage/gio.h"
#include "storage/gio_state.h"
#include "storage/grid_root.h"

namespace vantrel {
namespace {

namespace fs = boost::filesystem;

// A folder's identity and times at one look.
struct CFolderLook {
  unsigned long long device = 0, inode = 0;
  long long mtime_ns = 0, ctime_ns = 0;
  bool operator==(const CFolderLook& o) const {
    return device == o.device && inode == o.inode && mtime_ns == o.mtime_ns &&
           ctime_ns == o.ctime_ns;
  }
};

bool HoldsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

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
bool HoldsOnlyFiles(const std::string& real, const std::string& real_root,
                    std::map<std::string, CFolderLook>* remembered) {
  auto& plain = *remembered;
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

class CLocalRoot : public CGridRoot {
 public:
  // `root` empty: no confinement.
  explicit CLocalRoot(const std::string& root) {
    if (root.empty()) return;
    fs::path normal = fs::absolute(fs::path(root)).lexically_normal();
    // "/a/b/" normalises to "/a/b/."; keep the folder itself.
    if (normal.filename() == ".") normal = normal.parent_path();
    m_Root = normal.string();
    m_Real = RealPath(m_Root);
    m_Resolved = !m_Real.empty();
    // A root that cannot be resolved confines to its text alone, which no real path can match.
    if (m_Real.empty()) m_Real = m_Root;
  }

  bool IsStore() const override { return false; }
  std::string Text() const override { return m_Root; }

  bool ConfineFolder(const std::string& path, std::string* real) override {
    if (HoldsNul(path)) return false;
    if (m_Root.empty()) {
      *real = path;
      return true;
    }
    const std::string posix = ForwardSlashes(path);
    if (!IsInsideFolder(m_Root, posix)) return false;
    // The root leads where it led when it was set: paths inside it are resolved from there on.
    std::string resolved = m_Resolved ? RealPathFrom(m_Root, m_Real, posix) : RealPath(posix);
    if (resolved.empty() || !IsBelowFolder(m_Real, resolved)) return false;
    *real = std::move(resolved);
    return true;
  }

  bool ConfineGrid(const std::string& path, std::string* real) override {
    std::string resolved;
    if (!ConfineFolder(path, &resolved)) return false;
    if (!m_Root.empty()) {
      if (resolved == m_Real) return false;
      if (!HoldsOnlyFiles(resolved, m_Real, &m_PlainFolders)) return false;
    }
    *real = std::move(resolved);
    return true;
  }

  CListResult ListGrids(const std::string& real, std::vector<std::string>* names) override {
    boost::system::error_code error;
    if (!fs::is_directory(fs::path(real), error)) return CListResult::kNoFolder;
    fs::directory_iterator entry(fs::path(real), error);
    if (error) return CListResult::kFailed;
    for (; entry != fs::directory_iterator(); entry.increment(error)) {
      if (error) return CListResult::kFailed;
      try {
        if (fs::is_directory(entry->path()) && CGIO::GridExists(entry->path().string()) != 0) {
          names->push_back(entry->path().filename().string());
        }
      } catch (const std::exception&) {
        return CListResult::kFailed;
      }
    }
    return error ? CListResult::kFailed : CListResult::kListed;
  }

  bool FolderInTheWay(const std::string& real) override {
    return fs::is_directory(fs::path(real));
  }

  bool RemoveFolder(const std::string& real) override {
    // The real path holds no link, and removal never follows one found inside the folder.
    const fs::path target(real);
    // A folder another process holds locked (the raster library's writers and copies lock the
    // folder they make a grid in, flock(2) on the folder) is on its way to being a grid: it is
    // left, and so is anything this look cannot lock. The lock is held through the removal, so
    // no such holder comes between the look and the removal.
    int locked = -1;
    if (fs::is_directory(target)) {
      locked = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (locked < 0) return false;
      if (::flock(locked, LOCK_EX | LOCK_NB) != 0) {
        ::close(locked);
        return false;
      }
    }
    bool holds_folder = false;
    try {
      if (fs::is_directory(target)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(target)) {
          // A name with a backslash (which no client's name holds) is the raster library's
          // own: with the folder's lock held here, no maker is at work on it, so it is what one
          // that stopped left, and goes with the folder.
          if (fs::is_directory(entry.path())) {
            holds_folder = true;
            break;
          }
        }
      }
    } catch (...) {
      if (locked >= 0) ::close(locked);
      return false;
    }
    // A folder that holds a folder is never removed, nor one that has become a grid (another
    // process's create or copy completed since the caller looked). Errors of the removal reach
    // the caller.
    try {
      if (!holds_folder && CGIO::GridExists(real) <= 0) fs::remove_all(target);
    } catch (...) {
      if (locked >= 0) ::close(locked);
      throw;
    }
    if (locked >= 0) ::close(locked);
    return !fs::is_directory(target);
  }

  bool HoldsGrids(const std::string&) override { return false; }
  objstore::ObjectStore* Store() override { return nullptr; }
  std::string StoreKey(const std::string&) const override { return {}; }

 private:
  std::string m_Root;       // absolute and normalised; empty: no confinement
  std::string m_Real;       // RealPath of the root (its text when it cannot be resolved)
  bool m_Resolved = false;  // the real path was found
  // Grid folders last seen holding regular files alone, by real path, as they were then: the
  // folder's identity and times (see ConfineGrid).
  std::map<std::string, CFolderLook> m_PlainFolders;
};

}  // namespace

std::unique_ptr<CGridRoot> MakeLocalRoot(const std::string& root) {
  return std::make_unique<CLocalRoot>(root);
}

}  // namespace vantrel
