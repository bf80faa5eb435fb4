#include "memgrid/grid_writer.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "storage/gio.h"

namespace vantrel {

CGridStamp StampOf(const std::string& path) {
  CGridStamp stamp{};
  if (CGIO::GridStamp(path, stamp.data()) < 0) stamp = CGridStamp{};
  return stamp;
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

ErrorCode ReplaceStoredGrid(const std::string& path, int32_t cell_type, const void* cells,
                            const CGridWindow& window) {
  try {
    CLayerHandle handle(
        CGIO::CellLayerReplace(path, 2, 1, cell_type, window.m_CellSize, window.m_Box));
    if (handle.get() < 0) return ErrGridCannotCreate;
    const auto row_bytes = static_cast<std::size_t>(window.m_Cols) * 4;  // int32 and float alike
    const auto* bytes = static_cast<const unsigned char*>(cells);
    for (int row = 0; row < window.m_Rows; ++row) {
      if (CGIO::PutWindowRow(handle.get(), row, bytes + static_cast<std::size_t>(row) * row_bytes) <
          0) {
        handle.Discard();  // the new grid goes, the old one stays
        return ErrGridCannotWrite;
      }
    }
    // The new grid takes the old one's place as its handle closes; a failure there leaves the
    // old grid.
    return handle.Close() < 0 ? ErrGridCannotWrite : ErrNone;
  } catch (const std::exception&) {
    return ErrGridIOException;
  }
}

bool WriteChangedCells(const std::string& path, int32_t cell_type, const void* cells,
                       const CGridWindow& window, const CChangedCells& changed,
                       const CGridStamp& stamp, ErrorCode* code) {
  if (stamp == CGridStamp{} || StampOf(path) != stamp) return false;
  *code = ErrNone;
  if (changed.Empty()) return true;
  int32_t stored_type = 0;
  double cell_size = 0;
  CLayerHandle handle(CGIO::CellLayerOpen(path, 2, 1, &stored_type, &cell_size));
  if (handle.get() < 0) return false;
  if (stored_type != cell_type || CGIO::CellLyrWindowIsGrid(handle.get()) != 1) return false;
  // The changed rectangle goes to the library in one call, so the tiles it covers are stored
  // without being read first.
  const auto row_bytes = static_cast<std::size_t>(window.m_Cols) * 4;
  const auto* bytes = static_cast<const unsigned char*>(cells);
  const int col = static_cast<int>(changed.m_Col0);
  const int count = static_cast<int>(changed.m_Col1 - changed.m_Col0);
  const int rows = static_cast<int>(changed.m_Row1 - changed.m_Row0);
  const auto width = static_cast<std::size_t>(count) * 4;
  std::vector<unsigned char> rect;
  try {
    rect.resize(width * static_cast<std::size_t>(rows));
  } catch (const std::bad_alloc&) {
    *code = ErrGridMemAlloc;
    return true;
  }
  for (int i = 0; i < rows; ++i) {
    std::memcpy(rect.data() + i * width,
                bytes + static_cast<std::size_t>(changed.m_Row0 + i) * row_bytes +
                    static_cast<std::size_t>(col) * 4,
                width);
  }
  if (CGIO::PutWindowRectangle(handle.get(), static_cast<int>(changed.m_Row0), col, rows, count,
                               rect.data()) < 0) {
    handle.Discard();  // none of the changed cells are stored
    *code = ErrGridCannotWrite;
    return true;
  }
  if (handle.Close() < 0) *code = ErrGridCannotWrite;
  return true;
}

}  // namespace vantrel
