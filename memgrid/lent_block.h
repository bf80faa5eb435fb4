#pragma once
// Answering a block read with the solid layer's own rows instead of a copy of them: which
// blocks can be lent, the runs that stand for them, and the lease that keeps lent arrays
// unchanged while a response still sends from them.

#include <cstdint>
#include <memory>

#include "memgrid/block_rows.h"
#include "protocol/cells.h"
#include "protocol/packet.h"

namespace vantrel {

class CVtrPk_BlockOp;

// Held by every response that was lent cells of a layer's arrays. A layer that must change or
// free arrays it has lent (while anyone but itself holds the lease) moves them in here first;
// they are freed with the last response. The response may be sent from another thread (a
// sender), which reads the lent cells but never takes or lets go of a reference to the lease:
// every copy of it is made and destroyed on the event loop, so the layer's test of its count
// there needs no lock, and the sender's reads are over before its result reaches the event loop
// (through the loop's queue), that is before the count drops and the arrays may change.
struct CCellLease {
  IntCells m_Int;
  FloatCells m_Float;
};

// What a layer knows of each of its rows: whether it holds a cell equal to the layer's missing
// value. Learnt on the first lend that needs it, forgotten when the row changes.
enum class RowMissing : uint8_t { kUnknown = 0, kNone = 1, kSome = 2 };

// Rows narrower than this are copied rather than sent as pieces of their own, unless the block
// spans whole layer rows (which then lie back to back as one piece).
constexpr int64_t kLendMinRowBytes = 4096;

// True when the block of `packet` can be lent from a layer of `layer_type` with `layer_cols`
// columns: the layer shares every cell of it, the packet asks for the layer's own kind of
// cells (or leaves the type to the layer), and its rows are long enough to send in place.
bool CanLendBlock(const CVtrPk_BlockOp& packet, const CBlockSpan& span, int32_t layer_type,
                  int64_t layer_cols);

// The runs for the cells of `span` in the layer's whole buffer `cells` (`layer_cols` cells per
// row), the core of LendBlockRows below: missing cells go out as
// `missing_int` or `missing_float`, by the layer's type. The span must lie inside the layer.
CLentCells LendRows(CConstCellPtr cells, int64_t layer_cols, const CBlockSpan& span,
                    std::shared_ptr<CCellLease> lease, RowMissing* rows, int32_t missing_int,
                    float missing_float);

// Answers the block with packet->m_BlkLent: runs of `cells` (the layer's whole buffer,
// `layer_cols` cells per row) for rows whose block cells hold no cell equal to the
// layer's missing value, or all rows when the packet's missing value is the layer's; the other
// rows are copied with the packet's missing value into a buffer the runs' owner keeps, part by
// part while the response is sent (m_BlkLent.m_Fill), from cells that `lease` keeps unchanged
// until then. The owner also holds `lease`. `rows` (one per layer row) says which rows are
// known to hold no missing cell at all, which need no search; unknown rows the search meets
// are learnt there.
// Settles the packet's cell type and empties its arrays. CanLendBlock must hold. Throws
// std::bad_alloc when the copies cannot be held.
void LendBlockRows(CConstCellPtr cells, int64_t layer_cols, const CBlockSpan& span,
                   std::shared_ptr<CCellLease> lease, RowMissing* rows, CVtrPk_BlockOp* packet);

}  // namespace vantrel
