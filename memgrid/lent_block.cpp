#include "memgrid/lent_block.h"

#include <utility>

#include "protocol/cell_select.h"
#include "protocol/packets.h"
#include "storage/gio.h"

namespace vantrel {
namespace {

// Rows are filled this many bytes at a time: enough that a part costs far more than the send
// that follows it, few enough that the first bytes leave early.
constexpr std::size_t kFillBytes = 256 * 1024;

// The stretch of a layer row this many rows ahead is asked for while the current one is copied:
// the block's part of each layer row lies far from the last one, which the processor's own
// prefetching picks up only late.
constexpr std::size_t kPrefetchRows = 2;

void Prefetch(const void* data, std::size_t bytes) {
  const char* at = static_cast<const char*>(data);
  for (std::size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(at + offset);
}

// What the runs point into (the layer's arrays, through the lease, and a buffer for the rows
// whose missing cells change value on the way), and the filling of that buffer: its rows are
// copied only as the response is sent, in wire order. The layer's cells they copy from stay
// unchanged while the lease is held.
template <class T>
class CLentBlock : public CLentFill {
 public:
  CLentBlock(std::shared_ptr<CCellLease> lease, T layer_missing, T block_missing)
      : m_Lease(std::move(lease)), m_LayerMissing(layer_missing), m_BlockMissing(block_missing) {}

  // Appends `count` cells from `source` to the runs of `lent`: in place when `in_place`, else as
  // a row of the buffer, filled later. Rows to be copied must all be added with the same count.
  void AddRow(const T* source, std::size_t count, bool in_place, CLentCells* lent) {
    if (in_place) return AddRun(lent, source, count * sizeof(T));
    // Reserved once for the whole block, so that no row of the buffer ever moves.
    if (m_Copied.capacity() == 0) m_Copied.reserve(lent->m_Count);
    const std::size_t at = m_Copied.size();
    m_Copied.resize(at + count);
    m_Rows.push_back({source, m_WireBytes});
    m_RowCells = count;
    AddRun(lent, m_Copied.data() + at, count * sizeof(T));
  }

  // Ends the runs; what is ready counts from here.
  void Close() { m_Total = m_WireBytes; }

  std::size_t ReadyBytes() const override {
    return m_Next < m_Rows.size() ? m_Rows[m_Next].wire_at : m_Total;
  }

  void FillMore() override {
    const std::size_t row_bytes = m_RowCells * sizeof(T);
    std::size_t filled = 0;
    for (; m_Next < m_Rows.size() && (filled == 0 || filled + row_bytes <= kFillBytes);
         ++m_Next, filled += row_bytes) {
      if (m_Next + kPrefetchRows < m_Rows.size()) {
        Prefetch(m_Rows[m_Next + kPrefetchRows].source, row_bytes);
      }
      CopyReplacing(m_Rows[m_Next].source, m_RowCells, m_LayerMissing,
                    m_Copied.data() + m_Next * m_RowCells, m_BlockMissing);
    }
  }

 private:
  // A row of the buffer: the layer cells it copies and where it starts among the runs' bytes.
  struct CRow {
    const T* source;
    std::size_t wire_at;
  };

  // Appends a run, joined to the last one when it starts where that one ends.
  void AddRun(CLentCells* lent, const void* data, std::size_t bytes) {
    m_WireBytes += bytes;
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

  std::shared_ptr<CCellLease> m_Lease;
  T m_LayerMissing;
  T m_BlockMissing;
  std::vector<T, DefaultInitAllocator<T>> m_Copied;
  std::vector<CRow> m_Rows;      // the buffer's rows in wire order
  std::size_t m_RowCells = 0;    // cells in each of them
  std::size_t m_Next = 0;        // the first row not filled yet
  std::size_t m_WireBytes = 0;   // bytes of the runs added so far
  std::size_t m_Total = 0;       // bytes of all runs
};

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
              T block_missing, RowMissing* rows, std::shared_ptr<CCellLease> lease,
              CLentCells* lent) {
  auto block = std::make_shared<CLentBlock<T>>(std::move(lease), layer_missing, block_missing);
  const auto count = static_cast<std::size_t>(span.m_Cols);
  const bool same_missing = layer_missing == block_missing;
  for (int64_t row = span.m_FirstRow; row < span.m_FirstRow + span.m_Rows; ++row) {
    const T* layer_row = cells + row * layer_cols;
    const bool in_place =
        same_missing || !BlockRowHasMissing(layer_row, layer_cols, span, layer_missing, &rows[row]);
    block->AddRow(layer_row + span.m_FirstCol, count, in_place, lent);
  }
  block->Close();
  if (block->ReadyBytes() < lent->m_Count * sizeof(T)) lent->m_Fill = block;
  lent->m_Owner = std::move(block);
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
  CLentCells lent;
  lent.m_IsInt = is_int;
  lent.m_Count = static_cast<std::size_t>(span.Cells());
  if (is_int) {
    LendRows(static_cast<const int32_t*>(cells), layer_cols, span, CGIO::MissingInt(),
             packet->m_MissingINT, rows, std::move(lease), &lent);
  } else {
    LendRows(static_cast<const float*>(cells), layer_cols, span, CGIO::MissingFloat(),
             packet->m_MissingFLT, rows, std::move(lease), &lent);
  }
  packet->m_GrdCellType = is_int ? 1 : 2;
  IntCells().swap(packet->m_BlkDataINT);
  FloatCells().swap(packet->m_BlkDataFLT);
  packet->m_BlkLent = std::move(lent);
}

}  // namespace vantrel
