#include "memgrid/grid_writer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <thread>
#include <type_traits>
#include <variant>

#include "memgrid/grid_stream.h"
#include "protocol/cell_values.h"
#include "gridio/gridio.h"
#include "protocol/vector_clones.h"
#include "storage/gio.h"

namespace vantrel {

CGridStamp StampOf(const std::string& path) {
  CGridStamp stamp{};
  if (CGIO::GridIdentity(path, stamp.data()) < 0) stamp = CGridStamp{};
  return stamp;
}

CGridStamp SettledStampOf(const std::string& path) {
  // Longer than the tick of a kernel at 100 Hz, the coarsest file clock but whole seconds.
  constexpr auto kLongestWait = std::chrono::milliseconds(25);
  constexpr auto kLookEvery = std::chrono::microseconds(500);
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  for (;;) {
    CGridStamp stamp{};
    const int result = CGIO::GridIdentity(path, stamp.data());
    if (result == 1) return stamp;
    if (result < 0 || std::chrono::steady_clock::now() >= deadline) return CGridStamp{};
    std::this_thread::sleep_for(kLookEvery);
  }
}

CGridStamp StampAfterOwnWrite(const CGridStamp& compared, const CGridStamp& after) {
  // A store stamp: {store marker, hash of the version's id, hash of its parent's id, 0, 0}.
  const bool store = after[0] == GRIDIO_STORE_DEVICE;
  if (!store) return after;
  const bool made_from_compared =
      compared[0] == GRIDIO_STORE_DEVICE && compared[1] != 0 && after[2] == compared[1];
  return made_from_compared ? after : CGridStamp{};
}

CGridStamp StampAfterRead(const CGridStamp& before, const CGridStamp& after) {
  if (after[0] != GRIDIO_STORE_DEVICE) return after;
  return after == before ? after : CGridStamp{};
}

void CChangedCells::Add(int64_t row0, int64_t row1, int64_t col0, int64_t col1) {
  if (row1 <= row0 || col1 <= col0) return;
  if (Empty()) {
    *this = CChangedCells{row0, row1, col0, col1};
    return;
  }
  m_Row0 = std::min(m_Row0, row0);
  m_Row1 = std::max(m_Row1, row1);
  m_Col0 = std::min(m_Col0, col0);
  m_Col1 = std::max(m_Col1, col1);
}

namespace {

// The scans below run over every cell of a whole-grid write (VTR_VECTOR_CLONES: also built for
// AVX2).
// Every cell missing by `find` (IsMissingCell: equal to it, for floats also NaN) becomes `put`.
// Runs of cells holding none are only read, so a grid with few missing cells is not written
// again.
template <class T>
inline void SwapValue(T* cells, std::size_t count, T find, T put) {
  constexpr std::size_t kRun = 64;
  std::size_t k = 0;
  for (; k + kRun <= count; k += kRun) {
    int hits = 0;
    for (std::size_t i = 0; i < kRun; ++i) hits |= IsMissingCell(cells[k + i], find);
    if (hits == 0) continue;
    for (std::size_t i = 0; i < kRun; ++i) {
      cells[k + i] = IsMissingCell(cells[k + i], find) ? put : cells[k + i];
    }
  }
  for (; k < count; ++k) cells[k] = IsMissingCell(cells[k], find) ? put : cells[k];
}

VTR_VECTOR_CLONES void SwapInts(int32_t* cells, std::size_t count, int32_t find,
                                int32_t put) {
  SwapValue(cells, count, find, put);
}

VTR_VECTOR_CLONES void SwapFloats(float* cells, std::size_t count, float find, float put) {
  SwapValue(cells, count, find, put);
}

}  // namespace

CMissingSwap::CMissingSwap(CellType cell_type, int32_t writer_int, float writer_float)
    : m_IsInt(cell_type == CellType::kInt), m_WriterInt(writer_int), m_WriterFloat(writer_float) {
  // Float cells are always looked at: a NaN is missing whatever the writer's value is. Under
  // the library's own value only NaN cells change, so only they are searched for.
  m_Active = m_IsInt ? writer_int != CGIO::MissingInt() : true;
  if (!m_IsInt && writer_float == CGIO::MissingFloat()) {
    m_WriterFloat = std::numeric_limits<float>::quiet_NaN();
  }
}

void CMissingSwap::MapRows(CCellPtr cells, int64_t columns, int64_t end) {
  if (end <= m_Done) return;
  if (m_Active) {
    const auto first = static_cast<std::size_t>(m_Done * columns);
    const auto count = static_cast<std::size_t>((end - m_Done) * columns);
    std::visit(
        [&](auto* typed) {
          if constexpr (std::is_same_v<decltype(typed), int32_t*>) {
            SwapInts(typed + first, count, m_WriterInt, CGIO::MissingInt());
          } else {
            SwapFloats(typed + first, count, m_WriterFloat, CGIO::MissingFloat());
          }
        },
        cells);
  }
  m_Done = end;
}

ErrorCode ReplaceStoredGrid(const std::string& path, CCellPtr cells, const CGridWindow& window,
                            CMissingSwap* swap, const CGridStamp& based_on) {
  CGridStream stream(path, cells, window, swap);
  stream.BasedOn(based_on);
  return stream.Finish();
}

bool WriteChangedCells(const std::string& path, CConstCellPtr cells, const CGridWindow& window,
                       const CChangedCells& changed, const CGridStamp& stamp, ErrorCode* code) {
  const int64_t first =
      std::max<int64_t>(changed.m_Row0, 0) * window.m_Cols + std::max<int64_t>(changed.m_Col0, 0);
  return WriteCellsInPlace(path, Advanced(cells, first), window.m_Cols, changed, stamp, code);
}

bool WriteCellsInPlace(const std::string& path, CConstCellPtr first, int64_t stride,
                       const CChangedCells& changed, const CGridStamp& stamp, ErrorCode* code,
                       bool own_cells) {
  if (stamp == CGridStamp{}) return false;
  const bool over_any_version = own_cells && stamp[0] == GRIDIO_STORE_DEVICE;
  if (!over_any_version && StampOf(path) != stamp) return false;
  *code = ErrNone;
  if (changed.Empty()) return true;
  int32_t stored_type = 0;
  double cell_size = 0;
  CLayerHandle handle(CGIO::CellLayerOpen(path, CGridAccess::kReadWrite, CLayerIo::kCells,
                                          &stored_type, &cell_size));
  if (handle.get() < 0) return false;
  if (CellTypeOf(stored_type) != TypeOf(first) || CGIO::CellLyrWindowIsGrid(handle.get()) != 1) {
    return false;
  }
  // The changed rectangle goes to the library in one call, straight from the caller's rows, so
  // the tiles it covers are stored without being read first and no copy of it is made here.
  if (CGIO::PutWindowRectangleStride(handle.get(), static_cast<int>(changed.m_Row0),
                                     static_cast<int>(changed.m_Col0),
                                     static_cast<int>(changed.m_Row1 - changed.m_Row0),
                                     static_cast<int>(changed.m_Col1 - changed.m_Col0),
                                     static_cast<int>(stride), first) < 0) {
    handle.Discard();  // none of the changed cells are stored
    *code = ErrGridCannotWrite;
    return true;
  }
  if (handle.Close() < 0) *code = ErrGridCannotWrite;
  return true;
}

}  // namespace vantrel
