/*
 * Compares grid rectangles within rounding tolerances and copies geometry between packets and
 * GridGeometry, so that callers need not know the packets' member names.
 */
#include "client/grid_geometry.h"

#include <algorithm>
#include <cmath>

namespace vantrel {

bool GridGeometry::SameGeometry(const GridGeometry& o) const {
  // With cells of 10 units, corners may differ by 0.00001. The cell size itself is held to a
  // tighter 1e-9, because its error adds up over every row and column.
  const double tolerance = 1e-6 * std::max(std::fabs(cell_size), std::fabs(o.cell_size));
  return rows == o.rows && cols == o.cols &&
         std::fabs(cell_size - o.cell_size) <= 1e-9 * std::fabs(o.cell_size) &&
         std::fabs(x_ll - o.x_ll) <= tolerance && std::fabs(y_ll - o.y_ll) <= tolerance;
}

bool GridGeometry::Overlaps(const GridGeometry& o) const {
  // Rectangles spanning 0 to 100 and 100 to 200 share a width of 0, which is not above the
  // tolerance, so neighbours do not overlap.
  const double tolerance = 1e-9 * std::max(std::fabs(cell_size), std::fabs(o.cell_size));
  return std::min(East(), o.East()) - std::max(x_ll, o.x_ll) > tolerance &&
         std::min(North(), o.North()) - std::max(y_ll, o.y_ll) > tolerance;
}

GridGeometry GeometryOf(const CVtrPk_GridDescribe& described) {
  GridGeometry g;
  g.rows = described.m_GrdCountY;
  g.cols = described.m_GrdCountX;
  g.x_ll = described.m_CoordXLL;
  g.y_ll = described.m_CoordYLL;
  g.cell_size = described.m_CellSize;
  // Any code but 1 is taken as float, so a described grid never carries the 0 that marks a window.
  g.cell_type = described.m_GrdCellType == 1 ? 1 : 2;
  return g;
}

std::shared_ptr<CVtrPk_AccWndMake> WindowMakeRequest(const GridGeometry& asked) {
  auto request = std::make_shared<CVtrPk_AccWndMake>();
  request->m_GrdCountY = asked.rows;
  request->m_GrdCountX = asked.cols;
  request->m_CoordXLL = asked.x_ll;
  request->m_CoordYLL = asked.y_ll;
  request->m_CellSize = asked.cell_size;
  return request;
}

std::shared_ptr<CVtrPk_BlockOp> BlockRequest(const std::string& grid, int32_t row, int32_t col,
                                             int32_t rows, int32_t cols, int32_t cell_type) {
  auto request = std::make_shared<CVtrPk_BlockOp>();
  request->m_GridName = grid;
  request->m_BlkMinY = row;
  // Despite its name, this member carries the block's first column, as m_BlkMinY carries its first
  // row.
  request->m_BlkMaxX = col;
  request->m_GrdCountY = rows;
  request->m_GrdCountX = cols;
  request->m_GrdCellType = cell_type;
  request->m_MissingINT = kMissingInt;
  request->m_MissingFLT = kMissingFloat;
  return request;
}

}  // namespace vantrel
