/*
 * Implements what grid layers share: the choice of merge actions for a transparency, the reset
 * after a failure, and reads of single cells as either type. The cell readers check the position
 * against the geometry, then fetch the buffer of the layer's cell type through the virtual
 * accessors and convert if the other type was asked for.
 */
#include "memgrid/mem_grid.h"

#include <iterator>
#include <utility>

#include "memgrid/cell_rules.h"
#include "shell/trace.h"
#include "storage/gio.h"

namespace vantrel {
namespace {

// The transparency table: row t holds the actions of transparency t.
constexpr MergeRule kMergeRules[] = {
    {MergeAction::kSetMissing, MergeAction::kSetIncoming},  // 0 replace
    {MergeAction::kKeep, MergeAction::kSetIncoming},        // 1 transparent
    {MergeAction::kKeep, MergeAction::kAddIncoming},        // 2 add
};
constexpr MergeRule kKeepEverything = {MergeAction::kKeep, MergeAction::kKeep};

}  // namespace

// Numbers outside the table, such as -1 or 3, give the rule that keeps in both cases, so the table
// is never indexed out of range.
MergeRule MergeRuleFor(int32_t transparency) {
  if (transparency < 0 || transparency >= static_cast<int32_t>(std::size(kMergeRules))) {
    return kKeepEverything;
  }
  return kMergeRules[transparency];
}

CVtrMemGrid::CVtrMemGrid(std::string path, IVtrLog* log) : m_Log(log), m_Path(std::move(path)) {
  DebugTrace("Constructing CVtrMemGrid");
}

CVtrMemGrid::~CVtrMemGrid() { DebugTrace("Destructing CVtrMemGrid"); }

void CVtrMemGrid::Reset() {
  m_Path.clear();
  m_GrdCellType = 1;
  m_GrdCountY = 0;
  m_GrdCountX = 0;
  m_CoordXLL = 0;
  m_CoordYLL = 0;
  m_CellSize = 0;
}

ErrorCode CVtrMemGrid::SetStatus(ErrorCode code) {
  // Reset is virtual, so a derived layer drops its buffers here too. It also clears m_Path, so a
  // later Open needs a path given.
  if (code != ErrNone) Reset();
  m_Status = code;
  return code;
}

int32_t CVtrMemGrid::CellInt(int32_t row, int32_t column) {
  if (row < 0 || row > m_GrdCountY - 1 || column < 0 || column >= m_GrdCountX) {
    return CGIO::MissingInt();
  }
  // Widened before multiplying, since 50000 rows of 50000 columns exceed 32 bits. With 10 columns,
  // row 2, column 3 is index 23.
  const std::size_t index = static_cast<std::size_t>(row) * static_cast<std::size_t>(m_GrdCountX) +
                            static_cast<std::size_t>(column);
  if (CellTypeOf(m_GrdCellType) == CellType::kInt) {
    const vantrel::IntCells& cells = IntCells();
    // A buffer shorter than the geometry, even an empty one, reads as missing.
    return index < cells.size() ? cells[index] : CGIO::MissingInt();
  }
  const vantrel::FloatCells& cells = FloatCells();
  if (index >= cells.size()) return CGIO::MissingInt();
  return FloatAsInt(cells[index], CGIO::MissingFloat(), CGIO::MissingInt());
}

float CVtrMemGrid::CellFloat(int32_t row, int32_t column) {
  if (row < 0 || row > m_GrdCountY - 1 || column < 0 || column >= m_GrdCountX) {
    return CGIO::MissingFloat();
  }
  const std::size_t index = static_cast<std::size_t>(row) * static_cast<std::size_t>(m_GrdCountX) +
                            static_cast<std::size_t>(column);
  if (CellTypeOf(m_GrdCellType) == CellType::kInt) {
    const vantrel::IntCells& cells = IntCells();
    if (index >= cells.size()) return CGIO::MissingFloat();
    return IntAsFloat(cells[index], CGIO::MissingInt(), CGIO::MissingFloat());
  }
  const vantrel::FloatCells& cells = FloatCells();
  return index < cells.size() ? cells[index] : CGIO::MissingFloat();
}

}  // namespace vantrel
