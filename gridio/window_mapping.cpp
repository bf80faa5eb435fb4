#include "gridio/window_mapping.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace corvane_gridio {
namespace {

// A shift that is a whole number of cells within this fraction counts as aligned.
constexpr double kAlignTolerance = 1e-6;
// Cell sizes that differ by less than this fraction count as equal.
constexpr double kSizeTolerance = 1e-9;
// Nudges a centre that lies on a cell edge consistently into the east / south cell.
constexpr double kEdgeNudge = 1e-9;

bool NearWhole(double v, long long* whole) {
  const double r = std::round(v);
  if (std::fabs(v - r) > kAlignTolerance || std::fabs(r) > 4e18) return false;
  *whole = static_cast<long long>(r);
  return true;
}

}  // namespace

void WindowMapping::Build(const GridShape& shape, const Window& w) {
  const double* geo = shape.geo();
  const double gx = geo[1], gy = -geo[5];
  m_Generation = w.generation;
  m_Height = shape.height();
  m_ColMap.clear();
  const bool aligned = std::fabs(w.cell_size - gx) <= kSizeTolerance * gx &&
                       std::fabs(w.cell_size - gy) <= kSizeTolerance * gy &&
                       NearWhole((w.box[0] - geo[0]) / gx, &m_ColOffset) &&
                       NearWhole((geo[3] - w.box[3]) / gy, &m_RowOffset);
  m_Kind = aligned ? Kind::kAligned : Kind::kNearest;
  if (aligned) return;
  m_ColMap.assign(static_cast<std::size_t>(w.cols), -1);
  m_ColMin = INT_MAX;
  m_ColMax = -1;
  for (int c = 0; c < w.cols; ++c) {
    const double x = w.box[0] + (c + 0.5) * w.cell_size;
    const double g = std::floor((x - geo[0]) / gx + kEdgeNudge);
    if (g < 0.0 || g >= shape.width()) continue;
    const int gc = static_cast<int>(g);
    m_ColMap[static_cast<std::size_t>(c)] = gc;
    m_ColMin = std::min(m_ColMin, gc);
    m_ColMax = std::max(m_ColMax, gc);
  }
  m_RowOrigin = (geo[3] - w.box[3]) / gy;
  m_RowStep = w.cell_size / gy;
}

int WindowMapping::GridRow(int row) const {
  const double g = std::floor(m_RowOrigin + (row + 0.5) * m_RowStep + kEdgeNudge);
  return g < 0.0 || g >= m_Height ? -1 : static_cast<int>(g);
}

}  // namespace corvane_gridio
