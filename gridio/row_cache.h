#pragma once
// A layer's one-row cache for windows that do not align with its grid: the last grid row read,
// over the columns the window touches, its cells already mapped to missing. Successive window
// rows often fall on the same grid row (a window finer than the grid); each is then read once.

#include <optional>
#include <vector>

#include "protocol/cell_values.h"

namespace corvane_gridio {

class RowCache {
 public:
  // Whether grid row `row` is held.
  bool Holds(int row) const { return m_Row == row; }
  // Room for the `n` cells of `type` of the row about to be read; nothing is held from now
  // until Hold.
  void* Room(vantrel::CellType type, int n) {
    m_Row.reset();
    if (type == vantrel::CellType::kInt) {
      m_Ints.resize(static_cast<std::size_t>(n));
      return m_Ints.data();
    }
    m_Floats.resize(static_cast<std::size_t>(n));
    return m_Floats.data();
  }
  // The cells in Room are grid row `row` now.
  void Hold(int row) { m_Row = row; }
  // Nothing is held (the grid was written, or the window changed).
  void Forget() { m_Row.reset(); }
  // The row held, by the cell type it was read in.
  const int* ints() const { return m_Ints.data(); }
  const float* floats() const { return m_Floats.data(); }

 private:
  std::optional<int> m_Row;
  std::vector<int> m_Ints;
  std::vector<float> m_Floats;
};

}  // namespace corvane_gridio
