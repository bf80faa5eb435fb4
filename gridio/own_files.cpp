#include "gridio/own_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "gridio/grid_folder.h"

namespace corvane_gridio {
namespace {

namespace fs = std::filesystem;

constexpr int kOwnFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// An open descriptor that is a regular file, else closed and -1.
int RegularOnly(int fd) {
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when a grid's marker file lies anywhere below `folder` (links are not followed).
bool HoldsAGrid(const std::string& folder) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == kTiffName || name == kArcHeader) return true;
  }
  return static_cast<bool>(ec);  // not read through: taken to hold one
}

}  // namespace

int OpenOwnForReading(const std::string& path) {
  return RegularOnly(::open(path.c_str(), O_RDONLY | kOwnFlags));
}

int CreateOwn(const std::string& path, int access) {
  if (!ClearOwnName(path)) return -1;
  return RegularOnly(::open(path.c_str(), access | O_CREAT | O_EXCL | kOwnFlags, 0644));
}

bool ClearOwnName(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  if (HoldsAGrid(path)) return false;
  std::error_code ec;
  fs::remove_all(path, ec);
  return !ec;
}

bool IsPassingName(const std::string& name) {
  return name == kJournalName || name == kNewTiffName || name == kRetiredTiffName ||
         name == kStatsTempName;
}

}  // namespace corvane_gridio
