#pragma once
// An open grid layer behind a small integer handle: one GDAL dataset with what row I/O needs of
// it, made of small owned pieces, each with its own invariant:
// - where it is (folder and file) and whether it was opened for writing, fixed at open;
// - the folder's lock (held from open to close by a writer, and by a reader of a GeoTIFF);
// - the dataset and the grid's shape read from it (layer_dataset.h, grid_shape.h);
// - the writer's part: the tile editor, what the writes have come to, and the replacement a
//   layer that replaces its grid has made (tile_edit.h, layer_replacement.h);
// - what reads keep between calls: the window mapping, the row cache, the tile-read memo
//   (window_mapping.h, row_cache.h, tile_read_memo.h), and the file's identity as it was
//   opened (kept_layers.h);
// - for a grid on an object store, the store session (store_commit.h).
// Pieces: layer.cpp (the layer itself), layer_open.cpp (open, create, replace),
// layer_table.cpp (the handle table, close, and what other layers of a grid must do).

#include <gdal.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gridio/folder_lock.h"
#include "gridio/grid_shape.h"
#include "gridio/layer_dataset.h"
#include "gridio/layer_replacement.h"
#include "gridio/row_cache.h"
#include "gridio/tile_edit.h"
#include "gridio/tile_read_memo.h"
#include "gridio/window_mapping.h"

namespace corvane_gridio {

// What a layer's file and folder looked like when it was opened (see kept_layers.h).
struct FileIdentity {
  unsigned long long device = 0, inode = 0;
  long long size = 0, mtime_ns = 0, ctime_ns = 0, folder_mtime_ns = 0, folder_ctime_ns = 0;
};

// What closing a layer does with what it wrote.
enum class CloseMode {
  kStore,  // commit it (a new grid takes its name)
  kDrop,   // store none of it (what GDAL itself already holds of a file it updates stays)
};

struct StoreSession;  // store_commit.h

class Layer {
 public:
  enum class Access { kRead, kWrite };
  // What the layer's writes have come to.
  enum class Writes {
    kNone,     // nothing written since it was opened
    kPending,  // cells written: stored when it closes (or when its grid is flushed)
    kFailed,   // a write or a flush failed: closing stores none of it and reports that
  };

  // A layer of grid `folder` whose file is `file` (empty for grids of other kinds than
  // GeoTIFF), nothing open yet.
  Layer(std::string folder, std::string file, Access access);
  // Closes the dataset, then what a replacement left unpublished, then the lock.
  ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // Where it is.
  const std::string& folder() const { return m_Folder; }
  const std::string& file() const { return m_File; }
  bool writable() const { return m_Access == Access::kWrite; }
  // Its grid folder goes by `folder` from now on (renamed, or opened again under another
  // spelling of the same name).
  void MovedTo(std::string folder) { m_Folder = std::move(folder); }
  // The host's I/O type, kept for the host to read back.
  int io_type() const { return m_IoType; }
  void set_io_type(int io_type) { m_IoType = io_type; }

  // The folder's lock, held while the layer may write (exclusive: writers of one grid take
  // turns, across processes too), or while a read-only GeoTIFF layer is open (shared: no
  // commit moves the tiles its directory points to meanwhile). A kept layer holds none.
  void Hold(std::unique_ptr<FolderLock> lock) { m_Lock = std::move(lock); }
  const FolderLock* lock() const { return m_Lock.get(); }
  void ReleaseLock() { m_Lock.reset(); }

  // The dataset. A layer whose file could not be opened again (after a flush or a commit by
  // its process) has none and serves nothing but close.
  bool serves() const { return m_Dataset.is_open(); }
  GDALDatasetH dataset() const { return m_Dataset.handle(); }
  GDALRasterBandH band() const { return m_Dataset.band(); }
  // The grid as read when the dataset opened.
  const GridShape& shape() const { return m_Shape; }
  // Opens the layer's file (its folder for other grids than GeoTIFF) and reads its shape;
  // false, with nothing open, when it cannot be opened or its layout cannot serve rows.
  bool OpenDataset(DatasetMode mode);
  // Records what its file and folder look like now; called before its dataset is opened, so
  // that a change made while it opens makes the record stale rather than the cells.
  void RecordIdentity();
  // Drops the record: the layer is never kept open past its handle (a store grid's layer,
  // whose next open resolves the grid's version again).
  void ForgetIdentity() { m_Identity.reset(); }
  // The identity recorded, when it was settled enough to show later changes.
  const std::optional<FileIdentity>& identity() const { return m_Identity; }

  // The writer's part. Writes to the library's own GeoTIFF go through the editor (only the
  // tiles they touch, committed whole on close); other writable files are written through
  // GDAL, and their layers have none.
  bool StartEditor(bool published);
  TileEditor* editor() const { return m_Editor.get(); }
  // Reads (and with `access` kWrite, writes) go through `editor` from now on: a store grid's
  // tiles held in memory over the local copy its layer was opened on.
  void HoldEditor(std::unique_ptr<TileEditor> editor, Access access) {
    m_Editor = std::move(editor);
    m_Access = access;
  }
  // A new GeoTIFF that takes the grid's name (`target`) when the layer closes: the layer's
  // file under a temporary name (`made_folder`: the folder was made for it), or an unnamed
  // file whose descriptor `fd` the layer takes.
  void ReplacesNamed(std::string target, bool made_folder);
  void ReplacesUnnamed(int fd, std::string target);
  // Whether it is a new grid not yet in place.
  bool replacing() const { return m_Replacement.pending(); }
  bool written() const { return m_Writes != Writes::kNone; }
  // Cells are about to be written, or a write failed.
  void NoteWritten() {
    if (m_Writes == Writes::kNone) m_Writes = Writes::kPending;
  }
  void NoteWriteFailed() { m_Writes = Writes::kFailed; }

  // What reads keep between calls: the mapping of window `w` (rebuilt when `w` is another
  // window than it was built for, which also forgets the row cached), the row cache and the
  // tile-read memo.
  const WindowMapping& MapWindow(const Window& w) {
    if (m_Mapping.Update(m_Shape, w)) m_Row.Forget();
    return m_Mapping;
  }
  RowCache& row_cache() { return m_Row; }
  TileReadMemo& tile_memo() { return m_TileMemo; }
  const TileReadMemo& tile_memo() const { return m_TileMemo; }

  // A layer of a grid on an object store stands for that grid: its cells are a local copy,
  // and the grid's version and what closing commits to the store are kept in the session
  // (store_commit.h). Null for local grids.
  void AttachStore(std::shared_ptr<StoreSession> session) { m_Store = std::move(session); }
  StoreSession* store() const { return m_Store.get(); }

  // Closing, in steps: the writes are stored as `mode` says (committed, a new grid put in
  // place), false when they are not all stored; a read-only layer may then be kept open
  // (kept_layers.h); else its dataset closes, false when GDAL failed to store what it was
  // given.
  bool StoreWrites(CloseMode mode);
  bool Keepable() const { return !written() && !writable() && m_Identity.has_value(); }
  bool CloseDataset() { return m_Dataset.CloseStored(written() && !m_Editor); }
  // A read-only GeoTIFF layer parses its file again (the tiles its directory points to may
  // have moved); it serves nothing when the file no longer opens.
  void Reparse();
  // Stores what a written layer holds so that other handles see it, and tells whether it
  // could have changed what they read: an editor commits (a new grid not in place has nothing
  // to show); a dataset GDAL updates is closed, which writes its directory, and opened again.
  bool Flush();

 private:
  // A replacing layer's new file takes its grid's name: the old grid is replaced in one step.
  bool Publish();
  // An unnamed new file takes the temporary name, under the folder's lock, held from then on.
  bool NameUnnamed();
  // Removes what a replacement made that never took the grid's name.
  void DropUnpublished();

  // Declared in the order they are let go in reverse: the lock last.
  std::unique_ptr<FolderLock> m_Lock;
  std::string m_Folder;  // the grid folder as given to open or create
  std::string m_File;    // the GeoTIFF inside it; empty for other kinds of grid
  Access m_Access;
  int m_IoType = 1;
  Replacement m_Replacement;
  std::unique_ptr<TileEditor> m_Editor;
  Writes m_Writes = Writes::kNone;
  std::optional<FileIdentity> m_Identity;  // read-only GeoTIFF layers: the file as opened
  TileReadMemo m_TileMemo;
  GridShape m_Shape;
  Dataset m_Dataset;
  WindowMapping m_Mapping;
  RowCache m_Row;
  std::shared_ptr<StoreSession> m_Store;
};

// Opens the grid in `folder`; null when it cannot be opened.
std::unique_ptr<Layer> OpenLayer(const std::string& folder, Layer::Access access);

// Creates the grid folder and its GeoTIFF with every cell missing, open for writing. The file
// is made under a temporary name and takes its own name complete, so no reader ever sees a
// part of it.
std::unique_ptr<Layer> CreateLayer(const std::string& folder, int cell_type, double cell_size,
                                   const double* box, int block_x, int block_y);

// Opens a new grid, every cell missing, that replaces whatever grid `folder` holds when the
// layer closes: until then it is written under a temporary name in the folder (made when it
// does not exist), and the old grid stays as it was. A layer that fails or is dropped leaves
// the folder as it was.
std::unique_ptr<Layer> ReplaceLayer(const std::string& folder, int cell_type, double cell_size,
                                    const double* box);

// As ReplaceLayer, but the new grid is written without a name and without the folder's lock:
// both come only when the layer closes, when it takes the lock, is named and replaces the grid.
// A layer dropped before that leaves nothing at all, even when the process is killed, and
// other writers of the grid do not wait for it. Null when `folder` does not exist or its file
// system cannot make unnamed files.
std::unique_ptr<Layer> ReplaceLayerUnnamed(const std::string& folder, int cell_type,
                                           double cell_size, const double* box);

// True when `layer` writes its cells in place and the access window `window` is exactly its
// grid, as a new grid made from the window would be: same cell size, corner, rows and
// columns, and the library's missing value as nodata.
bool WindowIsGrid(const Layer& layer, const Window& window);

// The table of open layers. Handles are the smallest free non-negative indices.
int AddLayer(std::unique_ptr<Layer> layer);
Layer* FindLayer(int handle);  // null for an invalid handle or a layer that serves nothing
// Closes the layer, storing what it wrote as `mode` says; false for an invalid handle or when
// written cells could not be stored (then none of them are). Drops stale statistics after
// writes.
bool CloseLayer(int handle, CloseMode mode = CloseMode::kStore);
// Closes every layer and frees the table.
void CloseAllLayers();
// Makes every open read-only layer of `folder` parse its file again (after this process
// changed it, or may have let another process change it while converting the folder's lock):
// the tiles its directory points to may have moved.
void RefreshReadersOf(const std::string& folder);
// Writes pending cells of every layer written on `folder` to its file (closing and reopening
// its dataset), dropping kept statistics.
void FlushLayersOf(const std::string& folder);
// Its grid folder `from` goes by `to` from now on: every open layer of it follows.
void MoveLayersOf(const std::string& from, const std::string& to);

}  // namespace corvane_gridio
