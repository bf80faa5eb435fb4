#include "gridio/grid_folder.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "gridio/folder_lock.h"
#include "gridio/own_files.h"

namespace corvane_gridio {

namespace fs = std::filesystem;

const char* const kTiffName = "grid.tif";
const char* const kStatsName = "grid.stats";
const char* const kStatsTempName = "grid.stats.tmp";
const char* const kArcHeader = "hdr.adf";
const char* const kJournalName = "grid.tif\\journal";
const char* const kNewTiffName = "grid.tif\\new";
const char* const kRetiredTiffName = "grid.tif\\old";

namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

GridKind KindOf(const std::string& folder) {
  if (folder.empty() || !IsFolder(folder)) return GridKind::kNone;
  if (IsRegularFile(JoinPath(folder, kTiffName))) return GridKind::kGeoTiff;
  if (IsRegularFile(JoinPath(folder, kArcHeader))) return GridKind::kArcInfo;
  return GridKind::kNone;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string NormalFolder(const std::string& folder) {
  // Purely textual: "a/./b/../c/" becomes "a/c", while symbolic links are not resolved. The loop
  // below keeps a lone "/".
  std::string s = fs::path(folder).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool PathIsFree(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0;
}

bool ParentExists(const std::string& path) {
  fs::path p(path);
  while (!p.empty() && p.filename().empty()) p = p.parent_path();  // drop trailing slashes
  // A bare name has an empty parent, which stands for the current folder.
  const fs::path parent = p.parent_path();
  if (parent.empty()) return true;
  return IsFolder(parent.string());
}

bool BelowGrid(const std::string& path) {
  fs::path p = fs::absolute(fs::path(path)).lexically_normal();
  while (!p.empty() && p.filename().empty()) p = p.parent_path();  // drop trailing slashes
  for (fs::path up = p.parent_path(); !up.empty() && up != up.root_path(); up = up.parent_path()) {
    if (KindOf(up.string()) != GridKind::kNone) return true;
  }
  return false;
}

bool CopyGridFolder(const std::string& from, const std::string& to) {
  const GridKind kind = KindOf(from);
  if (kind == GridKind::kNone || !PathIsFree(to) || !ParentExists(to) || BelowGrid(to)) {
    return false;
  }
  // The file that makes the folder a grid is copied first under a temporary name, and takes its
  // name last: a copy cut short is never taken for a grid, and from its first moment the folder
  // holds a name of the library's own, which tells another process making room there that a
  // grid is on its way. A writer's temporary files, and a replaced file kept for a moment, are
  // not copied.
  const std::string marker = kind == GridKind::kGeoTiff ? kTiffName : kArcHeader;
  std::error_code ec;
  if (!fs::create_directory(to, ec)) return false;
  struct stat made_st;
  if (::lstat(to.c_str(), &made_st) != 0) return false;
  // Held until the grid is whole or gone: another process's copy onto the name waits for it, and
  // then finds the grid. The files are made in the folder this copy made and locked, reached
  // through the lock's descriptor: should another process remove it and make one of its own
  // under the name meanwhile (even before the lock is taken), this copy writes nothing into
  // that one, and fails.
  // (A folder that holds anything once locked is not the one made here, whatever its identity
  // looked like: another process's, made between this one's making and its first look.)
  const FolderLock turn(to);
  struct stat locked_st;
  if (!turn.held() || ::fstat(turn.fd(), &locked_st) != 0 || locked_st.st_dev != made_st.st_dev ||
      locked_st.st_ino != made_st.st_ino || !turn.Names(to)) {
    return false;
  }
  const std::string made = "/proc/self/fd/" + std::to_string(turn.fd());
  if (!fs::is_empty(made, ec) || ec) return false;
  const std::string temp = JoinPath(made, kNewTiffName);
  fs::copy_file(JoinPath(from, marker), temp, ec);
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code ignored;
    if (name == marker || IsPassingName(name) ||
        (name == kStatsName && !fs::is_regular_file(fs::symlink_status(it->path(), ignored)))) {
      continue;
    }
    fs::copy(it->path(), fs::path(made) / name, fs::copy_options::recursive, ec);
    if (ec) break;
  }
  if (!ec && !turn.Names(to)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (!ec) fs::rename(temp, JoinPath(made, marker), ec);
  if (!ec && turn.Names(to)) return true;
  // Only the folder this copy made goes, and only while it has the name.
  std::error_code ignored;
  if (turn.Names(to)) fs::remove_all(to, ignored);
  return false;
}

bool DeleteGridFolder(const std::string& folder) {
  if (KindOf(folder) == GridKind::kNone) return false;  // not a grid: touch nothing
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Errors on single files are dropped so that one stubborn file does not stop the rest; the
    // final KindOf decides the result.
    std::error_code ignored;
    if (!it->is_directory(ignored)) fs::remove(it->path(), ignored);
  }
  fs::remove(folder, ec);  // fails, harmlessly, when a sub-folder is left
  return KindOf(folder) == GridKind::kNone;
}

bool RenameGridFolder(const std::string& from, const std::string& to) {
  if (KindOf(from) == GridKind::kNone || !PathIsFree(to) || !ParentExists(to) || BelowGrid(to)) {
    return false;
  }
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool FileStamp(const std::string& file, long long* mtime_ns, long long* size) {
  struct stat st;
  // On failure both outputs are left untouched.
  if (::stat(file.c_str(), &st) != 0) return false;
  *mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  *size = static_cast<long long>(st.st_size);
  return true;
}

}  // namespace corvane_gridio
