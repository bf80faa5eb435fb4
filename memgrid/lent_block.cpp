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

// What the runs point into (the layer's arrays, through the lease, and a buffer of the block's
// own), and the filling of rows whose missing cells change value on the way: that is done only
// as the response is sent, in wire order. The layer's cells they copy from stay unchanged while
// the lease is held.
template <class T>
class CLentBlock : public CLentFill {
 public:
  using Buffer = std::vector<T, DefaultInitAllocator<T>>;

  CLentBlock(std::shared_ptr<CCellLease> lease, T layer_missing, T block_missing)
      : m_Lease(std::move(lease)), m_LayerMissing(layer_missing), m_BlockMissing(block_missing) {}

  // Appends `count` layer cells from `cells`, sent as they are.
  void AddLayerRow(const T* cells, std::size_t count, CLentCells* lent) {
    AddRun(lent, cells, count);
  }
  // Appends `count` layer cells from `cells`, copied into the buffer when they are sent.
  void AddCopiedRow(const T* cells, std::size_t count, CLentCells* lent) {
    // Reserved once for the whole block, so that no row of the buffer ever moves.
    if (m_Buffer.capacity() == 0) m_Buffer.reserve(lent->m_Count);
    const std::size_t at = m_Buffer.size();
    m_Buffer.resize(at + count);
    m_Rows.push_back({cells, m_Buffer.data() + at, count, m_WireBytes});
    AddRun(lent, m_Buffer.data() + at, count);
  }

  std::size_t ReadyBytes() const override {
    return m_Next < m_Rows.size() ? m_Rows[m_Next].wire_at : m_WireBytes;
  }

  void FillMore() override {
    for (std::size_t filled = 0; m_Next < m_Rows.size() && filled < kFillBytes; ++m_Next) {
      if (m_Next + kPrefetchRows < m_Rows.size()) {
        const CRow& ahead = m_Rows[m_Next + kPrefetchRows];
        Prefetch(ahead.source, ahead.count * sizeof(T));
      }
      const CRow& row = m_Rows[m_Next];
      CopyReplacing(row.source, row.count, m_LayerMissing, row.target, m_BlockMissing);
      filled += row.count * sizeof(T);
    }
  }

 private:
  // A row made as it is sent: its cells (from `source` into `target`) and where it starts
  // among the runs' bytes.
  struct CRow {
    const T* source;
    T* target;
    std::size_t count;
    std::size_t wire_at;
  };

  // Appends a run of `count` cells, joined to the last one when it starts where that one ends.
  void AddRun(CLentCells* lent, const T* cells, std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
    m_WireBytes += bytes;
    const char* begin = reinterpret_cast<const char*>(cells);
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
  Buffer m_Buffer;
  std::vector<CRow> m_Rows;      // the rows made as they are sent, in wire order
  std::size_t m_Next = 0;        // the first of them not made yet
  std::size_t m_WireBytes = 0;   // bytes of the runs added so far
};

// Hands `block` to `lent` as the owner of its runs, and as their fill when rows wait for one.
template <class T>
void Settle(std::shared_ptr<CLentBlock<T>> block, CLentCells* lent) {
  if (block->ReadyBytes() < lent->m_Count * sizeof(T)) lent->m_Fill = block;
  lent->m_Owner = std::move(block);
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
              T block_missing, RowMissing* rows, std::shared_ptr<CCellLease> lease,
              CLentCells* lent) {
  auto block = std::make_shared<CLentBlock<T>>(std::move(lease), layer_missing, block_missing);
  const auto count = static_cast<std::size_t>(span.m_Cols);
  const bool same_missing = layer_missing == block_missing;
  for (int64_t row = span.m_FirstRow; row < span.m_FirstRow + span.m_Rows; ++row) {
    const T* layer_row = cells + row * layer_cols;
    const T* cells = layer_row + span.m_FirstCol;
    if (same_missing ||
        !BlockRowHasMissing(layer_row, layer_cols, span, layer_missing, &rows[row])) {
      block->AddLayerRow(cells, count, lent);
    } else {
      block->AddCopiedRow(cells, count, lent);
    }
  }
  Settle(std::move(block), lent);
}

}  // namespace

bool CanLendBlock(const CVtrPk_BlockOp& packet, const CBlockSpan& span, int32_t layer_type,
                  int64_t layer_cols) {
  if (!span.AllShared() || CheckBlockSize(span) != ErrNone || span.Cells() == 0) return false;
  if (CellTypeOf(SettledCellType(packet.m_GrdCellType, layer_type)) != CellTypeOf(layer_type)) {
    return false;
  }
  return span.m_Cols * 4 >= kLendMinRowBytes || span.m_Cols == layer_cols;
}

CLentCells LendRows(CConstCellPtr cells, int64_t layer_cols, const CBlockSpan& span,
                    std::shared_ptr<CCellLease> lease, RowMissing* rows, int32_t missing_int,
                    float missing_float) {
  CLentCells lent;
  lent.m_IsInt = TypeOf(cells) == CellType::kInt;
  lent.m_Count = static_cast<std::size_t>(span.Cells());
  if (const auto* ints = std::get_if<const int32_t*>(&cells)) {
    LendRows(*ints, layer_cols, span, CGIO::MissingInt(), missing_int, rows, std::move(lease),
             &lent);
  } else {
    LendRows(std::get<const float*>(cells), layer_cols, span, CGIO::MissingFloat(), missing_float,
             rows, std::move(lease), &lent);
  }
  return lent;
}

void LendBlockRows(CConstCellPtr cells, int64_t layer_cols, const CBlockSpan& span,
                   std::shared_ptr<CCellLease> lease, RowMissing* rows, CVtrPk_BlockOp* packet) {
  packet->m_BlkLent = LendRows(cells, layer_cols, span, std::move(lease), rows,
                               packet->m_MissingINT, packet->m_MissingFLT);
  packet->m_GrdCellType = WireCellType(TypeOf(cells));
  IntCells().swap(packet->m_BlkDataINT);
  FloatCells().swap(packet->m_BlkDataFLT);
}

}  // namespace vantrel
