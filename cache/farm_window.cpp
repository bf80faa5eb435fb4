// The farm's shared access window under a local root: one small text file, replaced whole (a
// complete temporary file renamed over it) or, for the first window of a mode-1 farm, linked
// into place only when no file is there, so that exactly one server's first window wins. (A
// store root keeps it as an object: farm_window_store.cpp.)
#include "cache/farm_window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/format.hpp>

#include "cache/cache_state.h"
#include "objstore/object_store.h"
#include "shell/farm_name.h"

namespace vantrel {
namespace {

constexpr const char* kMagic = "corvane-farm-window 1";

// What tells one version of the file from another. A new version is a new file (renamed or
// linked into place), so the inode alone would do; size and modification time guard a reused inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{0, 0};
  bool present = false;

  static FileIdentity Of(const struct stat& st) {
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modified = st.st_mtim;
    id.present = true;
    return id;
  }
  bool operator==(const FileIdentity& other) const {
    return present == other.present && device == other.device && inode == other.inode &&
           size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

// The version of the file this process last read or wrote, and for which root and farm.
struct KnownFile {
  std::string path;
  FileIdentity identity;
};

KnownFile& Known() {
  static KnownFile known;
  return known;
}

std::string WindowPath(const std::string& root) {
  return FarmWindowFile(root, FarmNameSetting());
}

}  // namespace

std::string CFarmWindow::Format(const CGridWindow& w) {
  return (boost::format("%s\n%d %d\n%.17g %.17g %.17g %.17g\n%.17g\n") % kMagic % w.m_Rows %
          w.m_Cols % w.m_Box[0] % w.m_Box[1] % w.m_Box[2] % w.m_Box[3] % w.m_CellSize)
      .str();
}

bool CFarmWindow::Parse(const std::string& text, CGridWindow* w) {
  const size_t magic = std::strlen(kMagic);
  if (text.compare(0, magic, kMagic) != 0 || text.size() <= magic || text[magic] != '\n') {
    return false;
  }
  CGridWindow parsed;
  char tail = 0;
  const int fields =
      std::sscanf(text.c_str() + magic + 1, "%d %d %lf %lf %lf %lf %lf %c", &parsed.m_Rows,
                  &parsed.m_Cols, &parsed.m_Box[0], &parsed.m_Box[1], &parsed.m_Box[2],
                  &parsed.m_Box[3], &parsed.m_CellSize, &tail);
  if (fields != 7 || !parsed.IsSet()) return false;
  *w = parsed;
  return true;
}

namespace {

// Reads the file at `path` (a regular file, links not followed, never blocking): its text and
// identity, false when it cannot be read.
bool ReadFile(const std::string& path, std::string* text, FileIdentity* identity) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < off_t(CFarmWindow::kMostBytes);
  if (ok) {
    char buffer[CFarmWindow::kMostBytes];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    ok = got >= 0;
    if (ok) text->assign(buffer, size_t(got));
    *identity = FileIdentity::Of(st);
  }
  close(fd);
  return ok;
}

// A complete temporary file beside `path` holding `text`; its name and identity, false when it
// could not be written (nothing is left behind then).
bool WriteTemporary(const std::string& path, const std::string& text, std::string* temp,
                    FileIdentity* identity) {
  // Servers on other hosts may share the root, and a process id only names a process on its
  // own host.
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  *temp = (boost::format("%s.%s.%d.tmp") % path % host % getpid()).str();
  unlink(temp->c_str());
  const int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st;
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) &&
                  fstat(fd, &st) == 0;
  if (close(fd) != 0 || !ok) {
    unlink(temp->c_str());
    return false;
  }
  *identity = FileIdentity::Of(st);
  return true;
}

}  // namespace

bool CFarmWindow::InFarm() { return !FarmNameSetting().empty(); }

bool CFarmWindow::SameGeometry(const CGridWindow& a, const CGridWindow& b) {
  return a.m_Rows == b.m_Rows && a.m_Cols == b.m_Cols && a.m_CellSize == b.m_CellSize &&
         std::memcmp(a.m_Box, b.m_Box, sizeof a.m_Box) == 0;
}

bool CFarmWindow::ChangedWindow(const std::string& root, CGridWindow* window) {
  if (objstore::IsStoreRoot(root)) return ChangedStoreWindow(window);
  KnownFile& known = Known();
  const std::string path = WindowPath(root);
  struct stat st;
  FileIdentity now;
  if (lstat(path.c_str(), &st) == 0) now = FileIdentity::Of(st);
  if (known.path == path && known.identity == now) return false;
  known.path = path;
  known.identity = now;
  if (!now.present) return false;
  std::string text;
  FileIdentity read;
  if (!ReadFile(path, &text, &read) || !Parse(text, window)) {
    CacheLog("Access window setup error: the farm's window file " + path + " holds no window",
             true);
    return false;
  }
  known.identity = read;
  return true;
}

FarmPublishResult CFarmWindow::Publish(const std::string& root, const CGridWindow& window,
                                       FarmPublish how, CGridWindow* winner) {
  if (objstore::IsStoreRoot(root)) return PublishStoreWindow(window, how, winner);
  const std::string path = WindowPath(root);
  std::string temp;
  FileIdentity identity;
  if (!WriteTemporary(path, Format(window), &temp, &identity)) {
    CacheLog("Access window setup error: cannot write the farm's window file " + path + ": " +
                 std::strerror(errno),
             true);
    return FarmPublishResult::kFailed;
  }
  // A link fails when the name exists: the first of the farm's servers to link its window wins.
  const bool placed = how == FarmPublish::kReplace ? rename(temp.c_str(), path.c_str()) == 0
                                                   : link(temp.c_str(), path.c_str()) == 0;
  const int error = errno;
  unlink(temp.c_str());
  if (placed) {
    Known() = KnownFile{path, identity};
    return FarmPublishResult::kPublished;
  }
  if (how == FarmPublish::kFirstWins && error == EEXIST) {
    Known() = KnownFile{};
    if (ChangedWindow(root, winner)) return FarmPublishResult::kTaken;
  }
  CacheLog("Access window setup error: cannot place the farm's window file " + path + ": " +
               std::strerror(error),
           true);
  return FarmPublishResult::kFailed;
}

}  // namespace vantrel
