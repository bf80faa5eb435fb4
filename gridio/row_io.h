#pragma once
// Reading and writing one window row of a layer. A window cell stands for the grid cell that
// contains its centre (a centre on a cell edge belongs to the cell east or south of it); cells
// outside the grid read as missing and are not written. When window and grid share cell size
// and alignment a row is one straight read or write of the row segment.

#include "gridio/layer.h"
#include "gridio/missing_cells.h"
#include "gridio/window.h"
#include "protocol/typed_cells.h"

namespace corvane_gridio {

// Reads window row `row` into `buffer`, WindowCols cells of its type. Cells equal to the file's
// nodata, and NaN cells, come back as the library's missing value.
bool ReadWindowRow(Layer* layer, const Window& window, int row, vantrel::CCellPtr buffer);

// Reads the window rectangle of `rows` x `cols` cells from (`first_row`, `first_col`) into
// `buffer`, row after row, `cols` cells of its type each: the same cells ReadWindowRow gives,
// but only the rectangle's columns are fetched, and when window and grid are aligned the part
// inside the grid is one read of the file. The rectangle must lie inside the window. Missing
// cells (also cells holding the library's missing value) come out as `missing`; when the
// rectangle is read in place that happens while each tile's cells are still in the cache.
bool ReadWindowRect(Layer* layer, const Window& window, int first_row, int first_col, int rows,
                    int cols, vantrel::CCellPtr buffer, const MissingAs& missing = {});

// Writes window row `row` from `buffer` (cells of its type) into the grid. The library's
// missing value is stored as the file's own nodata value.
bool WriteWindowRow(Layer* layer, const Window& window, int row, vantrel::CConstCellPtr buffer);

// Writes `count` window cells of row `row` from column `first_col` on, `buffer` holding just
// those cells; other cells of the grid row stay as stored.
bool WriteWindowCells(Layer* layer, const Window& window, int row, int first_col, int count,
                      vantrel::CConstCellPtr buffer);

// Writes the window rectangle of `rows` x `cols` cells from (`first_row`, `first_col`) from
// `buffer` (row after row of `cols` cells of its type, `stride` bytes apart; 0: `cols`
// cells), as WriteWindowCells row by row would; cells outside the grid are not written. The
// rectangle must lie inside the window.
bool WriteWindowRect(Layer* layer, const Window& window, int first_row, int first_col, int rows,
                     int cols, vantrel::CConstCellPtr buffer, std::size_t stride = 0);

}  // namespace corvane_gridio
