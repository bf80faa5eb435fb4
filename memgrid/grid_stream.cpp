#include "memgrid/grid_stream.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace vantrel {
namespace {

// Rows handed to the library at once: whole bands of its tiles, about this many bytes, so that
// a band just mapped is still in the cache as it is stored.
constexpr std::size_t kBandBytes = std::size_t{4} << 20;

}  // namespace

CGridStream::CGridStream(std::string path, CCellPtr cells, const CGridWindow& window,
                         CMissingSwap own_swap)
    : CGridStream(std::move(path), cells, window, own_swap, true) {}

CGridStream::CGridStream(std::string path, CCellPtr cells, const CGridWindow& window,
                         CMissingSwap* swap)
    : CGridStream(std::move(path), cells, window, CMissingSwap(), false) {
  m_Swap = swap;
}

CGridStream::CGridStream(std::string path, CCellPtr cells, const CGridWindow& window,
                         CMissingSwap own_swap, bool store_early)
    : m_Path(std::move(path)),
      m_Window(window),
      m_Cells(cells),
      m_RowBytes(static_cast<std::size_t>(window.m_Cols) * 4),
      m_OwnSwap(own_swap),
      m_Swap(&m_OwnSwap),
      m_StoreEarly(store_early) {}

CGridStream::~CGridStream() {
  if (!m_Handle) return;
  // Closing would put the unfinished grid in place: it is dropped instead.
  CGIOLock lock;
  m_Handle->Discard();
}

bool CGridStream::SameWindow(const CGridWindow& window) const {
  return window.m_Rows == m_Window.m_Rows && window.m_Cols == m_Window.m_Cols &&
         window.m_CellSize == m_Window.m_CellSize &&
         std::equal(window.m_Box, window.m_Box + 4, m_Window.m_Box);
}

bool CGridStream::Fits(const std::string& path, CConstCellPtr cells,
                       const CGridWindow& window) const {
  return !m_WindowChanged && path == m_Path && cells == AsConst(m_Cells) && SameWindow(window);
}

void CGridStream::Fail(ErrorCode code) {
  if (m_Handle) m_Handle->Discard();  // the new grid goes, the old one stays
  m_Handle.reset();
  if (m_Failed == ErrNone) m_Failed = code;
}

bool CGridStream::Open(bool unnamed) {
  const int handle =
      unnamed ? CGIO::CellLayerReplaceUnnamed(m_Path, CGridAccess::kReadWrite, CLayerIo::kCells,
                                              WireCellType(TypeOf(m_Cells)), m_Window.m_CellSize,
                                              m_Window.m_Box)
              : CGIO::CellLayerReplace(m_Path, CGridAccess::kReadWrite, CLayerIo::kCells,
                                       WireCellType(TypeOf(m_Cells)), m_Window.m_CellSize,
                                       m_Window.m_Box);
  if (handle < 0) return false;
  m_Handle.emplace(handle);
  int tile_rows = 0;
  if (CGIO::CellLyrBlockSize(handle, nullptr, &tile_rows) < 0 || tile_rows <= 0) tile_rows = 1;
  const std::size_t band_tiles = kBandBytes / std::max<std::size_t>(m_RowBytes * tile_rows, 1);
  m_BandRows = tile_rows * std::max<int>(1, static_cast<int>(band_tiles));
  return true;
}

bool CGridStream::StoreRows(int64_t end) {
  while (m_RowsStored < end) {
    const int row = static_cast<int>(m_RowsStored);
    const int rows = static_cast<int>(std::min<int64_t>(m_BandRows, end - m_RowsStored));
    m_Swap->MapRows(m_Cells, m_Window.m_Cols, row + rows);
    const CConstCellPtr band = AsConst(Advanced(m_Cells, int64_t{row} * m_Window.m_Cols));
    if (CGIO::PutWindowRectangle(m_Handle->get(), row, 0, rows, m_Window.m_Cols, band) < 0) {
      return false;
    }
    m_RowsStored += rows;
  }
  return true;
}

void CGridStream::Arrived(std::size_t bytes) {
  try {
    CGIOLock lock;
    if (!m_StoreEarly || m_Failed != ErrNone || m_WindowChanged) return;
    const int64_t rows = std::min<int64_t>(static_cast<int64_t>(bytes / m_RowBytes),
                                           m_Window.m_Rows);
    if (!SameWindow(CGIO::AccessWindow())) {
      // The bands would go through another window: the request replaces the grid as usual.
      m_WindowChanged = true;
      Fail(ErrNone);
      return;
    }
    if (!m_Handle && !Open(true)) {
      m_StoreEarly = false;  // no unnamed grid here: everything is stored at the end
      return;
    }
    // Only whole bands are stored here; Finish stores the rows left after the last of them.
    const int64_t whole_bands = rows / m_BandRows * m_BandRows;
    if (whole_bands > m_RowsStored && !StoreRows(whole_bands)) Fail(ErrGridCannotWrite);
  } catch (const std::exception&) {
    Fail(ErrGridIOException);
  }
}

ErrorCode CGridStream::Finish() {
  try {
    CGIOLock lock;
    if (m_Failed != ErrNone) return m_Failed;
    if (!m_Handle && !Open(false)) return ErrGridCannotCreate;
    if (m_BasedOn != CGridStamp{} && StampOf(m_Path) != m_BasedOn) {
      Fail(ErrGridCannotWrite);  // another writer's version came after the cells' own
      return m_Failed;
    }
    if (!StoreRows(m_Window.m_Rows)) {
      Fail(ErrGridCannotWrite);
      return m_Failed;
    }
    // The new grid takes the old one's place as its handle closes; a failure there leaves the
    // old grid.
    const int closed = m_Handle->Close();
    m_Handle.reset();
    return closed < 0 ? ErrGridCannotWrite : ErrNone;
  } catch (const std::exception&) {
    Fail(ErrGridIOException);
    return m_Failed;
  }
}

}  // namespace vantrel
