#pragma once
// An open grid layer: one GDAL dataset behind a small integer handle, with what row I/O needs
// (geometry, cell type, the file's nodata) and the per-window column mapping and row cache.

#include <gdal.h>

#include <cfloat>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gridio/folder_lock.h"
#include "gridio/tile_edit.h"

namespace corvane_gridio {

constexpr int kMissingInt = -2147483647;
inline float MissingFloat() { return -FLT_MAX; }

// What a layer's file and folder looked like when it was opened (see kept_layers.h).
struct FileIdentity {
  unsigned long long device = 0, inode = 0;
  long long size = 0, mtime_ns = 0, ctime_ns = 0, folder_mtime_ns = 0, folder_ctime_ns = 0;
};

// What a layer that replaces its grid has made so far. A replacement starts named (a file
// under a temporary name, perhaps in a folder made for it) or unnamed (O_TMPFILE in the grid
// folder, named under the folder's lock at close), an unnamed one may then be named, and either
// ends once published or dropped. The unnamed file's descriptor stays open for the layer's
// life, so that the /proc path GDAL and the tile editor opened it by stays valid.
class Replacement {
 public:
  enum class Phase {
    kNone,     // nothing pending: the layer writes its grid in place, or was published
    kNamed,    // a new file under a temporary name (the layer's `file`)
    kUnnamed,  // a new file with no name yet (the layer's `file` is its /proc path)
  };
  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  Phase phase() const { return m_Phase; }
  bool pending() const { return m_Phase != Phase::kNone; }
  // While pending: the grid's file name it takes.
  const std::string& target() const { return m_Target; }
  // A named replacement whose folder was made for it (removed with it when it is dropped).
  bool made_folder() const { return m_MadeFolder; }

  void StartNamed(std::string target, bool made_folder);
  // Takes `fd`, the unnamed file's descriptor, closed when the layer goes.
  void StartUnnamed(int fd, std::string target);
  // The unnamed file got its temporary name.
  void Named();
  // Published or dropped: nothing pending any more.
  void Finish();

 private:
  Phase m_Phase = Phase::kNone;
  std::string m_Target;
  bool m_MadeFolder = false;
  int m_UnnamedFd = -1;
};

struct StoreSession;  // store_commit.h

struct Layer {
  std::string folder;  // the grid folder as given to open or create
  std::string file;    // the GeoTIFF inside it; empty for other kinds of grid
  GDALDatasetH dataset = nullptr;
  GDALRasterBandH band = nullptr;
  int width = 0;   // grid columns
  int height = 0;  // grid rows
  double geo[6] = {0, 1, 0, 0, 0, -1};  // GDAL geotransform, north-up
  int cell_type = 1;                    // 1: integer cells, 2: float cells
  bool float_source = false;            // the file holds a floating-point data type
  bool has_nodata = false;
  double nodata = 0.0;
  int nodata_int = 0;      // the file's nodata as an integer row cell reads it
  float nodata_float = 0;  // ... and as a float row cell reads it
  bool writable = false;
  bool written = false;  // a row was written since opening
  bool write_failed = false;  // a write failed: close stores nothing of it and reports it
  int io_type = 1;
  FileIdentity identity;        // read-only GeoTIFF layers: the file as it was opened
  bool identity_known = false;  // ... recorded, and settled enough to show later changes
  int tile_fd = -1;    // the file opened for reads from the tiles, kept with the layer
  int tile_raw = -1;   // with tile_fd: whether its cells can be read raw (-1 not known yet)
  // Read-only layers: file offset and byte count of each tile looked up so far (row after
  // row of tiles; offset -2 not looked up yet). The directory of an unwritten, read-only
  // layer does not move, so each tile is looked up in GDAL's metadata once per layer.
  std::vector<std::pair<long long, long long>> tile_spans;
  // Held while the layer may write (exclusive: writers of one grid take turns, across
  // processes too), or while a read-only GeoTIFF layer is open (shared: no commit moves the
  // tiles its directory points to meanwhile). A kept layer holds none.
  std::unique_ptr<FolderLock> lock;
  // Writes to the library's own GeoTIFF go through the editor (only the tiles they touch,
  // committed whole on close); other writable files are written through GDAL.
  std::unique_ptr<TileEditor> editor;
  // A new GeoTIFF that takes the grid's name when the layer closes (ReplaceLayer,
  // ReplaceLayerUnnamed); none for a layer that writes its grid in place.
  Replacement replacement;
  // Mapping of the current window onto the grid; rebuilt when the window generation changes.
  std::uint64_t window_generation = 0;
  bool mapped = false;
  bool aligned = false;           // same cell size and alignment: rows are straight copies
  long long row_offset = 0;       // aligned: grid row of window row 0
  long long col_offset = 0;       // aligned: grid column of window column 0
  std::vector<int> col_map;       // nearest neighbour: grid column per window column, -1 outside
  int src_col_min = 0, src_col_max = -1;  // grid columns that the window touches
  double row_origin = 0.0, row_step = 0.0;  // grid row of a window row's centre: origin + r*step

  // The last grid row read for the nearest-neighbour path (cells already mapped to missing).
  int cached_row = -1;
  std::vector<int> row_int;
  std::vector<float> row_float;

  // A layer of a grid on an object store: its cells are a local copy, the grid's version and
  // what closing commits to the store are kept here (store_commit.h). Null for local grids.
  std::shared_ptr<StoreSession> store;

  ~Layer();
};

// Opens the grid in `folder` (rdwr 1 read, 2 read and write); null when it cannot be opened.
std::unique_ptr<Layer> OpenLayer(const std::string& folder, bool writable);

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
struct Window;
bool WindowIsGrid(const Layer& layer, const Window& window);

// The table of open layers. Handles are the smallest free non-negative indices.
int AddLayer(std::unique_ptr<Layer> layer);
Layer* FindLayer(int handle);  // null for an invalid handle
// Commits what the layer wrote (a new grid takes its name) and closes; false for an invalid
// handle or when written cells could not be stored (then none of them are). Drops stale
// statistics after writes.
bool CloseLayer(int handle);
// Closes every layer and frees the table.
void CloseAllLayers();
// Closes a dataset; for one that was written, false when GDAL failed to store its cells
// (a full disk, a file-size limit): GDALClose itself reports nothing, only the error state does.
bool CloseDataset(GDALDatasetH dataset, bool written);
// Makes every open read-only layer of `folder` parse its file again (after this process
// changed it, or may have let another process change it while converting the folder's lock):
// the tiles its directory points to may have moved.
void RefreshReadersOf(const std::string& folder);
// Writes pending cells of every layer written on `folder` to its file (closing and reopening
// its dataset), dropping kept statistics.
void FlushLayersOf(const std::string& folder);
// Every open layer (null entries are free slots).
std::vector<std::unique_ptr<Layer>>& LayerTable();

}  // namespace corvane_gridio
