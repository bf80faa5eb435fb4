#include "memgrid/mem_grid_hollow.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "memgrid/block_rows.h"
#include "memgrid/file_band_fill.h"
#include "memgrid/lent_block.h"
#include "protocol/packets.h"
#include "shell/trace.h"
#include "storage/gio.h"

namespace vantrel {
namespace {

// One window row of the layer's type, filled with the facade's missing value before the first
// read. It is never shorter than the current window's row, whatever the layer last saw.
class CRowBuffer {
 public:
  CRowBuffer(int32_t cell_type, int32_t layer_cols)
      : m_IsInt(CellTypeOf(cell_type) == CellType::kInt) {
    const auto cols = static_cast<std::size_t>(
        std::max<int32_t>({layer_cols, CGIO::AccessWindow().m_Cols, 0}));
    if (m_IsInt) {
      m_Int.resize(cols, CGIO::MissingInt());
    } else {
      m_Float.resize(cols, CGIO::MissingFloat());
    }
  }
  void* data() {
    return m_IsInt ? static_cast<void*>(m_Int.data()) : static_cast<void*>(m_Float.data());
  }
  // Reads window row `row` through `handle`; the library's result.
  int Read(int handle, int64_t row) {
    const int r = static_cast<int>(row);
    return m_IsInt ? CGIO::GetWindowRowInt(handle, r, m_Int.data())
                   : CGIO::GetWindowRowFloat(handle, r, m_Float.data());
  }

 private:
  bool m_IsInt;
  vantrel::IntCells m_Int;
  vantrel::FloatCells m_Float;
};

// Cells read for one band of a block's shared rows: at most this many at once, but always at
// least one whole shared row, so that a large block needs no second copy of itself.
constexpr int64_t kBandCells = int64_t{1} << 20;

// Rows of the shared part of a block, read as rectangles of only the shared columns in the
// layer's own type (a band of rows per library call), each band copied into the packet.
class CBandReader {
 public:
  // `packet_type` is the type the block is answered in; the band buffer is only needed when
  // the rows cannot be read straight into the packet.
  CBandReader(int32_t cell_type, int32_t packet_type, const CBlockSpan& span)
      : m_IsInt(CellTypeOf(cell_type) == CellType::kInt),
        m_Cols(span.m_ColEnd - span.m_ColBegin),
        m_BandRows(m_Cols > 0 ? std::max<int64_t>(1, kBandCells / m_Cols) : 0) {
    m_Direct = span.AllColumnsShared() && (CellTypeOf(packet_type) == CellType::kInt) == m_IsInt;
    const auto cells = m_Direct ? std::size_t{0} : static_cast<std::size_t>(
        std::min(m_BandRows, span.m_RowEnd - span.m_RowBegin) * m_Cols);
    if (m_IsInt) {
      m_Int.resize(cells);
    } else {
      m_Float.resize(cells);
    }
  }
  // True when the packet has the layer's type and the layer shares all the block's columns:
  // then the rows go straight into the packet's array, their missing cells given the packet's
  // missing value as they are read.
  bool Direct() const { return m_Direct; }
  // Reads every shared row of `span` through `handle` into `packet`; the library's first
  // negative result, else 1.
  int ReadInto(int handle, const CBlockSpan& span, int32_t cell_type, CVtrPk_BlockOp* packet) {
    if (m_Cols <= 0) return 1;
    for (int64_t first = span.m_RowBegin; first < span.m_RowEnd; first += m_BandRows) {
      const int64_t rows = std::min(m_BandRows, span.m_RowEnd - first);
      const int r = static_cast<int>(first), c = static_cast<int>(span.m_ColBegin);
      const int n = static_cast<int>(rows), m = static_cast<int>(m_Cols);
      if (m_Direct) {
        const auto at = static_cast<std::size_t>(span.Index(first, span.m_FirstCol));
        int32_t* ints = packet->m_BlkDataINT.data() + (m_IsInt ? at : 0);
        float* floats = packet->m_BlkDataFLT.data() + (m_IsInt ? 0 : at);
        const int result =
            m_IsInt ? CGIO::GetWindowRectangleIntAs(handle, r, c, n, m, packet->m_MissingINT, ints)
                    : CGIO::GetWindowRectangleFloatAs(handle, r, c, n, m, packet->m_MissingFLT,
                                                      floats);
        if (result < 0) return result;
        continue;
      }
      const int result =
          m_IsInt ? CGIO::GetWindowRectangleInt(handle, r, c, n, m, m_Int.data())
                  : CGIO::GetWindowRectangleFloat(handle, r, c, n, m, m_Float.data());
      if (result < 0) return result;
      const CConstCellPtr band =
          AsConst(CellsOfType(CellTypeOf(cell_type), m_Int.data(), m_Float.data()));
      for (int64_t i = 0; i < rows; ++i) {
        CopySharedToBlock(Advanced(band, i * m_Cols), span, first + i, packet);
      }
    }
    return 1;
  }

 private:
  bool m_IsInt;
  bool m_Direct = false;  // rows are read straight into the packet's array
  int64_t m_Cols;
  int64_t m_BandRows;
  vantrel::IntCells m_Int;
  vantrel::FloatCells m_Float;
};

}  // namespace

ErrorCode CVtrMemGrid_Hollow::OpenForReading(const std::string& path, int* handle) {
  double grid_cell_size = 0;
  const int result = CGIO::OpenExistingGrid(path, CGridAccess::kRead, CLayerIo::kCells,
                                            &m_GrdCellType, &grid_cell_size);
  if (result == kNoGridThere) return ErrGridCannotFind;
  if (result < 0) return ErrGridCannotOpen;
  *handle = result;
  return ErrNone;
}

CVtrMemGrid_Hollow::CVtrMemGrid_Hollow(std::string path, IVtrLog* log)
    : CVtrMemGrid(std::move(path), log) {
  DebugTrace("Constructing CVtrMemGrid_Hollow");
}

CVtrMemGrid_Hollow::~CVtrMemGrid_Hollow() { DebugTrace("Destructing CVtrMemGrid_Hollow"); }

void CVtrMemGrid_Hollow::Reset() {
  CVtrMemGrid::Reset();
  vantrel::IntCells().swap(m_GrdDataINT);
  vantrel::FloatCells().swap(m_GrdDataFLT);
}

ErrorCode CVtrMemGrid_Hollow::Open(std::string path) {
  const CGridWindow& window = CGIO::AccessWindow();
  if (!window.IsSet()) return ErrGridNoAccessWindow;
  if (path.empty()) path = m_Path;
  m_Path = path;
  try {
    int opened_handle = -1;
    const ErrorCode opened = OpenForReading(path, &opened_handle);
    if (opened != ErrNone) return SetStatus(opened);
    const CLayerHandle handle(opened_handle);
    // Cells go through the window: the layer has its geometry, cell size included.
    m_CellSize = window.m_CellSize;
    m_GrdCountY = window.m_Rows;
    m_GrdCountX = window.m_Cols;
    m_CoordXLL = window.m_Box[0];
    m_CoordYLL = window.m_Box[1];
    CRowBuffer row(m_GrdCellType, m_GrdCountX);
    const int64_t last = static_cast<int64_t>(m_GrdCountY) - 1;
    for (const int64_t r : {int64_t{0}, last, last / 2}) {
      if (row.Read(handle.get(), r) < 0) return SetStatus(ErrGridCannotRead);
    }
    return ErrNone;
  } catch (const std::exception&) {
    return SetStatus(ErrGridIOException);
  }
}

ErrorCode CVtrMemGrid_Hollow::Load(std::string) { return ErrGridTooBig; }

ErrorCode CVtrMemGrid_Hollow::PutGrid(CVtrPk_GridOp*) { return ErrGridTooBig; }

ErrorCode CVtrMemGrid_Hollow::Save(std::string) { return ErrGridTooBig; }

ErrorCode CVtrMemGrid_Hollow::LendBlock(CVtrPk_BlockOp* packet) { return ReadBlock(packet, true); }

ErrorCode CVtrMemGrid_Hollow::GetBlock(CVtrPk_BlockOp* packet) { return ReadBlock(packet, false); }

ErrorCode CVtrMemGrid_Hollow::ReadBlock(CVtrPk_BlockOp* packet, bool lend) {
  if (!CGIO::AccessWindow().IsSet()) return ErrGridNoAccessWindow;
  const CBlockSpan span = BlockSpan(*packet, m_GrdCountY, m_GrdCountX);
  // Cells outside the layer keep the missing value of the resize, or what the request carried;
  // a block the layer shares whole is written over entirely, so it is not filled first.
  const int32_t asked_type = packet->m_GrdCellType;
  const int32_t sized_type = m_GrdCellType;
  ErrorCode sized = SizeBlockArrays(packet, m_GrdCellType, span, !span.AllShared());
  if (sized != ErrNone) return sized;
  try {
    int opened_handle = -1;
    const ErrorCode opened = OpenForReading(m_Path, &opened_handle);
    if (opened != ErrNone) return SetStatus(opened);
    if (m_GrdCellType != sized_type) {
      // Another process replaced the grid with one of the other cell type since the layer last
      // opened it: the block is answered in the type stored now.
      packet->m_GrdCellType = asked_type;
      sized = SizeBlockArrays(packet, m_GrdCellType, span, !span.AllShared());
      if (sized != ErrNone) {
        CGIO::CellLyrClose(opened_handle);
        return sized;
      }
    }
    CBandReader reader(m_GrdCellType, packet->m_GrdCellType, span);
    // A large block read straight into the answer goes out band by band as it is read, each
    // band still in the cache when the socket copies it; the answer takes the layer handle.
    const int64_t shared_bytes = (span.m_RowEnd - span.m_RowBegin) * span.m_Cols * 4;
    if (lend && reader.Direct() && shared_bytes > 2 * kFileBandBytes) {
      if (!LendFileBands(opened_handle, m_GrdCellType, span, packet)) {
        return SetStatus(ErrGridCannotRead);
      }
      return ErrNone;
    }
    const CLayerHandle handle(opened_handle);
    if (reader.ReadInto(handle.get(), span, m_GrdCellType, packet) < 0) {
      return SetStatus(ErrGridCannotRead);
    }
    return ErrNone;
  } catch (const std::exception&) {
    return SetStatus(ErrGridIOException);
  }
}

ErrorCode CVtrMemGrid_Hollow::PutBlock(CVtrPk_BlockOp* packet) {
  if (!CGIO::AccessWindow().IsSet()) return ErrGridNoAccessWindow;
  const CBlockSpan span = BlockSpan(*packet, m_GrdCountY, m_GrdCountX);
  // A block that cannot be read whole is refused before the stored grid is touched.
  const ErrorCode size_code = CheckBlockSize(span);
  if (size_code != ErrNone) return size_code;
  const ErrorCode array_code = CheckBlockArray(*packet, span);
  if (array_code != ErrNone) return array_code;
  try {
    double grid_cell_size = 0;
    // The path is confined once for the open and, only when it fails, the existence test.
    const int opened = CGIO::OpenExistingGrid(m_Path, CGridAccess::kReadWrite, CLayerIo::kCells,
                                              &m_GrdCellType, &grid_cell_size);
    if (opened == kNoGridThere) return SetStatus(ErrGridCannotFind);
    CLayerHandle handle(opened);
    if (handle.get() < 0) return SetStatus(ErrGridCannotOpen);
    const int64_t rows = span.m_RowEnd - span.m_RowBegin, cols = span.m_ColEnd - span.m_ColBegin;
    if (rows <= 0 || cols <= 0) return ErrNone;
    // Only the cells the block shares with the layer are read, merged and written back; the
    // library stores just the tiles they lie in, all of them or none (on close). They go band
    // by band of the grid's tile rows, so that the cells of a band are still in the processor's
    // cache when they are stored after being looked at.
    int tile_cols = 0, tile_rows = 0;
    if (CGIO::CellLyrBlockSize(handle.get(), &tile_cols, &tile_rows) < 0 || tile_rows <= 0) {
      tile_rows = static_cast<int>(rows);
    }
    vantrel::IntCells ints;
    vantrel::FloatCells floats;
    for (int64_t top = span.m_RowBegin; top < span.m_RowEnd;) {
      CBlockSpan part = span;
      part.m_RowBegin = top;
      part.m_RowEnd = std::min<int64_t>(span.m_RowEnd, (top / tile_rows + 1) * tile_rows);
      const ErrorCode code = PutBlockRows(handle.get(), *packet, part, &ints, &floats);
      if (code != ErrNone) {
        handle.Discard();
        return code == ErrGridMemAlloc ? code : SetStatus(code);
      }
      top = part.m_RowEnd;
    }
    // Closing stores the changed tiles; a failure there leaves the stored grid as it was.
    if (handle.Close() < 0) return SetStatus(ErrGridCannotWrite);
    return ErrNone;
  } catch (const std::exception&) {
    return SetStatus(ErrGridIOException);
  }
}

ErrorCode CVtrMemGrid_Hollow::PutBlockRows(int handle, const CVtrPk_BlockOp& packet,
                                           const CBlockSpan& part, vantrel::IntCells* ints,
                                           vantrel::FloatCells* floats) {
  const int64_t rows = part.m_RowEnd - part.m_RowBegin, cols = part.m_ColEnd - part.m_ColBegin;
  const int r = static_cast<int>(part.m_RowBegin), c = static_cast<int>(part.m_ColBegin);
  const int n = static_cast<int>(rows), m = static_cast<int>(cols);
  const CellType type = CellTypeOf(m_GrdCellType);
  const bool is_int = type == CellType::kInt;
  // The stored cells are read only when the merge keeps or adds to some of them.
  const bool unread =
      !MergeReadsLayerCells(packet, part, CGIO::MissingInt(), CGIO::MissingFloat(), type);
  if (unread && ReplaceKeepsBlockCells(packet, part, type)) {
    // The merge would give the block's own cells: they are stored from its array as they are.
    const CConstCellPtr block = Advanced(BlockCells(packet), part.Index(r, c));
    return CGIO::PutWindowRectangleStride(handle, r, c, n, m, static_cast<int>(part.m_Cols),
                                          block) < 0
               ? ErrGridCannotWrite
               : ErrNone;
  }
  const auto cells = static_cast<std::size_t>(rows * cols);
  try {
    if (is_int && ints->size() < cells) ints->resize(cells);
    if (!is_int && floats->size() < cells) floats->resize(cells);
  } catch (const std::bad_alloc&) {
    return ErrGridMemAlloc;
  }
  const CCellPtr base = CellsOfType(type, ints->data(), floats->data());
  if (!unread) {
    const int read = is_int ? CGIO::GetWindowRectangleInt(handle, r, c, n, m, ints->data())
                            : CGIO::GetWindowRectangleFloat(handle, r, c, n, m, floats->data());
    if (read < 0) return ErrGridCannotRead;
  }
  for (int64_t row = part.m_RowBegin; row < part.m_RowEnd; ++row) {
    // Cells of the other type are converted with the facade's missing values.
    MergeBlockIntoShared(packet, part, row, CGIO::MissingInt(), CGIO::MissingFloat(),
                         Advanced(base, (row - part.m_RowBegin) * cols), unread);
  }
  return CGIO::PutWindowRectangle(handle, r, c, n, m, AsConst(base)) < 0 ? ErrGridCannotWrite
                                                                         : ErrNone;
}

}  // namespace vantrel
