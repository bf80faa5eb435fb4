// The facade's lifecycle, lock "A", and the root in force with the calls answered through it.
#include "storage/gio.h"

#include <stdlib.h>

#include "objstore/object_store.h"
#include "shell/paths.h"
#include "shell/trace.h"
#include "storage/gio_state.h"

namespace vantrel {

// Wraps the raster library's lifetime around one process-wide state object, created on first use
// and shared by the code here. Creating the holder leads to loading the library, and destroying it
// releases the library again. In between, the accessors read that shared state, and the folder
// helpers pass each path through ConfineGrid before touching the disk.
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
  // A loaded library is kept as it is; after a failed load the flag is still false, so the next
  // construction tries again.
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

// Only replaces the shared log pointer; the library is not loaded here.
CGIO::CGIO(IVtrLog* log) { GIOState().log = log; }

bool CGIO::IsReady() { return GIOState().ready; }

void CGIO::Release() {
  CGIOState& state = GIOState();
  if (!state.loaded) return;
  // GridIOExit is reached through the library's own table, so it must run before the reset. A
  // second Release returns above.
  state.library->Table().GridIOExit();
  state.library.reset();
  state.loaded = false;
  state.ready = false;
}

void CGIO::EnterCritical() {
  // Traced before locking, so the line appears even when the call then has to wait.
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

// An exception and a negative result both come back as false.
bool CGIO::DescribeGrid(const std::string& path, CGridInfo* info) {
  try {
    return DescribeGridDbl(path, &info->m_CellSize, &info->m_Rows, &info->m_Cols, info->m_Box,
                           info->m_Stats, &info->m_CellType, &info->m_ClassCount,
                           &info->m_RecordLength) >= 0;
  } catch (...) {
    return false;
  }
}

std::unique_ptr<CGridRoot> CGridRoot::Make(const std::string& root) {
  return objstore::IsStoreRoot(root) ? MakeStoreRoot(root) : MakeLocalRoot(root);
}

CGridRoot& CGIO::Root() {
  std::unique_ptr<CGridRoot>& root = GIOState().root;
  if (!root) root = CGridRoot::Make(std::string());
  return *root;
}

void CGIO::SetConfinementRoot(const std::string& root) {
  GIOState().root = CGridRoot::Make(root);
  if (!GIOState().root->IsStore()) return;
  // The raster library keeps the immutable objects of the grids under a store root in that
  // root's own folder; it learns the root from the environment.
  setenv("VTR_STORE_ROOT", GIOState().root->Text().c_str(), 1);
  // It reads those objects through GDAL's /vsis3/, which otherwise lists an object's folder when
  // it opens one and keeps the listing for the process: an object another server wrote after
  // that listing would be taken for missing. Objects are opened by their names alone.
  setenv("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR", 1);
}

bool CGIO::ConfineFolder(const std::string& path, std::string* real) {
  return Root().ConfineFolder(path, real);
}

bool CGIO::ConfineGrid(const std::string& path, std::string* real) {
  return Root().ConfineGrid(path, real);
}

bool CGIO::PathAllowed(const std::string& path) {
  std::string real;
  return ConfineFolder(path, &real);
}

bool CGIO::GridFolderExists(const std::string& path) {
  std::string real;
  return ConfineGrid(path, &real) && Root().FolderInTheWay(real);
}

bool CGIO::RemoveGridFolder(const std::string& path) {
  std::string real;
  return ConfineGrid(path, &real) && Root().RemoveFolder(real);
}

bool CGIO::HoldsGrids(const std::string& path) {
  // A local root's ConfineGrid has answered this already, on every path: no second look.
  if (!Root().IsStore()) return false;
  std::string real;
  return ConfineGrid(path, &real) && Root().HoldsGrids(real);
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
