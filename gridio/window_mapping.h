#pragma once
// How the access window falls on one layer's grid, worked out once per window. Either the two
// share cell size and alignment (a window row is a straight run of a grid row, shifted by
// whole cells), or each window cell takes the grid cell under its centre (a centre on a cell
// edge belongs to the cell east or south of it): a grid column per window column, worked out
// once, and a grid row per window row.

#include <cstdint>
#include <optional>
#include <vector>

#include "gridio/grid_shape.h"
#include "gridio/window.h"

namespace corvane_gridio {

class WindowMapping {
 public:
  enum class Kind {
    kAligned,  // same cell size and alignment: rows are straight copies
    kNearest,  // nearest neighbour: each window cell reads the grid cell under its centre
  };

  // Brings the mapping up to date with window `w` on a grid of `shape`: built again when it
  // was built for another window (or forgotten); true when it was.
  bool Update(const GridShape& shape, const Window& w) {
    if (m_Generation == w.generation) return false;  // asked once a row: kept inline
    Build(shape, w);
    return true;
  }
  // Built again at the next Update (the grid's shape may have changed).
  void Forget() { m_Generation.reset(); }

  Kind kind() const { return m_Kind; }
  bool aligned() const { return m_Kind == Kind::kAligned; }
  // Aligned: grid row of window row 0, and grid column of window column 0.
  long long row_offset() const { return m_RowOffset; }
  long long col_offset() const { return m_ColOffset; }
  // Nearest: the grid column under window column `c`, -1 outside the grid.
  int GridColumn(int c) const { return m_ColMap[static_cast<std::size_t>(c)]; }
  // Nearest: the grid columns the window touches, [first_column, last_column]; empty when
  // last < first.
  int first_column() const { return m_ColMin; }
  int last_column() const { return m_ColMax; }
  // Nearest: the grid row under the centre of window row `row`, -1 outside the grid.
  int GridRow(int row) const;

 private:
  void Build(const GridShape& shape, const Window& w);

  std::optional<std::uint64_t> m_Generation;  // of the window it was built for
  Kind m_Kind = Kind::kNearest;
  long long m_RowOffset = 0;
  long long m_ColOffset = 0;
  std::vector<int> m_ColMap;
  int m_ColMin = 0, m_ColMax = -1;
  int m_Height = 0;                             // grid rows
  double m_RowOrigin = 0.0, m_RowStep = 0.0;    // grid row of a window row's centre
};

}  // namespace corvane_gridio
