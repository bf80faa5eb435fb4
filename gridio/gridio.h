#pragma once
/* The raster library's C interface: 56 entry points (and a few of its own, listed at the end),
 * exported unmangled from the shared object libcorvane_gridio.so and bound by the server at run
 * time (dlopen/dlsym).
 *
 * Conventions: a box is double[4] = {x-min, y-min, x-max, y-max}. Cell type 1 is 32-bit
 * integer, 2 is 32-bit float. Negative results are failures. Handles are small non-negative
 * integers. One access window is shared by the whole process; window row 0 is the northern edge,
 * and a window cell reads the grid cell that contains its centre (missing outside the grid).
 * Missing cells: integer -2147483647, float GetMissingFloat() (-FLT_MAX). Row buffers hold
 * WindowCols() cells of the layer's type. A folder is a grid when it holds the library's
 * GeoTIFF or an ArcInfo binary grid (hdr.adf, read-only).
 *
 * GRIDIO_ENTRY_POINTS lists every entry point once, in binding order:
 *   X(return type, name, (parameter list))
 * so that the declarations, the binding's table of function pointers and its symbol look-up
 * come from the same list. */

#ifdef __cplusplus
extern "C" {
#endif

#define GRIDIO_ENTRY_POINTS(X)                                                                  \
  X(int, GridIOSetup, (void))                                                                   \
  X(int, GridExists, (const char* path))                                                        \
  X(int, GridIOExit, (void))                                                                    \
  X(int, GridCopy, (const char* from_path, const char* to_path))                                \
  X(int, GridRename, (const char* from_path, const char* to_path))                              \
  X(int, GridDelete, (const char* path))                                                        \
  X(int, GridKill, (const char* path, int option))                                              \
  X(int, DescribeGridDbl, (const char* path, double* cell_size, int* rows, int* cols,            \
                           double* box, double* stats, int* cell_type, int* class_count,         \
                           int* record_length))                                                  \
  X(int, BndCellRead, (const char* path, double* box))                                          \
  X(int, CellLyrExists, (const char* path))                                                     \
  X(int, CellLayerCreate, (const char* path, int rdwr, int io_type, int cell_type,              \
                           double cell_size, const double* box))                                 \
  X(int, CellLayerCreateTiled, (const char* path, int rdwr, int io_type, int cell_type,         \
                                double cell_size, const double* box, int block_x, int block_y))  \
  X(int, CellLayerOpen, (const char* path, int rdwr, int io_type, int* cell_type,               \
                         double* cell_size))                                                     \
  X(int, CellLyrClose, (int handle))                                                            \
  X(int, CellLyrCloseNoVat, (int handle))                                                       \
  X(int, CellLyrDelete, (const char* path))                                                     \
  X(int, CellLyrGetIO, (int handle))                                                            \
  X(int, CellLyrSetIO, (int handle, int io_type))                                               \
  X(int, CellLyrName, (int handle, char* name, int capacity))                                   \
  X(int, CellLyrItem, (int handle, char* item, int capacity))                                   \
  X(int, CellLyrEvalType, (int handle))                                                         \
  X(int, CellLyrBlockSize, (int handle, int* block_x, int* block_y))                            \
  X(int, CellLyrSta, (int handle, double* stats))                                               \
  X(int, AccessWindowSet, (const double* box, double cell_size, double* out_box))               \
  X(int, WindowRows, (void))                                                                    \
  X(int, WindowCols, (void))                                                                    \
  X(int, WindowBox, (double* box))                                                              \
  X(int, XY2WindowColRow, (double x, double y, int* col, int* row))                             \
  X(int, AccessWindowClear, (void))                                                             \
  X(int, PrivateAccessWindowSet, (int handle, const double* box, double cell_size,              \
                                  double* out_box))                                              \
  X(int, PrivateWindowCols, (int handle))                                                       \
  X(int, PrivateWindowRows, (int handle))                                                       \
  X(int, PrivateWindowBox, (int handle, double* box))                                           \
  X(int, XY2PrivateWindowColRow, (int handle, double x, double y, int* col, int* row))          \
  X(int, PrivateAccessWindowClear, (int handle))                                                \
  X(int, GetWindowRow, (int handle, int row, void* buffer))                                     \
  X(int, GetWindowRowFloat, (int handle, int row, float* buffer))                               \
  X(int, GetWindowRowInt, (int handle, int row, int* buffer))                                   \
  X(int, PutWindowRow, (int handle, int row, const void* buffer))                               \
  X(int, GetWindowBand, (int handle, int first_row, int row_count, void* buffer))               \
  X(int, GetWindowBandFloat, (int handle, int first_row, int row_count, float* buffer))         \
  X(int, GetWindowBandInt, (int handle, int first_row, int row_count, int* buffer))             \
  X(int, PutWindowBand, (int handle, int first_row, int row_count, const void* buffer))         \
  X(int, GetWindowRectangle, (int handle, int first_row, int first_col, int row_count,          \
                              int col_count, void* buffer))                                      \
  X(int, GetWindowRectangleInt, (int handle, int first_row, int first_col, int row_count,       \
                                 int col_count, int* buffer))                                    \
  X(int, GetWindowRectangleFloat, (int handle, int first_row, int first_col, int row_count,     \
                                   int col_count, float* buffer))                                \
  X(int, PutWindowRectangle, (int handle, int first_row, int first_col, int row_count,          \
                              int col_count, const void* buffer))                                \
  X(int, GetWindowCell, (int handle, int col, int row, void* cell))                             \
  X(int, GetWindowCellFloat, (int handle, int col, int row, float* cell))                       \
  X(int, GetWindowCellInt, (int handle, int col, int row, int* cell))                           \
  X(int, PutWindowCellFloat, (int handle, int col, int row, float cell))                        \
  X(int, PutWindowCellInt, (int handle, int col, int row, int cell))                            \
  X(int, PutWindowCell, (int handle, int col, int row, const void* cell))                       \
  X(int, StaGetDbl, (int handle, double* stats))                                                \
  X(int, StaGetMinmaxDbl, (int handle, double* min, double* max))                               \
  X(int, GetMissingFloat, (float* value))

/* The library's own entry points beyond those 56, bound the same way:
 *   CellLayerReplace: like CellLayerCreate, but the new grid (every cell missing) replaces
 *     whatever grid the folder holds when its handle closes, in one step; until then the old
 *     grid stays as it was, and a handle that fails to store its cells leaves it so.
 *   CellLayerReplaceUnnamed: as CellLayerReplace, but the new grid has no name and the folder
 *     is not locked against other writers until its handle closes: then, under the folder's
 *     lock, it is named and takes the grid's place. A handle dropped before that (or a process
 *     killed) leaves nothing behind, and other writers of the grid never wait for it, so the
 *     grid may be written while its cells arrive from a slow source. Negative when the folder
 *     does not exist or its file system cannot make unnamed files.
 *   CellLyrWindowIsGrid: 1 when the current window is exactly the layer's grid (cell size,
 *     corner, rows and columns, the library's missing value as nodata, as CellLayerCreate would
 *     make it from the window) and cells written through the window change the file in place;
 *     0 when not; negative for an invalid handle.
 *   CellLyrDiscard: closes the layer, storing nothing it wrote (a new grid from
 *     CellLayerReplace is dropped, the old one kept). Negative for an invalid handle.
 *   GridStamp: the identity of the grid's data file as stamp[4] = {device, inode, size,
 *     modification time in ns}; any write to the grid changes it. Negative for no grid.
 *   GetWindowRectangleIntAs, GetWindowRectangleFloatAs: as GetWindowRectangleInt / Float, but
 *     missing cells (the file's nodata, NaN, cells outside the grid, and the library's missing
 *     value itself) come out as `missing`, mapped while the cells are read.
 *   PutWindowRectangleStride: as PutWindowRectangle, but the rows of `buffer` lie `row_stride`
 *     cells apart (at least `col_count`), so that a part of a larger array of cells is written
 *     where it lies.
 *   GridIdentity: the identity of the grid's data file as identity[5] = {device, inode, size,
 *     modification time in ns, change time in ns} (an ArcInfo grid's cell file); any change of
 *     the cells changes it. 1 when it is settled: a later change is bound to show in it (its
 *     modification and change times differ, as the library's own writers leave them; or the
 *     file clock has moved on since its last change; or the file system stamps changes from the
 *     fine clock once a file's times were looked at); 0 when the file changed so lately that a
 *     change within the same tick of the file clock might leave it as it is (look again, under a
 *     hold, a moment later). Negative for no grid.
 *   GridHold: holds the grid's folder against other writers and readers, in every process, as
 *     a writable layer does (this process's own layers and copies count in), until
 *     GridHoldRelease: so a host can compare the identity, read, merge, store and take the
 *     identity it left without a change by another process in between. A hold number (>= 0), or
 *     negative when the folder cannot be locked. GridHoldRelease: 1, or negative for a number
 *     that is not held.
 *   GridIOTidy: frees the files that replaced grids left behind (a replacement keeps the old
 *     file aside so that freeing it is not part of the replacement); for a host to call when
 *     nothing waits for it. The number of files freed. The next replacement and GridIOExit
 *     free them too. */
#define GRIDIO_OWN_ENTRY_POINTS(X)                                                              \
  X(int, CellLayerReplace, (const char* path, int rdwr, int io_type, int cell_type,             \
                            double cell_size, const double* box))                                \
  X(int, CellLayerReplaceUnnamed, (const char* path, int rdwr, int io_type, int cell_type,      \
                                   double cell_size, const double* box))                         \
  X(int, CellLyrWindowIsGrid, (int handle))                                                     \
  X(int, CellLyrDiscard, (int handle))                                                          \
  X(int, GridStamp, (const char* path, long long* stamp))                                       \
  X(int, GetWindowRectangleIntAs, (int handle, int first_row, int first_col, int row_count,     \
                                   int col_count, int missing, int* buffer))                     \
  X(int, GetWindowRectangleFloatAs, (int handle, int first_row, int first_col, int row_count,   \
                                     int col_count, float missing, float* buffer))             \
  X(int, PutWindowRectangleStride, (int handle, int first_row, int first_col, int row_count,    \
                                    int col_count, int row_stride, const void* buffer))          \
  X(int, GridIOTidy, (void))                                                                    \
  X(int, GridIdentity, (const char* path, long long* identity))                                 \
  X(int, GridHold, (const char* path))                                                          \
  X(int, GridHoldRelease, (int hold))

/* Grids on an object store ("/vsis3/BUCKET/KEY"): GridIdentity answers {GRIDIO_STORE_DEVICE,
 * hash of the version's id, hash of the id of the version it was made from, 0, 0}, always
 * settled (every commit makes a new id); GridStamp {GRIDIO_STORE_DEVICE, hash of the id, 0, 0}.
 * No file's device number is negative, so the two kinds never meet. GridHold holds nothing on
 * such a grid (its commits are conditional) but answers a hold number; GridRename answers -1;
 * a writable layer's cells reach the store when it closes. */
#define GRIDIO_STORE_DEVICE (-0x53544f52LL)

#define GRIDIO_ALL_ENTRY_POINTS(X) GRIDIO_ENTRY_POINTS(X) GRIDIO_OWN_ENTRY_POINTS(X)

#define GRIDIO_DECLARE(ret, name, params) ret name params;
GRIDIO_ALL_ENTRY_POINTS(GRIDIO_DECLARE)
#undef GRIDIO_DECLARE

/* The library's file name and the fallback tried after it. */
#define GRIDIO_PRIMARY_NAME "libcorvane_gridio.so"
#define GRIDIO_FALLBACK_NAME "libcorvane_gridio.so.1"

#ifdef __cplusplus
}
#endif
