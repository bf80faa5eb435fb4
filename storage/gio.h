#pragma once
// The grid I/O facade: the one door between the server and stored grids. It owns the binding to
// the raster library, the process-wide grid I/O lock "A", the root folder and the current access
// window, turns grid names into paths and wraps the library's entry points. All state is
// process-wide: every CGIO object is an empty handle onto it, and every operation is static.
// Everything runs on the event-loop thread under lock "A" (taken per request by the processor).

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/typed_cells.h"
#include "shell/service_interfaces.h"

namespace vantrel {

class IVtrLog;
class CGridRoot;

// A rectangle of square cells; set when rows > 0, columns > 0 and cell size > 0 (NaN: not set).
struct CGridWindow {
  double m_CellSize = 0;
  int32_t m_Rows = 0;
  int32_t m_Cols = 0;
  double m_Box[4] = {0, 0, 0, 0};  // x-min, y-min, x-max, y-max

  bool IsSet() const { return m_Rows > 0 && m_Cols > 0 && m_CellSize > 0; }
  // Rows and columns 0, box zeros (the cell size is kept).
  void Clear();
};

// The description of a stored grid; a new one is all zeros.
struct CGridInfo : CGridWindow {
  int32_t m_CellType = 0;  // 1 integer, otherwise floating point
  int32_t m_ClassCount = 0;
  int32_t m_RecordLength = 0;
  double m_Stats[4] = {0, 0, 0, 0};  // minimum, maximum, mean, standard deviation
};

// Result of a wrapper whose entry point is not bound.
constexpr int kUnboundEntryPoint = -50;
// Result of a wrapper that refused a path outside the confinement root.
constexpr int kPathNotAllowed = -51;
// Result of OpenExistingGrid when there is no grid at the path.
constexpr int kNoGridThere = -52;

// How a layer is opened, in the library's integers: to read its cells, or to change them too.
enum class CGridAccess : int { kRead = 1, kReadWrite = 2 };
// How a layer's cells pass: cell values row by row, the one I/O type the library has.
enum class CLayerIo : int { kCells = 1 };

class CGIO {
 public:
  // Loads and binds the raster library unless it is already loaded (used by CGIO_Holder).
  CGIO();
  // Only makes `log` the facade's log (not owned; may be null). Used by the request processor.
  explicit CGIO(IVtrLog* log);
  ~CGIO() = default;

  // True when the library is loaded, bound and GridIOSetup answered nonzero.
  static bool IsReady();
  // Releases the library (GridIOExit, dlclose) if it is loaded; called by the holder's destructor.
  static void Release();

  // Lock "A" (a recursive mutex); each writes its trace line first.
  static void EnterCritical();
  static void LeaveCritical();

  static int32_t MissingInt();  // -2147483647
  static float MissingFloat();  // from the library (-FLT_MAX)

  // The facade's log (may be null).
  static IVtrLog* Log();

  // The current access window (modified only by the window setups of the layer cache).
  static CGridWindow& AccessWindow();
  // The root folder given with the last access-window setup; empty at start.
  static std::string& RootFolder();

  // Confines every path the facade touches to `root`: see ConfineFolder and ConfineGrid. A root
  // "/vsis3/BUCKET[/PREFIX]" is a prefix in an object store (confined by text alone); any other
  // is a local folder, which may itself be a link (the operator's choice; what counts is where
  // it leads). A store root is also handed to the raster library (VTR_STORE_ROOT in the
  // environment: its objects folder lies below that prefix), and GDAL is told to open objects
  // without listing their folders (GDAL_DISABLE_READDIR_ON_OPEN=EMPTY_DIR: a listing kept by
  // the process would hide objects other servers write later). The request processor sets it
  // to the server's root before any thread starts. Empty (the default): no confinement.
  static void SetConfinementRoot(const std::string& root);
  // The root in force (grid_root.h): a local folder without bounds until one is set.
  static CGridRoot& Root();
  // True, with `*real` set to the path the library is given, when `path` holds no NUL byte and
  // lies inside the confinement root.
  // A local root: inside both after "." and ".." are read (a backslash read as "/") and as a
  // real path, and `*real` is where `path` leads (RealPath: every link followed), which holds
  // no link, so no link met on the way can lead the library out. Touches nothing; reads only
  // links and the status of folders on the way.
  // A store root: inside by text alone (backslashes as "/", "." and ".." resolved, no relative
  // path, nothing in the server's own ".corvane" folder), `*real` the normalised text; nothing
  // is looked up.
  // Without a confinement root: true, with `*real` the path as given, unless it holds a NUL byte.
  static bool ConfineFolder(const std::string& path, std::string* real);
  // ConfineFolder for a path used as a grid, under a confinement root also false for the root
  // itself and, under a local root, for a folder holding a grid in a sub-folder (a folder of
  // grids is no grid) or a link that leads out of the root or to a folder. Outside it,
  // GridExists answers 0, GridFolderExists false, and every other wrapper that takes a path
  // fails without reaching the library.
  static bool ConfineGrid(const std::string& path, std::string* real);
  // True when ConfineFolder allows `path`.
  static bool PathAllowed(const std::string& path);

  // ResolvePath(RootFolder(), name).
  static std::string GridPath(const std::string& name);
  // DescribeGridDbl into `info`; false on a negative result or an exception.
  static bool DescribeGrid(const std::string& path, CGridInfo* info);
  // The path exists and is a folder (never on a store root, which has no folders to make room
  // in).
  static bool GridFolderExists(const std::string& path);
  // True when a grid lies directly below the grid path `path`, so that a grid made there would
  // be a folder of grids. Under a local root ConfineGrid refuses such a path already (false
  // here); a store root lists the folder.
  static bool HoldsGrids(const std::string& path);
  // Removes the folder with its content unless it holds a sub-folder, or is a grid, or is
  // locked by another process (flock: a grid on its way; files of the raster library's own, with
  // a backslash in their names, in a folder nobody holds are what a maker that stopped left, and
  // go with it); true when no folder is left.
  // A missing path is no error; a plain file is removed. On a store root nothing is removed
  // (true).
  static bool RemoveGridFolder(const std::string& path);

  // Wrappers of the library's entry points; kUnboundEntryPoint when not bound.
  static int GridIOSetup();
  static int GridIOExit();
  // Frees what replaced grids left aside (see gridio.h); for when nothing waits for it.
  static int GridIOTidy();
  static int GetMissingFloat(float* value);
  static int GridExists(const std::string& path);
  static int GridCopy(const std::string& from, const std::string& to);
  static int GridRename(const std::string& from, const std::string& to);
  static int DescribeGridDbl(const std::string& path, double* cell_size, int* rows, int* cols,
                             double* box, double* stats, int* cell_type, int* class_count,
                             int* record_length);
  static int CellLayerCreate(const std::string& path, CGridAccess access, CLayerIo io,
                             int cell_type, double cell_size, const double* box);
  // A new grid that replaces the one at `path` in one step when its handle closes (see
  // gridio.h); the old grid stays until then, and after a failed close.
  static int CellLayerReplace(const std::string& path, CGridAccess access, CLayerIo io,
                              int cell_type, double cell_size, const double* box);
  // As CellLayerReplace, but the new grid has no name and other writers of the grid do not
  // wait for it until its handle closes (see gridio.h): for a grid written while it arrives.
  static int CellLayerReplaceUnnamed(const std::string& path, CGridAccess access, CLayerIo io,
                                     int cell_type, double cell_size, const double* box);
  // 1 when the current window is exactly the layer's grid and writes change it in place.
  static int CellLyrWindowIsGrid(int handle);
  // Closes the layer storing nothing it wrote.
  static int CellLyrDiscard(int handle);
  // The layer's tile (block) width and height in cells.
  static int CellLyrBlockSize(int handle, int* block_x, int* block_y);
  // The identity of the stored grid's data file, changed by every write: stamp[4].
  static int GridStamp(const std::string& path, long long* stamp);
  // The identity of the stored grid's data file, changed by every change of its cells:
  // identity[5]. 1 when settled (a later change is bound to show in it), 0 when it may not be
  // yet (the file changed within the file clock's last tick), negative for no grid.
  static int GridIdentity(const std::string& path, long long* identity);
  // Holds the grid's folder against writers and readers of other processes until
  // GridHoldRelease (this process's own layers count in); a hold number, or negative when the
  // folder cannot be locked.
  static int GridHold(const std::string& path);
  static int GridHoldRelease(int hold);
  static int CellLayerOpen(const std::string& path, CGridAccess access, CLayerIo io, int* cell_type,
                           double* cell_size);
  // CellLayerOpen with GridExists's verdict, the path confined once for both: kNoGridThere when
  // GridExists answers 0, else CellLayerOpen's result. (The library opens only what it finds to
  // be a grid, so GridExists is asked only after an open failed.)
  static int OpenExistingGrid(const std::string& path, CGridAccess access, CLayerIo io,
                              int* cell_type, double* cell_size);
  static int CellLyrClose(int handle);
  static int CellLyrDelete(const std::string& path);
  static int AccessWindowSet(const double* box, double cell_size, double* out_box);
  static int WindowRows();
  static int WindowCols();
  static int GetWindowRowInt(int handle, int row, int* buffer);
  static int GetWindowRowFloat(int handle, int row, float* buffer);
  static int PutWindowRow(int handle, int row, const void* buffer);
  // Writes the window rectangle from `buffer` (row after row, of the layer's type).
  static int PutWindowRectangle(int handle, int first_row, int first_col, int row_count,
                                int col_count, CConstCellPtr buffer);
  // The same from rows `row_stride` cells apart in `buffer` (a part of a larger array).
  static int PutWindowRectangleStride(int handle, int first_row, int first_col, int row_count,
                                      int col_count, int row_stride, CConstCellPtr buffer);
  // The window rectangle of `row_count` x `col_count` cells from (first_row, first_col), row
  // after row, only those columns read; negative when the rectangle leaves the window.
  static int GetWindowRectangleInt(int handle, int first_row, int first_col, int row_count,
                                   int col_count, int* buffer);
  static int GetWindowRectangleFloat(int handle, int first_row, int first_col, int row_count,
                                     int col_count, float* buffer);
  // The same with missing cells given `missing` instead of the facade's missing value, mapped
  // as the cells are read.
  static int GetWindowRectangleIntAs(int handle, int first_row, int first_col, int row_count,
                                     int col_count, int missing, int* buffer);
  static int GetWindowRectangleFloatAs(int handle, int first_row, int first_col, int row_count,
                                       int col_count, float missing, float* buffer);
};

// Scope guard for lock "A".
class CGIOLock {
 public:
  CGIOLock() { CGIO::EnterCritical(); }
  ~CGIOLock() { CGIO::LeaveCritical(); }
  CGIOLock(const CGIOLock&) = delete;
  CGIOLock& operator=(const CGIOLock&) = delete;
};

// Closes a layer handle when it leaves scope (no-op for a negative handle).
class CLayerHandle {
 public:
  explicit CLayerHandle(int handle) : m_Handle(handle) {}
  ~CLayerHandle() {
    if (m_Handle >= 0) CGIO::CellLyrClose(m_Handle);
  }
  CLayerHandle(const CLayerHandle&) = delete;
  CLayerHandle& operator=(const CLayerHandle&) = delete;
  int get() const { return m_Handle; }
  // Closes now and returns CellLyrClose's result (negative: written cells were not stored);
  // the destructor then does nothing.
  int Close() {
    const int handle = m_Handle;
    m_Handle = -1;
    return handle >= 0 ? CGIO::CellLyrClose(handle) : 0;
  }
  // Closes now, storing nothing the layer wrote; the destructor then does nothing.
  void Discard() {
    if (m_Handle >= 0) CGIO::CellLyrDiscard(m_Handle);
    m_Handle = -1;
  }

 private:
  int m_Handle;
};

// Holds a grid's folder against other processes' writers and readers while in scope
// (CGIO::GridHold); held() is false when it could not be locked.
class CGridHold {
 public:
  explicit CGridHold(const std::string& path) : m_Hold(CGIO::GridHold(path)) {}
  ~CGridHold() {
    if (m_Hold >= 0) CGIO::GridHoldRelease(m_Hold);
  }
  CGridHold(const CGridHold&) = delete;
  CGridHold& operator=(const CGridHold&) = delete;
  bool held() const { return m_Hold >= 0; }

 private:
  int m_Hold;
};

// IGIO over the process-wide facade: construction loads the library, destruction releases it.
class CGIO_Holder : public IGIO {
 public:
  CGIO_Holder();
  ~CGIO_Holder() override;
  bool IsReady() override;
  std::string NotReadyReason() override;

 private:
  CGIO m_GIO;
};

}  // namespace vantrel
