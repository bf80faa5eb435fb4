#pragma once
// What every client program says and hears about geometry: rows, columns, lower-left corner and
// cell size of an access window or a stored grid, read from the packets that carry them, and
// the requests built from them (a window to make, a block to load or write).

#include <cfloat>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/packets.h"

namespace vantrel {

// The values in which clients ask the server to report missing cells (the raster library's own).
constexpr int32_t kMissingInt = -2147483647;
constexpr float kMissingFloat = -FLT_MAX;

struct GridGeometry {
  int32_t rows = 0;
  int32_t cols = 0;
  double x_ll = 0;
  double y_ll = 0;
  double cell_size = 0;
  bool block_only = false;  // a window's mode: whole-grid requests refused
  int32_t cell_type = 0;    // a grid's cell type (1 integer, 2 float); 0 for a window

  double East() const { return x_ll + cols * cell_size; }
  double North() const { return y_ll + rows * cell_size; }
  // Same rows, columns and cell size, corners within a millionth of a cell.
  bool SameGeometry(const GridGeometry& other) const;
  // True when the two rectangles share an area; touching edges do not count.
  bool Overlaps(const GridGeometry& other) const;
};

// The window an AccWndGet, AccWndSet or AccWndMake answer reports.
template <class T>
GridGeometry WindowOf(const T& packet) {
  GridGeometry w;
  w.rows = packet.m_GrdCountY;
  w.cols = packet.m_GrdCountX;
  w.x_ll = packet.m_CoordXLL;
  w.y_ll = packet.m_CoordYLL;
  w.cell_size = packet.m_CellSize;
  w.block_only = packet.m_BlockOnly;
  return w;
}

// A stored grid's own geometry and cell type, from a GridDescribe answer.
GridGeometry GeometryOf(const CVtrPk_GridDescribe& described);

// AccWndMake for `asked`'s rows, columns, corner and cell size.
std::shared_ptr<CVtrPk_AccWndMake> WindowMakeRequest(const GridGeometry& asked);

// BlockLoad or BlockWrite of `rows` x `cols` cells from window row `row`, column `col`, as
// `cell_type` (0: the grid's own), missing cells as kMissingInt / kMissingFloat.
std::shared_ptr<CVtrPk_BlockOp> BlockRequest(const std::string& grid, int32_t row, int32_t col,
                                             int32_t rows, int32_t cols, int32_t cell_type);

}  // namespace vantrel
