#include "memgrid/file_band_fill.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "protocol/packets.h"
#include "storage/gio.h"

namespace vantrel {
namespace {

// The block's array and the layer it is read from, filled one band of rows at a time.
template <class Cells>
class CFileBandFill : public CLentFill {
 public:
  using T = typename Cells::value_type;

  CFileBandFill(int handle, const CBlockSpan& span, T missing, Cells cells)
      : m_Handle(handle), m_Span(span), m_Missing(missing), m_Cells(std::move(cells)) {
    m_BandRows = std::max<int64_t>(1, (kFileBandBytes / 4 + span.m_Cols - 1) / span.m_Cols);
    m_Next = span.m_RowBegin;
  }
  ~CFileBandFill() override { Close(); }

  const Cells& cells() const { return m_Cells; }
  bool Done() const { return m_Next >= m_Span.m_RowEnd; }

  std::size_t ReadyBytes() const override {
    // Rows outside the layer hold the missing value already; the shared rows are ready up to
    // the next one to read.
    if (Done()) return m_Cells.size() * sizeof(T);
    return static_cast<std::size_t>(m_Span.Index(m_Next, m_Span.m_FirstCol)) * sizeof(T);
  }

  void FillMore() override {
    if (m_Failed || Done()) return;
    const CGIOLock lock;
    const int64_t rows = std::min(m_BandRows, m_Span.m_RowEnd - m_Next);
    T* at = m_Cells.data() + m_Span.Index(m_Next, m_Span.m_FirstCol);
    const int r = static_cast<int>(m_Next), c = static_cast<int>(m_Span.m_ColBegin);
    const int n = static_cast<int>(rows), m = static_cast<int>(m_Span.m_Cols);
    int result;
    if constexpr (std::is_same<T, float>::value) {
      result = CGIO::GetWindowRectangleFloatAs(m_Handle, r, c, n, m, m_Missing, at);
    } else {
      result = CGIO::GetWindowRectangleIntAs(m_Handle, r, c, n, m, m_Missing, at);
    }
    if (result < 0) {
      m_Failed = true;
      Close();
      return;
    }
    m_Next += rows;
    // The layer goes back to the library (to be kept for the next read) as soon as it is done.
    if (Done()) Close();
  }

  bool FinishBeforeWaiting() const override { return true; }
  bool Failed() const override { return m_Failed; }

 private:
  void Close() {
    if (m_Handle < 0) return;
    const CGIOLock lock;
    CGIO::CellLyrClose(m_Handle);
    m_Handle = -1;
  }

  int m_Handle;
  CBlockSpan m_Span;
  T m_Missing;
  Cells m_Cells;
  int64_t m_BandRows = 1;
  int64_t m_Next = 0;  // the first window row not read yet
  bool m_Failed = false;
};

template <class Cells>
bool Lend(int handle, const CBlockSpan& span, typename Cells::value_type missing, Cells* array,
          bool is_int, CVtrPk_BlockOp* packet) {
  std::shared_ptr<CFileBandFill<Cells>> fill;
  try {
    fill = std::make_shared<CFileBandFill<Cells>>(handle, span, missing, std::move(*array));
  } catch (...) {
    const CGIOLock lock;
    CGIO::CellLyrClose(handle);
    throw;
  }
  fill->FillMore();
  if (fill->Failed()) return false;
  CLentCells lent;
  lent.m_IsInt = is_int;
  lent.m_Count = fill->cells().size();
  lent.m_Runs.push_back({reinterpret_cast<const char*>(fill->cells().data()),
                         fill->cells().size() * sizeof(typename Cells::value_type)});
  if (!fill->Done()) lent.m_Fill = fill;
  lent.m_Owner = std::move(fill);
  packet->m_BlkLent = std::move(lent);
  return true;
}

}  // namespace

bool LendFileBands(int handle, int32_t cell_type, const CBlockSpan& span, CVtrPk_BlockOp* packet) {
  if (CellTypeOf(cell_type) == CellType::kInt) {
    if (!Lend(handle, span, packet->m_MissingINT, &packet->m_BlkDataINT, true, packet)) {
      return false;
    }
    packet->m_GrdCellType = 1;
  } else {
    if (!Lend(handle, span, packet->m_MissingFLT, &packet->m_BlkDataFLT, false, packet)) {
      return false;
    }
    packet->m_GrdCellType = 2;
  }
  IntCells().swap(packet->m_BlkDataINT);
  FloatCells().swap(packet->m_BlkDataFLT);
  return true;
}

}  // namespace vantrel
