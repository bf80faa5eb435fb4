// Entry points that read and write cells through the access window: rows, bands of rows,
// rectangles and single cells. Bands and writes are loops over rows; rectangles and single
// cells read only their own columns.


#include "gridio/exported.h"
#include "gridio/layer.h"
#include "gridio/library_state.h"
#include "gridio/row_io.h"
#include "gridio/window.h"

using namespace corvane_gridio;

namespace {

// Serves reads and writes of a layer, found by its handle, in row and column numbers of the
// current window. Rows and bands are read one window row at a time through ReadRow, while
// rectangles and single cells are read by one ReadWindowRect call. Except for PutWindowRow, writes
// go through WriteRect, so a band or a cell is just a rectangle of another shape. The helpers
// leave GRIDIO_ENTER to the entry points, which run it before they touch a layer or the window.
// Calls answer 1 on success and -1 on failure.
constexpr int kLayerType = 0;  // read or write in the layer's own cell type

// The type a call reads or writes in, from its integer (1 integer, else float).
vantrel::CellType TypeFor(const Layer& layer, int cell_type) {
  return vantrel::CellTypeOf(cell_type == kLayerType ? layer.shape().cell_type() : cell_type);
}

// Checks the handle alone; the row number and the buffer go to ReadWindowRow as they are. ReadBand
// has checked both before it calls this.
int ReadRow(int handle, int row, int cell_type, void* buffer) {
  Layer* layer = FindLayer(handle);
  if (layer == nullptr) return -1;
  const vantrel::CCellPtr cells = vantrel::CellsInBytes(TypeFor(*layer, cell_type), buffer);
  return ReadWindowRow(layer, CurrentWindow(), row, cells) ? 1 : -1;
}

// Subtracts instead of adding first_row and row_count, so that two large numbers cannot overflow
// int. With 100 window rows and first_row 90, a count of 10 fits and 11 does not; a count of 0
// fits even at first_row 100, but not at 101.
bool RowsFit(int first_row, int row_count) {
  const Window& w = CurrentWindow();
  return first_row >= 0 && row_count >= 0 && row_count <= w.rows - first_row;
}

int ReadBand(int handle, int first_row, int row_count, int cell_type, void* buffer) {
  if (buffer == nullptr || !RowsFit(first_row, row_count)) return -1;
  // Cells take four bytes in either type, so with 1000 columns the band's row 3 starts at byte
  // 12000. The cast comes before the multiplication to keep the product out of int.
  const std::size_t stride = static_cast<std::size_t>(CurrentWindow().cols) * 4;
  for (int i = 0; i < row_count; ++i) {
    // The first row that fails ends the band with -1; rows read before it stay in the buffer.
    if (ReadRow(handle, first_row + i, cell_type, static_cast<char*>(buffer) + i * stride) < 0) {
      return -1;
    }
  }
  return 1;
}

// Columns follow the same rule as rows: in a window 1000 wide, first_col 990 leaves room for 10
// columns at most.
bool RectFits(int first_row, int first_col, int row_count, int col_count) {
  const Window& w = CurrentWindow();
  return RowsFit(first_row, row_count) && first_col >= 0 && col_count >= 0 &&
         col_count <= w.cols - first_col;
}

int ReadRect(int handle, int first_row, int first_col, int row_count, int col_count,
             int cell_type, void* buffer, const MissingAs& missing = {}) {
  Layer* layer = FindLayer(handle);
  // The layer must be known before TypeFor dereferences it, and the whole rectangle must lie
  // inside the window: one that sticks out is refused, not clipped.
  if (layer == nullptr || buffer == nullptr ||
      !RectFits(first_row, first_col, row_count, col_count)) {
    return -1;
  }
  return ReadWindowRect(layer, CurrentWindow(), first_row, first_col, row_count, col_count,
                        vantrel::CellsInBytes(TypeFor(*layer, cell_type), buffer), missing)
             ? 1
             : -1;
}

// `row_stride`: cells from one row of `buffer` to the next (0: `col_count`).
int WriteRect(int handle, int first_row, int first_col, int row_count, int col_count,
              int cell_type, const void* buffer, int row_stride = 0) {
  Layer* layer = FindLayer(handle);
  // RectFits runs first, so col_count is not negative when the stride is compared with it. For 10
  // columns, strides of 0, 10 and 12 pass; 9 would make rows overlap and fails, as does -1.
  if (layer == nullptr || buffer == nullptr ||
      !RectFits(first_row, first_col, row_count, col_count) ||
      (row_stride != 0 && row_stride < col_count)) {
    return -1;
  }
  // The stride changes from cells to bytes here: 12 becomes 48, and 0 stays 0 for rows that follow
  // each other directly.
  return WriteWindowRect(layer, CurrentWindow(), first_row, first_col, row_count, col_count,
                         vantrel::CellsInBytes(TypeFor(*layer, cell_type), buffer),
                         static_cast<std::size_t>(row_stride) * 4)
             ? 1
             : -1;
}

}  // namespace

extern "C" {

// The buffer is filled in the layer's own type, which the caller can learn from CellLyrEvalType.
int GetWindowRow(int handle, int row, void* buffer) {
  GRIDIO_ENTER();
  return ReadRow(handle, row, kLayerType, buffer);
}

int GetWindowRowFloat(int handle, int row, float* buffer) {
  GRIDIO_ENTER();
  return ReadRow(handle, row, 2, buffer);
}

int GetWindowRowInt(int handle, int row, int* buffer) {
  GRIDIO_ENTER();
  return ReadRow(handle, row, 1, buffer);
}

// The cells are taken in the layer's type. The row goes straight to WriteWindowRow, without the
// RectFits test that the other writes pass.
int PutWindowRow(int handle, int row, const void* buffer) {
  GRIDIO_ENTER();
  Layer* layer = FindLayer(handle);
  if (layer == nullptr) return -1;
  const vantrel::CConstCellPtr cells =
      vantrel::CellsInBytes(layer->shape().type(), buffer);
  return WriteWindowRow(layer, CurrentWindow(), row, cells) ? 1 : -1;
}

int GetWindowBand(int handle, int first_row, int row_count, void* buffer) {
  GRIDIO_ENTER();
  return ReadBand(handle, first_row, row_count, kLayerType, buffer);
}

int GetWindowBandFloat(int handle, int first_row, int row_count, float* buffer) {
  GRIDIO_ENTER();
  return ReadBand(handle, first_row, row_count, 2, buffer);
}

int GetWindowBandInt(int handle, int first_row, int row_count, int* buffer) {
  GRIDIO_ENTER();
  return ReadBand(handle, first_row, row_count, 1, buffer);
}

// Treats the band as a rectangle from column 0 over the full window width, so its bounds are
// checked as a whole before the write starts. In a window of 500 columns, 4 rows take 2000 cells
// from the buffer.
int PutWindowBand(int handle, int first_row, int row_count, const void* buffer) {
  GRIDIO_ENTER();
  return WriteRect(handle, first_row, 0, row_count, CurrentWindow().cols, kLayerType, buffer);
}

int GetWindowRectangle(int handle, int first_row, int first_col, int row_count, int col_count,
                       void* buffer) {
  GRIDIO_ENTER();
  return ReadRect(handle, first_row, first_col, row_count, col_count, kLayerType, buffer);
}

int GetWindowRectangleInt(int handle, int first_row, int first_col, int row_count,
                          int col_count, int* buffer) {
  GRIDIO_ENTER();
  return ReadRect(handle, first_row, first_col, row_count, col_count, 1, buffer);
}

int GetWindowRectangleFloat(int handle, int first_row, int first_col, int row_count,
                            int col_count, float* buffer) {
  GRIDIO_ENTER();
  return ReadRect(handle, first_row, first_col, row_count, col_count, 2, buffer);
}

int GetWindowRectangleIntAs(int handle, int first_row, int first_col, int row_count,
                            int col_count, int missing, int* buffer) {
  GRIDIO_ENTER();
  // Only the integer substitute is set, because the read below asks for type 1; the float member
  // keeps its default.
  MissingAs as;
  as.int_value = missing;
  return ReadRect(handle, first_row, first_col, row_count, col_count, 1, buffer, as);
}

int GetWindowRectangleFloatAs(int handle, int first_row, int first_col, int row_count,
                              int col_count, float missing, float* buffer) {
  GRIDIO_ENTER();
  MissingAs as;
  as.float_value = missing;
  return ReadRect(handle, first_row, first_col, row_count, col_count, 2, buffer, as);
}

int PutWindowRectangle(int handle, int first_row, int first_col, int row_count, int col_count,
                       const void* buffer) {
  GRIDIO_ENTER();
  return WriteRect(handle, first_row, first_col, row_count, col_count, kLayerType, buffer);
}

// Writes a part of a wider array without copying it out first; `buffer` points to the part's first
// cell. For 10 columns out of an array 1000 wide, row_stride is 1000 and each next row is read
// 4000 bytes further on.
int PutWindowRectangleStride(int handle, int first_row, int first_col, int row_count,
                             int col_count, int row_stride, const void* buffer) {
  GRIDIO_ENTER();
  return WriteRect(handle, first_row, first_col, row_count, col_count, kLayerType, buffer,
                   row_stride);
}

// Takes the column before the row, the reverse of the rectangle calls, and swaps them for
// ReadRect: col 3, row 7 becomes a 1 x 1 rectangle at row 7, column 3. A cell outside the window
// gives -1.
int GetWindowCell(int handle, int col, int row, void* cell) {
  GRIDIO_ENTER();
  return ReadRect(handle, row, col, 1, 1, kLayerType, cell);
}

int GetWindowCellFloat(int handle, int col, int row, float* cell) {
  GRIDIO_ENTER();
  return ReadRect(handle, row, col, 1, 1, 2, cell);
}

int GetWindowCellInt(int handle, int col, int row, int* cell) {
  GRIDIO_ENTER();
  return ReadRect(handle, row, col, 1, 1, 1, cell);
}

// The type passed on is that of the value, not of the layer, so WriteWindowRect is told that it
// gets a float. The address of the parameter is good for the length of this call.
int PutWindowCellFloat(int handle, int col, int row, float cell) {
  GRIDIO_ENTER();
  return WriteRect(handle, row, col, 1, 1, 2, &cell);
}

int PutWindowCellInt(int handle, int col, int row, int cell) {
  GRIDIO_ENTER();
  return WriteRect(handle, row, col, 1, 1, 1, &cell);
}

// `cell` must point to a value of the layer's own type, since nothing here tells the two types
// apart.
int PutWindowCell(int handle, int col, int row, const void* cell) {
  GRIDIO_ENTER();
  return WriteRect(handle, row, col, 1, 1, kLayerType, cell);
}

}  // extern "C"
