#include "memgrid/lent_block.h"

#include <utility>

#include "protocol/cell_select.h"
#include "protocol/packets.h"
#include "storage/gio.h"

namespace vantrel {
namespace {

// What the runs point into: the layer's arrays (through the lease) and the rows that had to be
// copied because their missing cells change value on the way.
struct CLentBlock {
  std::shared_ptr<CCellLease> m_Lease;
  IntCells m_CopiedInt;
  FloatCells m_CopiedFloat;
};

// Appends a run, joined to the last one when it starts where that one ends.
void AddRun(CLentCells* lent, const void* data, std::size_t bytes) {
  const char* begin = static_cast<const char*>(data);
  if (!lent->m_Runs.empty()) {
    CLentCells::CRun& last = lent->m_Runs.back();
    if (last.data + last.bytes == begin) {
      last.bytes += bytes;
      return;
    }
  }
  lent->m_Runs.push_back({begin, bytes});
}

// The block's part of each layer row is a short stretch far from the last one, which the
// processor's own prefetching picks up only late: the stretch this many rows ahead is asked for
// while the current one is searched and copied.
constexpr int64_t kPrefetchRows = 2;

void Prefetch(const void* data, std::size_t bytes) {
  const char* at = static_cast<const char*>(data);
  for (std::size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(at + offset);
}

// Whether the block's part of a layer row holds a missing cell; a row not known yet is searched
// whole and remembered.
template <class T>
bool BlockRowHasMissing(const T* layer_row, int64_t layer_cols, const CBlockSpan& span,
                        T layer_missing, RowMissing* state) {
  if (*state == RowMissing::kUnknown) {
    *state = ContainsCell(layer_row, static_cast<std::size_t>(layer_cols), layer_missing)
                 ? RowMissing::kSome
                 : RowMissing::kNone;
  }
  if (*state == RowMissing::kNone) return false;
  return ContainsCell(layer_row + span.m_FirstCol, static_cast<std::size_t>(span.m_Cols),
                      layer_missing);
}

template <class T>
void LendRows(const T* cells, int64_t layer_cols, const CBlockSpan& span, T layer_missing,
              T block_missing, RowMissing* rows, std::vector<T, DefaultInitAllocator<T>>* copied,
              CLentCells* lent) {
  const auto count = static_cast<std::size_t>(span.m_Cols);
  const bool same_missing = layer_missing == block_missing;
  const int64_t end_row = span.m_FirstRow + span.m_Rows;
  for (int64_t row = span.m_FirstRow; row < end_row; ++row) {
    if (row + kPrefetchRows < end_row) {
      Prefetch(cells + (row + kPrefetchRows) * layer_cols + span.m_FirstCol, count * sizeof(T));
    }
    const T* layer_row = cells + row * layer_cols;
    const T* source = layer_row + span.m_FirstCol;
    if (same_missing ||
        !BlockRowHasMissing(layer_row, layer_cols, span, layer_missing, &rows[row])) {
      AddRun(lent, source, count * sizeof(T));
      continue;
    }
    // Reserved once for the whole block, so that no copied row ever moves.
    if (copied->capacity() == 0) copied->reserve(static_cast<std::size_t>(span.Cells()));
    const std::size_t at = copied->size();
    copied->resize(at + count);
    CopyReplacing(source, count, layer_missing, copied->data() + at, block_missing);
    AddRun(lent, copied->data() + at, count * sizeof(T));
  }
}

}  // namespace

bool CanLendBlock(const CVtrPk_BlockOp& packet, const CBlockSpan& span, int32_t layer_type,
                  int64_t layer_cols) {
  if (!span.AllShared() || CheckBlockSize(span) != ErrNone || span.Cells() == 0) return false;
  if ((SettledCellType(packet.m_GrdCellType, layer_type) == 1) != (layer_type == 1)) return false;
  return span.m_Cols * 4 >= kLendMinRowBytes || span.m_Cols == layer_cols;
}

void LendBlockRows(const void* cells, int32_t layer_type, int64_t layer_cols,
                   const CBlockSpan& span, std::shared_ptr<CCellLease> lease, RowMissing* rows,
                   CVtrPk_BlockOp* packet) {
  const bool is_int = layer_type == 1;
  auto owner = std::make_shared<CLentBlock>();
  owner->m_Lease = std::move(lease);
  CLentCells lent;
  lent.m_IsInt = is_int;
  lent.m_Count = static_cast<std::size_t>(span.Cells());
  if (is_int) {
    LendRows(static_cast<const int32_t*>(cells), layer_cols, span, CGIO::MissingInt(),
             packet->m_MissingINT, rows, &owner->m_CopiedInt, &lent);
  } else {
    LendRows(static_cast<const float*>(cells), layer_cols, span, CGIO::MissingFloat(),
             packet->m_MissingFLT, rows, &owner->m_CopiedFloat, &lent);
  }
  lent.m_Owner = std::move(owner);
  packet->m_GrdCellType = is_int ? 1 : 2;
  IntCells().swap(packet->m_BlkDataINT);
  FloatCells().swap(packet->m_BlkDataFLT);
  packet->m_BlkLent = std::move(lent);
}

}  // namespace vantrel
