#include "memgrid/block_rows.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "memgrid/cell_rules.h"
#include "protocol/cell_select.h"
#include "protocol/coding.h"
#include "protocol/packets.h"
#include "protocol/vector_clones.h"
#include "storage/gio.h"

namespace vantrel {
namespace {

// The packet's and the facade's missing value of cells of type `Cell`.
template <class Cell>
Cell BlockMissing(const CVtrPk_BlockOp& packet) {
  if constexpr (std::is_same_v<Cell, int32_t>) {
    return packet.m_MissingINT;
  } else {
    return packet.m_MissingFLT;
  }
}
template <class Cell>
Cell FacadeMissing() {
  if constexpr (std::is_same_v<Cell, int32_t>) {
    return CGIO::MissingInt();
  } else {
    return CGIO::MissingFloat();
  }
}

// Layer cells (facade missing values) into block cells (the packet's missing values).
struct ToBlock {
  int32_t m_FacadeInt;
  float m_FacadeFloat;
  int32_t m_BlockInt;
  float m_BlockFloat;

  int32_t operator()(int32_t v, int32_t*) const { return v == m_FacadeInt ? m_BlockInt : v; }
  float operator()(float v, float*) const {
    return IsMissingCell(v, m_FacadeFloat) ? m_BlockFloat : v;
  }
  float operator()(int32_t v, float*) const {
    const float f = IntAsFloat(v, m_FacadeInt, m_FacadeFloat);
    return f == m_FacadeFloat ? m_BlockFloat : f;
  }
  // A converted value never lands on the missing value, so missing goes straight to the block's.
  int32_t operator()(float v, int32_t*) const { return FloatAsInt(v, m_FacadeFloat, m_BlockInt); }
};

// Same types copy as plain memory when the missing values agree and through the vectorised
// select otherwise; other types convert per cell.
template <class Src, class Dst>
void CopySegment(const Src* src, Dst* dst, int64_t count, const ToBlock& to_block) {
  if constexpr (std::is_same_v<Src, Dst>) {
    // Only the missing value of the destination type matters here, as no cell changes type.
    const bool same_missing = std::is_same_v<Dst, int32_t>
                                  ? to_block.m_FacadeInt == to_block.m_BlockInt
                                  : to_block.m_FacadeFloat == to_block.m_BlockFloat;
    const auto n = static_cast<std::size_t>(count);
    if (same_missing) {
      std::memcpy(dst, src, n * sizeof(Dst));
    } else if constexpr (std::is_same_v<Dst, int32_t>) {
      CopyReplacing(src, n, to_block.m_FacadeInt, dst, to_block.m_BlockInt);
    } else {
      CopyReplacing(src, n, to_block.m_FacadeFloat, dst, to_block.m_BlockFloat);
    }
    return;
  }
  // The null pointer is never read: its type alone picks the ToBlock overload that yields a Dst.
  for (int64_t k = 0; k < count; ++k) dst[k] = to_block(src[k], static_cast<Dst*>(nullptr));
}

// Block cells read in the layer's type: same-type cells as they are, the other type converted
// with the given missing values.
struct ToLayer {
  // This pair is used only when block and layer types differ; a block cell equal to one of them is
  // passed on unchanged when the types agree.
  int32_t m_CrossInt;
  float m_CrossFloat;

  int32_t operator()(int32_t v, int32_t*) const { return v; }
  float operator()(float v, float*) const { return v; }
  float operator()(int32_t v, float*) const { return IntAsFloat(v, m_CrossInt, m_CrossFloat); }
  int32_t operator()(float v, int32_t*) const { return FloatAsInt(v, m_CrossFloat, m_CrossInt); }
};

// The merge loops run over every cell of a block write (VTR_VECTOR_CLONES: also built for AVX2).
// One rule over a segment: a loop without branches, so that it vectorises.
template <MergeAction OnMissing, MergeAction Otherwise, class Src, class Dst>
VTR_VECTOR_CLONES void MergeSegmentBy(const Src* __restrict src, Dst* __restrict dst, int64_t count,
                    ToLayer to_layer, Dst block_missing, Dst facade_missing) {
  for (int64_t k = 0; k < count; ++k) {
    dst[k] = MergeCellBy<OnMissing, Otherwise>(dst[k], to_layer(src[k], static_cast<Dst*>(nullptr)),
                                               block_missing, facade_missing);
  }
}

template <class Src, class Dst>
void MergeSegment(const Src* src, Dst* dst, int64_t count, const ToLayer& to_layer,
                  Dst block_missing, Dst facade_missing, MergeRule rule) {
  using A = MergeAction;
  // A block has one rule for all its cells: each rule of the transparency table has its loop.
  const auto is = [rule](A on_missing, A otherwise) {
    return rule.m_OnMissing == on_missing && rule.m_Otherwise == otherwise;
  };
  if (is(A::kKeep, A::kKeep)) return;
  if constexpr (std::is_same_v<Src, Dst>) {
    // Replacing by cells of the layer's type is the vectorised select of every cell copy: the
    // block's missing value becomes the facade's, every other cell goes in as it is.
    if (is(A::kSetMissing, A::kSetIncoming)) {
      return CopyReplacingMissing(src, static_cast<std::size_t>(count), block_missing, dst,
                                  facade_missing);
    }
  }
  if (is(A::kSetMissing, A::kSetIncoming)) {
    return MergeSegmentBy<A::kSetMissing, A::kSetIncoming>(src, dst, count, to_layer,
                                                           block_missing, facade_missing);
  }
  if (is(A::kKeep, A::kSetIncoming)) {
    return MergeSegmentBy<A::kKeep, A::kSetIncoming>(src, dst, count, to_layer, block_missing,
                                                     facade_missing);
  }
  if (is(A::kKeep, A::kAddIncoming)) {
    return MergeSegmentBy<A::kKeep, A::kAddIncoming>(src, dst, count, to_layer, block_missing,
                                                     facade_missing);
  }
  for (int64_t k = 0; k < count; ++k) {
    dst[k] = MergeCell(dst[k], to_layer(src[k], static_cast<Dst*>(nullptr)), block_missing,
                       facade_missing, rule);
  }
}

// Whether any of `count` cells of `src`, read in the layer's type, stands for a missing cell
// where `block_missing` is the missing value (IsMissingCell: for floats NaN too).
// Counted chunk by chunk without a branch per cell, so that the loop vectorises.
template <class Src, class Dst>
bool AnyMissing(const Src* src, int64_t count, const ToLayer& to_layer, Dst block_missing) {
  // Cells of the layer's type are read as they are: the vectorised search of cell_select.
  if constexpr (std::is_same_v<Src, Dst>) {
    return ContainsMissing(src, static_cast<std::size_t>(count), block_missing);
  }
  constexpr int64_t kChunk = 1024;
  for (int64_t start = 0; start < count; start += kChunk) {
    const int64_t end = std::min(count, start + kChunk);
    int32_t hits = 0;
    for (int64_t k = start; k < end; ++k) {
      hits += IsMissingCell(to_layer(src[k], static_cast<Dst*>(nullptr)), block_missing) ? 1 : 0;
    }
    if (hits != 0) return true;
  }
  return false;
}

// Whether any shared cell of the block, read in the layer's type, is missing by `block_missing`.
template <class Dst>
bool AnySharedMissing(const CVtrPk_BlockOp& packet, const CBlockSpan& span,
                      const ToLayer& to_layer, Dst block_missing) {
  const int64_t count = span.m_ColEnd - span.m_ColBegin;
  return std::visit(
      [&](const auto* block) {
        for (int64_t row = span.m_RowBegin; count > 0 && row < span.m_RowEnd; ++row) {
          if (AnyMissing(block + span.Index(row, span.m_ColBegin), count, to_layer,
                         block_missing)) {
            return true;
          }
        }
        return false;
      },
      BlockCells(packet));
}

// Actions whose result depends on the cell the layer held.
bool ReadsCell(MergeAction action) {
  return action == MergeAction::kKeep || action == MergeAction::kAddIncoming;
}

// Writes the block's missing value into the cells of window row `row` that the layer does not
// share.
template <class Cell>
void FillUnshared(Cell* cells, const CBlockSpan& span, int64_t row, Cell missing) {
  const bool shared =
      row >= span.m_RowBegin && row < span.m_RowEnd && span.m_ColBegin < span.m_ColEnd;
  const int64_t start = span.Index(row, span.m_FirstCol);
  const int64_t left = shared ? span.m_ColBegin - span.m_FirstCol : span.m_Cols;
  const int64_t right_from = shared ? span.m_ColEnd - span.m_FirstCol : span.m_Cols;
  std::fill(cells + start, cells + start + left, missing);
  std::fill(cells + start + right_from, cells + start + span.m_Cols, missing);
}

}  // namespace

CCellPtr BlockCells(CVtrPk_BlockOp* packet) {
  return CellsOfType(CellTypeOf(packet->m_GrdCellType), packet->m_BlkDataINT.data(),
                     packet->m_BlkDataFLT.data());
}

CConstCellPtr BlockCells(const CVtrPk_BlockOp& packet) {
  return CellsOfType(CellTypeOf(packet.m_GrdCellType), packet.m_BlkDataINT.data(),
                     packet.m_BlkDataFLT.data());
}

// Clips the block to the layer. A block of 5 rows starting at row -2 shares layer rows 0 to 2, so
// the range is [0, 3). One starting at row 12 of a 10-row layer would get [12, 10), which the last
// step turns into the empty [12, 12), so that end minus begin is never negative. The block's own
// counts are kept unclipped, even negative ones, for CheckBlockSize to refuse.
CBlockSpan BlockSpan(const CVtrPk_BlockOp& packet, int32_t layer_rows, int32_t layer_cols) {
  CBlockSpan span;
  span.m_Rows = packet.m_GrdCountY;
  span.m_Cols = packet.m_GrdCountX;
  span.m_FirstRow = packet.m_BlkMinY;
  span.m_FirstCol = packet.m_BlkMaxX;
  span.m_RowBegin = std::max<int64_t>(span.m_FirstRow, 0);
  span.m_RowEnd = std::min<int64_t>(span.m_FirstRow + span.m_Rows, layer_rows);
  span.m_ColBegin = std::max<int64_t>(span.m_FirstCol, 0);
  span.m_ColEnd = std::min<int64_t>(span.m_FirstCol + span.m_Cols, layer_cols);
  if (span.m_RowEnd < span.m_RowBegin) span.m_RowEnd = span.m_RowBegin;
  if (span.m_ColEnd < span.m_ColBegin) span.m_ColEnd = span.m_ColBegin;
  return span;
}

// Negative layer sizes become 0 and so give an empty span; the first and begin members keep their
// defaults.
CBlockSpan WholeLayerSpan(int32_t layer_rows, int32_t layer_cols) {
  CBlockSpan span;
  span.m_Rows = span.m_RowEnd = std::max<int32_t>(layer_rows, 0);
  span.m_Cols = span.m_ColEnd = std::max<int32_t>(layer_cols, 0);
  return span;
}

int32_t SettledCellType(int32_t asked, int32_t layer_type) {
  if (asked == 1 || asked == 2) return asked;
  return WireCellType(CellTypeOf(layer_type));
}

// Negative counts are refused first, so the cell total is compared with the limit only for counts
// of zero or more.
ErrorCode CheckBlockSize(const CBlockSpan& span) {
  if (span.m_Rows < 0 || span.m_Cols < 0 || span.Cells() > kMaxBlockCells) return ErrGridMemAlloc;
  return ErrNone;
}

ErrorCode CheckBlockArray(const CVtrPk_BlockOp& packet, const CBlockSpan& span) {
  const std::size_t held = CellTypeOf(packet.m_GrdCellType) == CellType::kInt
                               ? packet.m_BlkDataINT.size()
                               : packet.m_BlkDataFLT.size();
  return static_cast<int64_t>(held) < span.Cells() ? ErrGridBadDimensions : ErrNone;
}

ErrorCode SizeBlockArrays(CVtrPk_BlockOp* packet, int32_t layer_type, const CBlockSpan& span,
                          bool fill) {
  // The packet says 2 for a float layer whatever value the layer carries, so that the array the
  // packet's type names is always the one filled.
  packet->m_GrdCellType = SettledCellType(packet->m_GrdCellType, layer_type);
  const ErrorCode size_code = CheckBlockSize(span);
  if (size_code != ErrNone) return size_code;
  const auto n = static_cast<std::size_t>(span.Cells());
  // Settled, the packet's type is 1 or 2.
  const bool is_int = CellTypeOf(packet->m_GrdCellType) == CellType::kInt;
  const bool is_float = !is_int;
  try {
    if (!is_int) IntCells().swap(packet->m_BlkDataINT);
    if (!is_float) FloatCells().swap(packet->m_BlkDataFLT);
    // Large arrays are backed by huge pages where the kernel allows: the memory is reserved
    // and advised before the first cell is written.
    if (is_int) {
      packet->m_BlkDataINT.reserve(n);
      coding::AdviseHugePages(packet->m_BlkDataINT.data(), n * sizeof(int32_t));
      fill ? packet->m_BlkDataINT.resize(n, packet->m_MissingINT) : packet->m_BlkDataINT.resize(n);
    }
    if (is_float) {
      packet->m_BlkDataFLT.reserve(n);
      coding::AdviseHugePages(packet->m_BlkDataFLT.data(), n * sizeof(float));
      fill ? packet->m_BlkDataFLT.resize(n, packet->m_MissingFLT) : packet->m_BlkDataFLT.resize(n);
    }
  } catch (const std::bad_alloc&) {
    return ErrGridMemAlloc;
  } catch (const std::length_error&) {
    return ErrGridMemAlloc;
  }
  return ErrNone;
}

void CopyLayerToBlock(CConstCellPtr layer, int64_t layer_cols, const CBlockSpan& span,
                      CVtrPk_BlockOp* packet) {
  const ToBlock to_block{CGIO::MissingInt(), CGIO::MissingFloat(), packet->m_MissingINT,
                         packet->m_MissingFLT};
  const int64_t count = span.m_ColEnd - span.m_ColBegin;
  std::visit(
      [&](const auto* cells, auto* block) {
        using Block = std::remove_pointer_t<decltype(block)>;
        const Block missing = BlockMissing<Block>(*packet);
        for (int64_t row = span.m_FirstRow; row < span.m_FirstRow + span.m_Rows; ++row) {
          FillUnshared(block, span, row, missing);
          if (row < span.m_RowBegin || row >= span.m_RowEnd || count <= 0) continue;
          CopySegment(cells + row * layer_cols + span.m_ColBegin,
                      block + span.Index(row, span.m_ColBegin), count, to_block);
        }
      },
      layer, BlockCells(packet));
}

void CopySharedToBlock(CConstCellPtr shared_cells, const CBlockSpan& span, int64_t row,
                       CVtrPk_BlockOp* packet) {
  const int64_t count = span.m_ColEnd - span.m_ColBegin;
  if (count <= 0) return;
  const ToBlock to_block{CGIO::MissingInt(), CGIO::MissingFloat(), packet->m_MissingINT,
                         packet->m_MissingFLT};
  const int64_t index = span.Index(row, span.m_ColBegin);
  std::visit(
      [&](const auto* cells, auto* block) { CopySegment(cells, block + index, count, to_block); },
      shared_cells, BlockCells(packet));
}

void MergeBlockIntoLayer(const CVtrPk_BlockOp& packet, const CBlockSpan& span, int32_t cross_int,
                         float cross_float, CCellPtr layer, int64_t layer_cols) {
  const int64_t count = span.m_ColEnd - span.m_ColBegin;
  if (count <= 0) return;
  const ToLayer to_layer{cross_int, cross_float};
  const MergeRule rule = MergeRuleFor(packet.m_Transparency);
  std::visit(
      [&](auto* cells, const auto* block) {
        using Dst = std::remove_pointer_t<decltype(cells)>;
        const Dst block_missing = BlockMissing<Dst>(packet);
        const Dst facade_missing = FacadeMissing<Dst>();
        for (int64_t row = span.m_RowBegin; row < span.m_RowEnd; ++row) {
          MergeSegment(block + span.Index(row, span.m_ColBegin),
                       cells + row * layer_cols + span.m_ColBegin, count, to_layer, block_missing,
                       facade_missing, rule);
        }
      },
      layer, BlockCells(packet));
}

void MergeBlockIntoShared(const CVtrPk_BlockOp& packet, const CBlockSpan& span, int64_t row,
                          int32_t cross_int, float cross_float, CCellPtr shared_cells,
                          bool unread) {
  const int64_t count = span.m_ColEnd - span.m_ColBegin;
  if (count <= 0) return;
  const ToLayer to_layer{cross_int, cross_float};
  const MergeRule rule = MergeRuleFor(unread ? 0 : packet.m_Transparency);
  const int64_t index = span.Index(row, span.m_ColBegin);
  std::visit(
      [&](auto* cells, const auto* block) {
        using Dst = std::remove_pointer_t<decltype(cells)>;
        MergeSegment(block + index, cells, count, to_layer, BlockMissing<Dst>(packet),
                     FacadeMissing<Dst>(), rule);
      },
      shared_cells, BlockCells(packet));
}

bool MergeReadsLayerCells(const CVtrPk_BlockOp& packet, const CBlockSpan& span, int32_t cross_int,
                          float cross_float, CellType layer_type) {
  const MergeRule rule = MergeRuleFor(packet.m_Transparency);
  if (ReadsCell(rule.m_Otherwise)) return true;
  if (!ReadsCell(rule.m_OnMissing)) return false;
  const ToLayer to_layer{cross_int, cross_float};
  return layer_type == CellType::kInt
             ? AnySharedMissing(packet, span, to_layer, packet.m_MissingINT)
             : AnySharedMissing(packet, span, to_layer, packet.m_MissingFLT);
}

bool ReplaceKeepsBlockCells(const CVtrPk_BlockOp& packet, const CBlockSpan& span,
                            CellType layer_type) {
  if (CellTypeOf(packet.m_GrdCellType) != layer_type) return false;
  const ToLayer same{0, 0.0f};  // no conversion between cells of one type
  if (layer_type == CellType::kInt) {
    return packet.m_MissingINT == CGIO::MissingInt() ||
           !AnySharedMissing(packet, span, same, packet.m_MissingINT);
  }
  // A NaN cell becomes the facade's missing value whatever the block's is: with the facade's
  // own, only NaN cells change, so only they are searched for.
  const float find = packet.m_MissingFLT == CGIO::MissingFloat()
                         ? std::numeric_limits<float>::quiet_NaN()
                         : packet.m_MissingFLT;
  return !AnySharedMissing(packet, span, same, find);
}

}  // namespace vantrel
