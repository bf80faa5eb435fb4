// The facade's lifecycle, lock "A" and the file-system helpers.
#include "storage/gio.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "shell/paths.h"
#include "shell/trace.h"
#include "storage/gio_state.h"

namespace vantrel {

namespace fs = boost::filesystem;

CGIOState& GIOState() {
  static CGIOState state;
  return state;
}

void CGridWindow::Clear() {
  m_Rows = 0;
  m_Cols = 0;
  for (double& edge : m_Box) edge = 0;
}

CGIO::CGIO() {
  DebugTrace("Constructing CGIO");
  CGIOState& state = GIOState();
  if (state.loaded) return;
  CRasterLibrary::LoadResult result = CRasterLibrary::Load();
  // A library whose GridIOSetup refused stays loaded (not ready); the others are closed already.
  state.library = std::move(result.library);
  if (result.state != CRasterLibrary::State::kReady) {
    state.not_ready_reason = result.error;
    DebugTrace("Raster library not ready: " + result.error);
    return;
  }
  state.not_ready_reason.clear();
  state.loaded = true;
  state.ready = true;
  float missing = 0;
  state.library->Table().GetMissingFloat(&missing);
  state.missing_float = missing;
  state.missing_int = -2147483647;
}

CGIO::CGIO(IVtrLog* log) { GIOState().log = log; }

bool CGIO::IsReady() { return GIOState().ready; }

void CGIO::Release() {
  CGIOState& state = GIOState();
  if (!state.loaded) return;
  state.library->Table().GridIOExit();
  state.library.reset();
  state.loaded = false;
  state.ready = false;
}

void CGIO::EnterCritical() {
  DebugTrace("Entering critical: A");
  GIOState().lock.lock();
}

void CGIO::LeaveCritical() {
  DebugTrace("Leaving critical: A");
  GIOState().lock.unlock();
}

int32_t CGIO::MissingInt() { return GIOState().missing_int; }
float CGIO::MissingFloat() { return GIOState().missing_float; }
IVtrLog* CGIO::Log() { return GIOState().log; }
CGridWindow& CGIO::AccessWindow() { return GIOState().access_window; }
std::string& CGIO::RootFolder() { return GIOState().root_folder; }

std::string CGIO::GridPath(const std::string& name) { return ResolvePath(RootFolder(), name); }

bool CGIO::DescribeGrid(const std::string& path, CGridInfo* info) {
  try {
    return DescribeGridDbl(path, &info->m_CellSize, &info->m_Rows, &info->m_Cols, info->m_Box,
                           info->m_Stats, &info->m_CellType, &info->m_ClassCount,
                           &info->m_RecordLength) >= 0;
  } catch (...) {
    return false;
  }
}

bool CGIO::GridFolderExists(const std::string& path) {
  std::string real;
  if (!ConfineGrid(path, &real)) return false;
  return fs::is_directory(fs::path(real));
}

bool CGIO::RemoveGridFolder(const std::string& path) {
  std::string real;
  if (!ConfineGrid(path, &real)) return false;
  // The real path holds no link, and removal never follows one found inside the folder.
  const fs::path target(real);
  // A folder another process holds locked (the raster library's writers and copies lock the
  // folder they make a grid in, flock(2) on the folder) is on its way to being a grid: it is
  // left, and so is anything this look cannot lock. The lock is held through the removal, so no
  // such holder comes between the look and the removal.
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
        // A name with a backslash (which no client's name holds) is the raster library's own:
        // with the folder's lock held here, no maker is at work on it, so it is what one that
        // stopped left, and goes with the folder.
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
    if (!holds_folder && GridExists(real) <= 0) fs::remove_all(target);
  } catch (...) {
    if (locked >= 0) ::close(locked);
    throw;
  }
  if (locked >= 0) ::close(locked);
  return !fs::is_directory(target);
}

CGIO_Holder::CGIO_Holder() = default;

CGIO_Holder::~CGIO_Holder() {
  DebugTrace("Destructing CGIO");
  CGIO::Release();
}

bool CGIO_Holder::IsReady() { return CGIO::IsReady(); }

std::string CGIO_Holder::NotReadyReason() { return GIOState().not_ready_reason; }

std::shared_ptr<IGIO> CreateGIO() { return std::make_shared<CGIO_Holder>(); }

}  // namespace vantrel
