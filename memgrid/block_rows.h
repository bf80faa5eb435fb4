#pragma once
// A block packet seen against a layer: which of its rows and columns the layer shares, the
// checks on its size and arrays, and the row-segment copies and merges between one layer row
// and the block. Shared by the solid layer (rows in its buffer) and the hollow layer (rows
// read through the raster library). All counts and indices are 64-bit.

#include <cstdint>

#include "protocol/packet.h"
#include "protocol/typed_cells.h"

namespace vantrel {

class CVtrPk_BlockOp;

// The most cells one block may hold: the largest cell array a response frame can carry.
constexpr int64_t kMaxBlockCells = 0xFFFFFFFFLL / 4;

// A block's placement in window rows and columns, and the part the layer shares:
// rows [m_RowBegin, m_RowEnd) and columns [m_ColBegin, m_ColEnd), empty when nothing is shared.
struct CBlockSpan {
  int64_t m_Rows = 0;      // block rows (the packet's m_GrdCountY)
  int64_t m_Cols = 0;      // block columns (the packet's m_GrdCountX)
  int64_t m_FirstRow = 0;  // window row of block row 0 (m_BlkMinY)
  int64_t m_FirstCol = 0;  // window column of block column 0 (m_BlkMaxX)
  int64_t m_RowBegin = 0;
  int64_t m_RowEnd = 0;
  int64_t m_ColBegin = 0;
  int64_t m_ColEnd = 0;

  // Block rows x block columns (meaningful once the size is checked).
  int64_t Cells() const { return m_Rows * m_Cols; }
  // The layer shares every column of the block (so its shared rows lie back to back).
  bool AllColumnsShared() const {
    return m_ColBegin == m_FirstCol && m_ColEnd == m_FirstCol + m_Cols && m_Cols > 0;
  }
  // The layer shares every cell of the block.
  bool AllShared() const {
    return AllColumnsShared() && m_RowBegin == m_FirstRow && m_RowEnd == m_FirstRow + m_Rows;
  }
  // Index into the block's arrays of window cell (row, column).
  int64_t Index(int64_t row, int64_t column) const {
    return (row - m_FirstRow) * m_Cols + (column - m_FirstCol);
  }
};

// The span of a block that is the whole layer of `layer_rows` x `layer_cols` cells.
CBlockSpan WholeLayerSpan(int32_t layer_rows, int32_t layer_cols);

// The span of `packet`'s block over a layer of `layer_rows` x `layer_cols` cells.
CBlockSpan BlockSpan(const CVtrPk_BlockOp& packet, int32_t layer_rows, int32_t layer_cols);

// ErrGridMemAlloc for a block with a negative size or more than kMaxBlockCells cells.
ErrorCode CheckBlockSize(const CBlockSpan& span);

// The packet's cell array of its type (1 integer, else float): the one a write reads and a read
// fills.
CCellPtr BlockCells(CVtrPk_BlockOp* packet);
CConstCellPtr BlockCells(const CVtrPk_BlockOp& packet);

// ErrGridBadDimensions when the array that a write reads (integer for packet cell type 1,
// float otherwise) holds fewer than the block's cells; ErrNone otherwise.
ErrorCode CheckBlockArray(const CVtrPk_BlockOp& packet, const CBlockSpan& span);

// The cell type a block is answered in: the packet's 1 or 2, or for any other value the layer's
// (1 for 1, else 2; a layer's float type may carry any value other than 1).
int32_t SettledCellType(int32_t asked, int32_t layer_type);

// Settles the packet's cell type (1 or 2; any other value takes the layer's: 1 for 1, else 2)
// and sizes its
// arrays: the one of its type to the block's cells, the other to none. With `fill`, new cells
// take the packet's missing values; without it they are left for the caller to write.
// ErrGridMemAlloc when the array cannot be allocated; ErrNone otherwise.
ErrorCode SizeBlockArrays(CVtrPk_BlockOp* packet, int32_t layer_type, const CBlockSpan& span,
                          bool fill);

// Fills every block row from `layer`, the whole layer (rows of `layer_cols` cells back to
// back): the shared columns read in the packet's type, missing cells as the packet's missing
// value, and the cells the layer does not share that value too. The arrays must be sized.
void CopyLayerToBlock(CConstCellPtr layer, int64_t layer_cols, const CBlockSpan& span,
                      CVtrPk_BlockOp* packet);

// Copies window row `row` from `shared_cells`, which holds only the shared columns
// [m_ColBegin, m_ColEnd) of that row, into the packet, read in the packet's type; missing cells
// become the packet's missing value. `row` must be shared.
void CopySharedToBlock(CConstCellPtr shared_cells, const CBlockSpan& span, int64_t row,
                       CVtrPk_BlockOp* packet);

// Merges the shared cells of the block into `layer`, the whole layer (rows of `layer_cols`
// cells back to back), by the packet's transparency. Packet cells of the other type than the
// layer's are converted with the missing values `cross_int` and `cross_float`. The array must
// be checked.
void MergeBlockIntoLayer(const CVtrPk_BlockOp& packet, const CBlockSpan& span, int32_t cross_int,
                         float cross_float, CCellPtr layer, int64_t layer_cols);

// The same for the block's window row `row` into `shared_cells`, which holds only the shared
// columns [m_ColBegin, m_ColEnd) of that row. `unread`: the cells there were not read
// (MergeReadsLayerCells said none is needed), so the block merges by its replace rule, which
// gives the same cells without looking at them.
void MergeBlockIntoShared(const CVtrPk_BlockOp& packet, const CBlockSpan& span, int64_t row,
                          int32_t cross_int, float cross_float, CCellPtr shared_cells,
                          bool unread = false);

// False when merging the block's shared cells (converted as MergeBlockIntoLayer does, with the
// missing values `cross_int` and `cross_float`) gives the same cells whatever the layer held
// before: every cell the block's transparency would keep or add to is absent. Then the stored
// cells need not be read before the merge.
bool MergeReadsLayerCells(const CVtrPk_BlockOp& packet, const CBlockSpan& span, int32_t cross_int,
                          float cross_float, CellType layer_type);

// True when merging the block's shared cells by its replace rule gives the block's own cells:
// the block is of the layer's type and none of its shared cells is NaN or its missing value
// (unless that value is the facade's). The shared cells can then be stored straight from the
// block's array.
bool ReplaceKeepsBlockCells(const CVtrPk_BlockOp& packet, const CBlockSpan& span,
                            CellType layer_type);

}  // namespace vantrel
