#include "memgrid/mem_grid_solid.h"

#include "objstore/object_store.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <utility>

#include "memgrid/block_rows.h"
#include "memgrid/grid_stream.h"
#include "memgrid/grid_writer.h"
#include "protocol/coding.h"
#include "protocol/packets.h"
#include "shell/multi_log.h"
#include "storage/gio.h"

namespace vantrel {
namespace {

// How many times a block write on an object store merges onto a version another server's
// commit made meanwhile before it gives up (as the raster library's block commit does).
constexpr int kStoreTries = 8;

// How far Load had got, as the status line logged when it fails unexpectedly numbers it
// (its "f_step" field).
enum LoadStep : int {
  kNotBegun = -1,
  kOpening = 1,         // the layer is being opened
  kOpened = 2,          // the open has returned
  kSizing = 3,          // the geometry is set; the cell buffer is being sized
  kReading = 4,         // the buffer is sized; the rows are read next
  kReadingIntRow = 5,   // an integer row is being read
  kIntRowFailed = 6,    // an integer row could not be read
  kIntRowRead = 7,      // an integer row was read
  kReadingFloatRow = 8, // a float row is being read
  kFloatRowFailed = 9,  // a float row could not be read
  kFloatRowRead = 10,   // a float row was read
};

// Where Load had got to, for the status line logged when it fails unexpectedly.
struct CLoadProgress {
  int step = kNotBegun;
  int64_t row = -1;
  int64_t first_row = -1;
  int64_t last_row = -1;
  int64_t cell_count = -1;
  int handle = -1;
};

void LogLine(IVtrLog* log, const std::string& text) {
  if (log != nullptr) log->Log(text, true, true);
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats twice: the first pass only measures, the second writes into a string of that length. The
// first pass uses up its va_list, so the second needs the copy. The size passed is one more than
// the text because vsnprintf also writes the terminating zero. A format error gives a negative
// length and so an empty string.
std::string Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

}  // namespace

CVtrMemGrid_Solid::CVtrMemGrid_Solid(std::string path, IVtrLog* log)
    : CVtrMemGrid(std::move(path), log) {}

CVtrMemGrid_Solid::CVtrMemGrid_Solid(std::string path, IVtrLog* log, std::size_t cell_count)
    : CVtrMemGrid(std::move(path), log) {
  m_Cells.Dropped().m_Int.resize(cell_count, 0);
}

// Responses still sending from the arrays outlive the layer: the buffers move to the lease those
// responses hold instead of being freed here.
CVtrMemGrid_Solid::~CVtrMemGrid_Solid() { TakeBackCells(false); }

CVtrMemGrid_Solid::CCells::CCells(CVtrMemGrid_Solid* owner) : m_Owner(owner) {}

CVtrMemGrid_Solid::CCells::~CCells() = default;

CVtrMemGrid_Solid::CArrays& CVtrMemGrid_Solid::CCells::Settled() {
  if (m_Pending) {
    // Taken first, so that the merge reaches the arrays through Settled() like everyone else.
    const std::unique_ptr<CVtrPk_BlockOp> block = std::move(m_Pending);
    const bool held = m_Owner->HoldsAllCells(m_Arrays);
    try {
      m_Owner->MergeIntoCells(*block, BlockSpan(*block, held ? m_Owner->m_GrdCountY : 0,
                                                held ? m_Owner->m_GrdCountX : 0));
    } catch (const std::exception&) {
      // Only a copy of lent arrays can fail, and no response holds them while a merge is
      // pending; should it fail all the same, the layer empties itself and leaves the cache
      // rather than go on with cells that are not the stored grid's.
      m_Owner->SetStatus(ErrGridMemAlloc);
    }
  }
  return m_Arrays;
}

CVtrMemGrid_Solid::CArrays& CVtrMemGrid_Solid::CCells::Dropped() {
  m_Pending.reset();
  return m_Arrays;
}

void CVtrMemGrid_Solid::CCells::Defer(std::unique_ptr<CVtrPk_BlockOp> block) {
  Settled();  // one pending block at a time, merged in the order they were stored
  m_Pending = std::move(block);
}

void CVtrMemGrid_Solid::TakeBackCells(bool keep) {
  if (!m_Lease) return;
  CArrays& cells = keep ? m_Cells.Settled() : m_Cells.Dropped();
  if (m_Lease.use_count() > 1) {
    vantrel::IntCells own_int;
    vantrel::FloatCells own_float;
    if (keep) {
      own_int = cells.m_Int;
      own_float = cells.m_Float;
    }
    // Swapping hands the buffers over as they are: the runs lent from them stay valid.
    m_Lease->m_Int.swap(cells.m_Int);
    m_Lease->m_Float.swap(cells.m_Float);
    cells.m_Int.swap(own_int);
    cells.m_Float.swap(own_float);
  }
  m_Lease.reset();
}

void CVtrMemGrid_Solid::ReplaceAllCells() {
  TakeBackCells(false);
  m_RowMissing.clear();
}

// With 100 known rows, [10, 20) sets ten entries back to kUnknown, while [0, 100) empties the
// vector and leaves PrepareLend to build it anew. When nothing is known yet the loop has no rows
// to visit. Rows outside the known range are ignored.
void CVtrMemGrid_Solid::ForgetRows(int64_t first, int64_t end) {
  const auto known = static_cast<int64_t>(m_RowMissing.size());
  if (first <= 0 && end >= known) {
    m_RowMissing.clear();
    return;
  }
  for (int64_t row = std::max<int64_t>(first, 0); row < std::min(end, known); ++row) {
    m_RowMissing[static_cast<std::size_t>(row)] = RowMissing::kUnknown;
  }
}

void CVtrMemGrid_Solid::Reset() {
  CVtrMemGrid::Reset();
  m_GridCellSize = 0;
  ReplaceAllCells();
  m_StoredStamp = CGridStamp{};
  m_Changed = CChangedCells{};
  CArrays& cells = m_Cells.Dropped();
  vantrel::IntCells().swap(cells.m_Int);
  vantrel::FloatCells().swap(cells.m_Float);
}

ErrorCode CVtrMemGrid_Solid::Open(std::string path) { return Load(std::move(path)); }

ErrorCode CVtrMemGrid_Solid::Load(std::string path) {
  const CGridWindow& window = CGIO::AccessWindow();
  if (!window.IsSet()) return ErrGridNoAccessWindow;
  CLoadProgress progress;
  if (path.empty()) path = m_Path;
  m_Path = path;
  try {
    if (CGIO::GridExists(path) == 0) return SetStatus(ErrGridCannotFind);
    progress.step = kOpening;
    double grid_cell_size = 0;
    // A grid on an object store is not held by the open layer: its stamp from before the open
    // tells, below, whether the version read is the one stamped after.
    const CGridStamp before_open = StampOf(path);
    progress.handle = CGIO::CellLayerOpen(path, CGridAccess::kRead, CLayerIo::kCells,
                                          &m_GrdCellType, &grid_cell_size);
    progress.step = kOpened;
    if (progress.handle < 0) return SetStatus(ErrGridCannotOpen);
    const CLayerHandle handle(progress.handle);
    if (m_Log != nullptr) {
      LogLine(m_Log, Printf("Successfully opened layer: %s with handle %d", path.c_str(),
                            progress.handle));
      m_Log->Flush();
    }
    // The cells are read through the window: the layer has the window's geometry throughout,
    // cell size included, whatever the stored grid's own.
    m_GridCellSize = grid_cell_size;
    m_CellSize = window.m_CellSize;
    m_GrdCountY = window.m_Rows;
    m_GrdCountX = window.m_Cols;
    m_CoordXLL = window.m_Box[0];
    m_CoordYLL = window.m_Box[1];
    progress.first_row = 0;
    progress.last_row = static_cast<int64_t>(m_GrdCountY) - 1;
    progress.cell_count = static_cast<int64_t>(m_GrdCountY) * m_GrdCountX;
    progress.step = kSizing;
    const bool is_int = CellTypeOf(m_GrdCellType) == CellType::kInt;
    try {
      // Every cell is read below, so the buffer is sized without filling it first.
      ReplaceAllCells();
      CArrays& cells = m_Cells.Dropped();
      const auto count = static_cast<std::size_t>(progress.cell_count);
      if (is_int) {
        vantrel::FloatCells().swap(cells.m_Float);
        cells.m_Int.resize(count);
        coding::AdviseHugePages(cells.m_Int.data(), count * sizeof(int32_t));
      } else {
        vantrel::IntCells().swap(cells.m_Int);
        cells.m_Float.resize(count);
        coding::AdviseHugePages(cells.m_Float.data(), count * sizeof(float));
      }
    } catch (const std::exception& e) {
      if (m_Log != nullptr) {
        LogLine(m_Log, Printf("Exception thrown while allocating memory for layer: %s [%s]",
                              path.c_str(), e.what()));
        m_Log->Flush();
      }
      return SetStatus(ErrGridMemAlloc);
    }
    progress.step = kReading;
    const auto columns = static_cast<std::size_t>(m_GrdCountX);
    CArrays& cells = m_Cells.Settled();
    for (progress.row = progress.first_row; progress.row <= progress.last_row; ++progress.row) {
      const std::size_t offset = static_cast<std::size_t>(progress.row - progress.first_row) * columns;
      const int row = static_cast<int>(progress.row);
      int result;
      if (is_int) {
        progress.step = kReadingIntRow;
        result = CGIO::GetWindowRowInt(progress.handle, row, cells.m_Int.data() + offset);
      } else {
        progress.step = kReadingFloatRow;
        result = CGIO::GetWindowRowFloat(progress.handle, row, cells.m_Float.data() + offset);
      }
      if (result < 0) {
        progress.step = is_int ? kIntRowFailed : kFloatRowFailed;
        return SetStatus(ErrGridCannotRead);
      }
      progress.step = is_int ? kIntRowRead : kFloatRowRead;
    }
    // The stored grid holds exactly these cells: later requests compare its stamp, and when
    // the window is the grid, later saves write only what changes (the library tells). The
    // open layer keeps writers out meanwhile (on a store: see StampAfterRead).
    m_StoredStamp = StampAfterRead(before_open, SettledStampOf(path));
    m_Changed = CChangedCells{};
    return ErrNone;
  } catch (const std::exception&) {
    if (m_Log != nullptr) {
      LogLine(m_Log, Printf("Exception thrown while opening layer: %s with handle %d",
                            path.c_str(), progress.handle));
      // The line keeps the field names of the log's format: m_GrdDataINT and m_GrdDataFLT
      // stand for the layer's two cell arrays.
      LogLine(m_Log,
              Printf("Status[f_step: %d, r: %" PRId64 ", row_min: %" PRId64 ", row_max: %" PRId64
                     ", cell_count: %" PRId64 ", m_GrdCountY: %d, m_GrdCountX: %d, "
                     "m_CoordXLL: %f, m_CoordYLL: %f, m_GrdCellType: %d, "
                     "m_GrdDataINT.size(): %zu, m_GrdDataFLT.size(): %zu]",
                     progress.step, progress.row, progress.first_row, progress.last_row,
                     progress.cell_count, m_GrdCountY, m_GrdCountX, m_CoordXLL, m_CoordYLL,
                     m_GrdCellType, m_Cells.Dropped().m_Int.size(),
                     m_Cells.Dropped().m_Float.size()));
      m_Log->Flush();
    }
    return SetStatus(ErrGridIOException);
  }
}

ErrorCode CVtrMemGrid_Solid::PutGrid(CVtrPk_GridOp* packet) {
  // The array is checked against the geometry it will be saved with before anything changes,
  // so that a short or long array leaves the layer and the stored grid as they were.
  const CGridWindow& window = CGIO::AccessWindow();
  if (!window.IsSet()) return ErrGridNoAccessWindow;
  const int64_t rows = packet->m_GrdCountY == -1 ? window.m_Rows : packet->m_GrdCountY;
  const int64_t columns = packet->m_GrdCountX == -1 ? window.m_Cols : packet->m_GrdCountX;
  const bool is_int = CellTypeOf(packet->m_GrdCellType) == CellType::kInt;
  const std::size_t held = is_int ? packet->m_GrdDataINT.size() : packet->m_GrdDataFLT.size();
  if (rows < 0 || columns < 0 || static_cast<int64_t>(held) != rows * columns) {
    return ErrGridBadDimensions;
  }

  m_GrdCellType = packet->m_GrdCellType;
  m_CellSize = packet->m_CellSize;
  m_GridCellSize = 0;  // the cells are the packet's now, not read from the stored grid
  m_GrdCountY = packet->m_GrdCountY;
  m_GrdCountX = packet->m_GrdCountX;
  m_CoordXLL = packet->m_CoordXLL;
  m_CoordYLL = packet->m_CoordYLL;
  ReplaceAllCells();
  m_StoredStamp = CGridStamp{};  // every cell is new: the save replaces the stored grid
  // A merge still pending is dropped with the cells it would have changed.
  CArrays& arrays = m_Cells.Dropped();
  vantrel::IntCells().swap(arrays.m_Int);
  vantrel::FloatCells().swap(arrays.m_Float);
  if (is_int) {
    arrays.m_Int.swap(packet->m_GrdDataINT);
  } else {
    arrays.m_Float.swap(packet->m_GrdDataFLT);
  }
  // The client's missing cells become the library's while the save stores them (or, for
  // cells that arrived into a replacement begun early, as they arrived); whatever it did not
  // reach is mapped after it, so the layer holds the same cells either way.
  auto* stream = dynamic_cast<CGridStream*>(packet->m_Arrival.get());
  CMissingSwap own(CellTypeOf(m_GrdCellType), packet->m_MissingINT, packet->m_MissingFLT);
  CMissingSwap* swap = stream != nullptr ? stream->Swap() : &own;
  const ErrorCode code = SaveLayer(std::string(), swap, stream);
  swap->MapRows(CellsIn(arrays), columns, rows);
  return code;
}

ErrorCode CVtrMemGrid_Solid::Save(std::string path) {
  CMissingSwap none;
  return SaveLayer(std::move(path), &none);
}

ErrorCode CVtrMemGrid_Solid::SaveLayer(std::string path, CMissingSwap* swap,
                                       CGridStream* stream) {
  const CGridWindow& window = CGIO::AccessWindow();
  if (!window.IsSet()) return ErrGridNoAccessWindow;
  if (m_CellSize == -1.0) m_CellSize = window.m_CellSize;
  if (m_CoordXLL == -1.0) m_CoordXLL = window.m_Box[0];
  if (m_CoordYLL == -1.0) m_CoordYLL = window.m_Box[1];
  if (m_GrdCountY == -1) m_GrdCountY = window.m_Rows;
  if (m_GrdCountX == -1) m_GrdCountX = window.m_Cols;
  if (!StoredInWindowCellSize(window) || !HasWindowGeometry(window)) {
    return ErrGridBadDimensions;
  }
  CArrays& arrays = m_Cells.Settled();
  const std::size_t held =
      CellTypeOf(m_GrdCellType) == CellType::kInt ? arrays.m_Int.size() : arrays.m_Float.size();
  if (static_cast<int64_t>(held) < static_cast<int64_t>(m_GrdCountY) * m_GrdCountX) {
    return ErrGridBadDimensions;
  }
  if (path.empty()) path = m_Path;
  // Another path gets the whole layer.
  if (path != m_Path) m_StoredStamp = CGridStamp{};
  m_Path = path;
  // No other process writes the grid from here to the stamp the save leaves. A grid not there
  // yet cannot be held: its stamp stays unknown, and the next request reads it again.
  const CGridHold hold(path);
  const CCellPtr cells = CellsIn(arrays);
  ErrorCode code = ErrNone;
  // On an object store a write in place that loses its commit lays its rectangle over the
  // winner's version, so cells merged from the layer's older ones would overwrite that server's
  // cells there: they are stored by a replacement of the version they came from instead.
  const bool store = objstore::IsStoreRoot(path);
  if (hold.held() && (!store || m_Changed.Empty()) && SaveChanged(AsConst(cells), window, &code)) {
    return code;
  }
  const CGridStamp based_on = store ? m_StoredStamp : CGridStamp{};
  // A replacement begun as the cells arrived is finished when it still fits; one that cannot
  // take the grid's place (its folder went meanwhile, say) gives way to the usual one, which
  // makes the grid as a write after that change would.
  code = ErrGridCannotWrite;
  // On an object store the hold keeps no other server out: the version found after the
  // replacement is this one's only when it was made from the version there just before it
  // (see StampAfterOwnWrite); a local grid's hold makes it this one's in any case.
  const CGridStamp before = hold.held() && store ? StampOf(path) : CGridStamp{};
  if (stream != nullptr && stream->Fits(path, AsConst(cells), window)) {
    stream->BasedOn(based_on);
    code = stream->Finish();
  }
  if (code != ErrNone) code = ReplaceStoredGrid(path, cells, window, swap, based_on);
  m_StoredStamp = code == ErrNone && hold.held() ? StampAfterOwnWrite(before, SettledStampOf(path))
                                                 : CGridStamp{};
  m_Changed = CChangedCells{};
  return code;
}

bool CVtrMemGrid_Solid::SaveChanged(CConstCellPtr cells, const CGridWindow& window,
                                    ErrorCode* code) {
  if (m_StoredStamp == CGridStamp{}) return false;
  if (!WriteChangedCells(m_Path, cells, window, m_Changed, m_StoredStamp, code)) {
    return false;
  }
  // After a failure the stored grid no longer matches the layer's cells.
  m_StoredStamp =
      *code == ErrNone ? StampAfterOwnWrite(m_StoredStamp, SettledStampOf(m_Path)) : CGridStamp{};
  m_Changed = CChangedCells{};
  return true;
}

ErrorCode CVtrMemGrid_Solid::GetBlock(CVtrPk_BlockOp* packet) {
  try {
    const bool held = HoldsAllCells(m_Cells.Settled());
    const CBlockSpan span =
        BlockSpan(*packet, held ? m_GrdCountY : 0, held ? m_GrdCountX : 0);
    // Every block cell is written below, so the array is sized without filling it first.
    const ErrorCode sized = SizeBlockArrays(packet, m_GrdCellType, span, false);
    if (sized != ErrNone) return sized;
    CopyLayerToBlock(HeldCells(), m_GrdCountX, span, packet);
    return ErrNone;
  } catch (const std::exception&) {
    return ErrGridMemAlloc;
  }
}

ErrorCode CVtrMemGrid_Solid::LendBlock(CVtrPk_BlockOp* packet) {
  if (!HoldsAllCells(m_Cells.Settled())) return GetBlock(packet);
  const CBlockSpan span = BlockSpan(*packet, m_GrdCountY, m_GrdCountX);
  if (!CanLendBlock(*packet, span, m_GrdCellType, m_GrdCountX)) return GetBlock(packet);
  try {
    PrepareLend();
    LendBlockRows(HeldCells(), m_GrdCountX, span, m_Lease, m_RowMissing.data(), packet);
    return ErrNone;
  } catch (const std::exception&) {
    return ErrGridMemAlloc;
  }
}

bool CVtrMemGrid_Solid::LendCells(int32_t missing_int, float missing_float, CLentCells* lent) {
  if (!HoldsAllCells(m_Cells.Settled())) return false;
  try {
    PrepareLend();
    *lent = LendRows(HeldCells(), m_GrdCountX, WholeLayerSpan(m_GrdCountY, m_GrdCountX), m_Lease,
                     m_RowMissing.data(), missing_int, missing_float);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Lends share one lease and one set of row findings for as long as the arrays stay the same. A
// vector whose size differs from the row count, such as the empty one left by ReplaceAllCells,
// starts over with every row unknown.
void CVtrMemGrid_Solid::PrepareLend() {
  if (!m_Lease) m_Lease = std::make_shared<CCellLease>();
  if (m_RowMissing.size() != static_cast<std::size_t>(m_GrdCountY)) {
    m_RowMissing.assign(static_cast<std::size_t>(m_GrdCountY), RowMissing::kUnknown);
  }
}

CCellPtr CVtrMemGrid_Solid::CellsIn(CArrays& arrays) const {
  return CellsOfType(CellTypeOf(m_GrdCellType), arrays.m_Int.data(), arrays.m_Float.data());
}

CConstCellPtr CVtrMemGrid_Solid::HeldCells() { return AsConst(CellsIn(m_Cells.Settled())); }

ErrorCode CVtrMemGrid_Solid::MergeBlock(CVtrPk_BlockOp* packet) {
  try {
    const bool held = HoldsAllCells(m_Cells.Settled());
    const CBlockSpan span =
        BlockSpan(*packet, held ? m_GrdCountY : 0, held ? m_GrdCountX : 0);
    const ErrorCode size_code = CheckBlockSize(span);
    if (size_code != ErrNone) return size_code;
    const ErrorCode array_code = CheckBlockArray(*packet, span);
    if (array_code != ErrNone) return array_code;
    MergeIntoCells(*packet, span);
    m_Changed.Add(span.m_RowBegin, span.m_RowEnd, span.m_ColBegin, span.m_ColEnd);
    return ErrNone;
  } catch (const std::exception&) {
    return ErrGridMemAlloc;
  }
}

void CVtrMemGrid_Solid::MergeIntoCells(const CVtrPk_BlockOp& block, const CBlockSpan& span) {
  if (span.m_RowBegin >= span.m_RowEnd || span.m_ColBegin >= span.m_ColEnd) return;
  TakeBackCells(true);
  ForgetRows(span.m_RowBegin, span.m_RowEnd);
  MergeBlockIntoLayer(block, span, block.m_MissingINT, block.m_MissingFLT,
                      CellsIn(m_Cells.Settled()), m_GrdCountX);
}

bool CVtrMemGrid_Solid::StoredInWindowCellSize(const CGridWindow& window) const {
  // Zero means the cells did not come from a stored grid, so there is no cell size to clash with.
  // Cells read from a grid of cell size 30 through a window of 90 are refused.
  return m_GridCellSize == 0 || m_GridCellSize == window.m_CellSize;
}

bool CVtrMemGrid_Solid::MatchesStoredGrid() const {
  return m_StoredStamp != CGridStamp{} && StampOf(m_Path) == m_StoredStamp;
}

ErrorCode CVtrMemGrid_Solid::Refresh() {
  if (MatchesStoredGrid()) return ErrNone;
  return Load(std::string());
}

ErrorCode CVtrMemGrid_Solid::PutBlock(CVtrPk_BlockOp* packet) {
  // Saving would rewrite a grid of another cell size in the window's: refused before the cells
  // in memory change.
  if (!StoredInWindowCellSize(CGIO::AccessWindow())) return ErrGridBadDimensions;
  // From the look at the stored grid until the stamp the store leaves, no other process
  // changes the grid: the block merges into the cells stored now, never into a stale copy.
  const CGridHold hold(m_Path);
  if (!hold.held()) {
    return CGIO::GridExists(m_Path) == 0 ? SetStatus(ErrGridCannotFind) : ErrGridCannotWrite;
  }
  // On an object store the hold keeps no other server out: a store that finds another
  // server's version there after the refresh (the replacement, conditional on the version the
  // merge read, fails) loads the grid again and merges the block onto it, a few times at most;
  // it never stores cells merged from a version older than the one it replaces.
  const bool store = objstore::IsStoreRoot(m_Path);
  for (int attempt = 1;; ++attempt) {
    const ErrorCode current = Refresh();
    if (current != ErrNone) return current;
    if (!StoredInWindowCellSize(CGIO::AccessWindow())) return ErrGridBadDimensions;
    const bool last = !store || attempt >= kStoreTries;
    // A store grid whose head moved while it was read has no version the merge could be
    // conditional on: it is read again.
    if (store && m_StoredStamp == CGridStamp{}) {
      if (last) return ErrGridCannotWrite;
      continue;
    }
    ErrorCode code = ErrNone;
    if (StoreBlockFirst(packet, &code)) return code;
    const CGridStamp merged_onto = m_StoredStamp;
    const ErrorCode merged = MergeBlock(packet);
    if (merged != ErrNone) return merged;
    code = Save(std::string());
    // The layer's cells are the stored grid's again only once it is loaded again (the failed
    // save left its stamp unknown).
    if (code == ErrNone || last || StampOf(m_Path) == merged_onto) return code;
  }
}

bool CVtrMemGrid_Solid::HasWindowGeometry(const CGridWindow& window) const {
  return m_CellSize == window.m_CellSize && m_GrdCountY == window.m_Rows &&
         m_GrdCountX == window.m_Cols && m_CoordXLL == window.m_Box[0] &&
         m_CoordYLL == window.m_Box[1];
}

bool CVtrMemGrid_Solid::StoreBlockFirst(CVtrPk_BlockOp* packet, ErrorCode* code) {
  // Only a save that would store just this block's rectangle in place qualifies: the stored
  // grid matched the layer after its last save, nothing else waits to be stored, the layer has
  // the window's geometry, and no response is sending from the arrays (so the later merge
  // needs no copy of them and cannot fail).
  const CGridWindow& window = CGIO::AccessWindow();
  if (m_StoredStamp == CGridStamp{} || !m_Changed.Empty() || !window.IsSet()) return false;
  if (m_Lease && m_Lease.use_count() > 1) return false;
  if (!HasWindowGeometry(window) || !HoldsAllCells(m_Cells.Settled())) return false;
  const CBlockSpan span = BlockSpan(*packet, m_GrdCountY, m_GrdCountX);
  if (CheckBlockSize(span) != ErrNone || CheckBlockArray(*packet, span) != ErrNone) return false;
  if (span.m_RowBegin >= span.m_RowEnd || span.m_ColBegin >= span.m_ColEnd) return false;
  // The block's merge must give its own cells whatever the layer holds, as the hollow layer
  // decides before it stores a block straight from its array.
  const CellType type = CellTypeOf(m_GrdCellType);
  if (MergeReadsLayerCells(*packet, span, packet->m_MissingINT, packet->m_MissingFLT, type) ||
      !ReplaceKeepsBlockCells(*packet, span, type)) {
    return false;
  }
  const CConstCellPtr block =
      Advanced(BlockCells(std::as_const(*packet)), span.Index(span.m_RowBegin, span.m_ColBegin));
  CChangedCells rectangle;
  rectangle.Add(span.m_RowBegin, span.m_RowEnd, span.m_ColBegin, span.m_ColEnd);
  // The rectangle is the block's own cells: on a store it lands over another server's commit
  // that came after the refresh too, rather than the layer's older cells replacing the grid.
  if (!WriteCellsInPlace(m_Path, block, span.m_Cols, rectangle, m_StoredStamp, code,
                         /*own_cells=*/true)) {
    return false;
  }
  // A failed store changed neither the stored grid nor the layer; the caller drops the layer.
  if (*code != ErrNone) return true;
  m_StoredStamp = StampAfterOwnWrite(m_StoredStamp, SettledStampOf(m_Path));
  // The request's arrays move into the layer's pending block: no cell is copied.
  auto pending = std::make_unique<CVtrPk_BlockOp>();
  pending->m_GrdCellType = packet->m_GrdCellType;
  pending->m_GrdCountY = packet->m_GrdCountY;
  pending->m_GrdCountX = packet->m_GrdCountX;
  pending->m_BlkMinY = packet->m_BlkMinY;
  pending->m_BlkMaxX = packet->m_BlkMaxX;
  pending->m_MissingINT = packet->m_MissingINT;
  pending->m_MissingFLT = packet->m_MissingFLT;
  pending->m_Transparency = packet->m_Transparency;
  pending->m_BlkDataINT.swap(packet->m_BlkDataINT);
  pending->m_BlkDataFLT.swap(packet->m_BlkDataFLT);
  m_Cells.Defer(std::move(pending));
  return true;
}

bool CVtrMemGrid_Solid::HoldsAllCells(const CArrays& cells) const {
  if (m_GrdCountY <= 0 || m_GrdCountX <= 0) return false;
  const std::size_t held =
      CellTypeOf(m_GrdCellType) == CellType::kInt ? cells.m_Int.size() : cells.m_Float.size();
  return static_cast<int64_t>(held) >= static_cast<int64_t>(m_GrdCountY) * m_GrdCountX;
}

}  // namespace vantrel
