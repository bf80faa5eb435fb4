#include "gridio/layer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "gridio/grid_folder.h"
#include "gridio/grid_identity.h"
#include "gridio/journal.h"
#include "gridio/kept_layers.h"
#include "gridio/own_files.h"
#include "gridio/retired_files.h"
#include "gridio/store_commit.h"
#include "gridio/window.h"

namespace corvane_gridio {

Layer::Layer(std::string folder, std::string file, Access access)
    : m_Folder(std::move(folder)), m_File(std::move(file)), m_Access(access) {}

Layer::~Layer() {
  m_Dataset.Close();
  m_TileMemo.Forget();
  m_Editor.reset();
  if (m_Replacement.phase() == Replacement::Phase::kNamed) {
    ::unlink(m_File.c_str());
    if (m_Replacement.made_folder()) ::rmdir(m_Folder.c_str());
  }
}

bool Layer::OpenDataset(DatasetMode mode) {
  const bool tiff = !m_File.empty();
  if (!m_Dataset.Open(tiff ? m_File : m_Folder,
                      tiff ? DatasetKind::kGeoTiff : DatasetKind::kArcInfo, mode)) {
    return false;
  }
  std::optional<GridShape> shape = GridShape::Read(m_Dataset.handle());
  if (!shape) {
    m_Dataset.Close();
    return false;
  }
  m_Shape = *shape;
  return true;
}

void Layer::RecordIdentity() { m_Identity = SettledIdentity(*this); }

bool Layer::StartEditor(bool published) {
  m_Editor = TileEditor::Open(m_Folder, m_File, m_Shape.cell_type(), m_Shape.FillBits(),
                              published);
  return m_Editor != nullptr;
}

void Layer::ReplacesNamed(std::string target, bool made_folder) {
  m_Replacement.StartNamed(std::move(target), made_folder);
}

void Layer::ReplacesUnnamed(int fd, std::string target) {
  m_Replacement.StartUnnamed(fd, std::move(target));
}

bool Layer::StoreWrites(CloseMode mode) {
  // A failed write, or a layer dropped, stores nothing: the grid keeps the cells it had.
  bool stored = mode == CloseMode::kStore && m_Writes != Writes::kFailed;
  if (m_Editor) {
    stored = stored && m_Editor->Commit();
    if (m_Replacement.pending()) {
      stored = stored && Publish();
      DropUnpublished();
    }
  }
  // A store grid's writer commits what its local copy now holds to the store.
  if (m_Store) stored = stored && CommitStoreLayer(this);
  return stored;
}

void Layer::Reparse() {
  m_Dataset.Close();
  m_TileMemo.Forget();
  m_Mapping.Forget();
  m_Row.Forget();
  RecordIdentity();
  // A file that no longer opens leaves a layer that serves nothing but close.
  OpenDataset(DatasetMode::kRead);
}

bool Layer::Flush() {
  if (m_Editor) {
    // A new grid not yet in place has nothing readers could see; the others commit.
    if (!m_Replacement.pending() && m_Writes != Writes::kFailed && !m_Editor->Commit()) {
      m_Writes = Writes::kFailed;
    }
    return !m_Replacement.pending();
  }
  // Only closing a GeoTIFF that GDAL updates writes the directory of tiles that were new;
  // so close it and open it again for this layer.
  if (!m_Dataset.CloseStored(true)) m_Writes = Writes::kFailed;
  std::unique_ptr<Layer> again = OpenLayer(m_Folder, Access::kWrite);
  if (again && again->m_Shape.width() == m_Shape.width() &&
      again->m_Shape.height() == m_Shape.height()) {
    m_Dataset = std::move(again->m_Dataset);
  }
  m_Row.Forget();
  return true;
}

bool Layer::NameUnnamed() {
  DropKeptLayers(m_Folder);  // their files are about to be replaced
  auto lock = std::make_unique<FolderLock>(m_Folder);
  if (!lock->held()) return false;
  // A change left half done completes first: if this replacement fails, the grid holds the
  // cells of that change. This process's readers of the grid parse its directory again (that
  // change, or another process's commit while the lock was converted, may have moved tiles).
  RecoverLocked(m_Folder);
  RefreshReadersOf(m_Folder);
  const std::string temp = JoinPath(m_Folder, kNewTiffName);
  if (!ClearOwnName(temp)) return false;
  if (::linkat(AT_FDCWD, m_File.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return false;
  }
  m_File = temp;
  m_Replacement.Named();
  m_Lock = std::move(lock);
  return true;
}

bool Layer::Publish() {
  if (m_Replacement.phase() == Replacement::Phase::kUnnamed && !NameUnnamed()) return false;
  // Its mtime passes the replaced file's, so that the identity moves forward (grid_identity.h).
  m_Editor->Stamp(MtimeOf(m_Replacement.target()));
  if (!SyncFile(m_Editor->fd())) return false;
  // The old file keeps a hidden name, so that the rename does not free its pages while the
  // caller waits; they go when that name is released.
  const std::string& target = m_Replacement.target();
  const bool retired = RetireBeforeReplace(m_Folder, target);
  if (std::rename(m_File.c_str(), target.c_str()) != 0) {
    if (retired) UnretireAfterFailure(m_Folder);
    return false;
  }
  SyncFolder(m_Folder);
  if (retired) NoteRetired(m_Folder);
  m_File = target;
  m_Replacement.Finish();
  m_Editor->Publish();
  return true;
}

void Layer::DropUnpublished() {
  if (!m_Replacement.pending()) return;
  // Nothing was named of an unnamed one: the file goes with its descriptor.
  if (m_Replacement.phase() == Replacement::Phase::kNamed) {
    ::unlink(m_File.c_str());
    if (m_Replacement.made_folder()) ::rmdir(m_Folder.c_str());
  }
  m_Replacement.Finish();
}

bool WindowIsGrid(const Layer& layer, const Window& w) {
  const GridShape& shape = layer.shape();
  const std::optional<Nodata>& nodata = shape.nodata();
  if (layer.editor() == nullptr || layer.replacing() || !w.IsSet() || !nodata) return false;
  const bool missing_nodata = shape.cell_type() == 1
                                  ? nodata->value == static_cast<double>(kMissingInt)
                                  : nodata->as_float == MissingFloat();
  const double* geo = shape.geo();
  return missing_nodata && w.rows == shape.height() && w.cols == shape.width() &&
         w.cell_size == geo[1] && w.cell_size == -geo[5] && w.box[0] == geo[0] &&
         w.box[3] == geo[3];
}

}  // namespace corvane_gridio
