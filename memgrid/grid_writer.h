#pragma once
// Writing a solid layer back to its stored grid without ever losing the stored grid: either
// only the cells that changed, in place, or the whole layer as a new grid that replaces the
// old one in one step. The raster library makes either of them whole or nothing, also against
// a crash.

#include <array>
#include <cstdint>
#include <string>

#include "protocol/packet.h"
#include "protocol/typed_cells.h"

namespace vantrel {

struct CGridWindow;

// The identity of a stored grid's data file: device, inode, size, modification and change
// times, changed by every change of its cells (a write in place, a replacement, a removal), by
// this process or another; all zeros when unknown.
using CGridStamp = std::array<long long, 5>;
// The stamp of the grid at `path` now, or all zeros.
CGridStamp StampOf(const std::string& path);
// The stamp a layer may trust after its own write in place into the grid it had stamped
// `compared`, given the stamp `after` the grid has now. A local grid's writer holds the grid's
// lock from the comparison to `after`, so `after` stands for exactly the layer's cells. A grid on
// an object store has no such lock: a writer that lost a race to another server's commit merges
// its cells onto that newer version, which the layer's cells lack. There `after` is trusted only
// when the new version was made from the version compared (its parent is the one `compared`
// names); otherwise the stamp is unknown (all zeros) and the next request reads the grid again.
CGridStamp StampAfterOwnWrite(const CGridStamp& compared, const CGridStamp& after);
// The stamp a layer may trust for the cells it read from a layer it opened: `after`, taken once
// they are read. An open layer of a local grid keeps writers out; one of a grid on an object
// store reads the version it resolved at its open, which `after` names only when it equals
// `before`, taken before the open (else all zeros: the grid is read again next time).
CGridStamp StampAfterRead(const CGridStamp& before, const CGridStamp& after);
// The stamp of the grid at `path` once it is settled, that is once a later change is bound to
// show in it (the file clock moves in ticks of a few milliseconds): waits for at most a few
// ticks. All zeros when there is no grid or it does not settle in that time (a file system
// that keeps whole seconds). Called while no other process can change the grid: under a
// CGridHold, or with a layer of it open.
CGridStamp SettledStampOf(const std::string& path);

// Window rows [m_Row0, m_Row1) x columns [m_Col0, m_Col1) that changed since the last save.
struct CChangedCells {
  int64_t m_Row0 = 0, m_Row1 = 0, m_Col0 = 0, m_Col1 = 0;
  bool Empty() const { return m_Row1 <= m_Row0 || m_Col1 <= m_Col0; }
  // Widens the rectangle to hold rows [row0, row1) x columns [col0, col1) too.
  void Add(int64_t row0, int64_t row1, int64_t col0, int64_t col1);
};

// Gives the cells that a whole-grid write marks missing with the writer's own value, and every
// NaN float cell, the library's missing value. ReplaceStoredGrid applies it band by band just
// before each band is stored, so that the cells pass through memory once on their way to the
// file; rows it did not reach (a failed save) are mapped by a last MapRows.
class CMissingSwap {
 public:
  CMissingSwap() = default;  // maps nothing
  // Cells of `cell_type` equal to the writer's value of that type, and NaN float cells.
  CMissingSwap(CellType cell_type, int32_t writer_int, float writer_float);
  // Maps rows [rows done so far, `end`) of `cells` (of the type given above), rows of `columns`
  // cells.
  void MapRows(CCellPtr cells, int64_t columns, int64_t end);

 private:
  bool m_Active = false;  // false when nothing can change: integer cells under the library's value
  bool m_IsInt = false;
  int32_t m_WriterInt = 0;
  float m_WriterFloat = 0;
  int64_t m_Done = 0;  // rows mapped
};

// Writes `window.m_Rows` rows of `window.m_Cols` cells from `cells` as a new grid of their type
// that replaces whatever grid `path` holds when it is complete, in bands of the new grid's tile
// rows, each band mapped by `swap` first (in `cells`). ErrGridCannotCreate when the new grid cannot
// be made, ErrGridCannotWrite when a band or the final step fails, ErrGridIOException on an
// exception; on any failure the stored grid is as it was and nothing is left beside it.
// `based_on`, when given and not all zeros: the stamp of the version the cells came from. The
// replacement then takes the place of that version only: ErrGridCannotWrite, storing nothing,
// when the grid is another version once the new one is opened (on an object store the
// replacement commits against the version there at its open, so another server's commit after
// it makes it fail too; a local grid is kept from other writers by the caller's hold).
ErrorCode ReplaceStoredGrid(const std::string& path, CCellPtr cells, const CGridWindow& window,
                            CMissingSwap* swap, const CGridStamp& based_on = CGridStamp{});

// Writes the `changed` cells of `cells` (the whole layer, as above) into the stored grid at
// `path` in place, when that grid is still the one stamped `stamp`, of the cells' type, and is
// exactly the window:
// then true, with `*code` the result (ErrGridCannotWrite when the cells could not be stored:
// then none of them are). False, having written nothing, when the grid cannot be written in
// place; the caller replaces it whole.
bool WriteChangedCells(const std::string& path, CConstCellPtr cells, const CGridWindow& window,
                       const CChangedCells& changed, const CGridStamp& stamp, ErrorCode* code);

// The same for the `changed` cells taken from another array: `first` is the cell of window
// row `changed.m_Row0`, column `changed.m_Col0`, and consecutive rows lie `stride` cells apart
// (a block's own array, say). `own_cells`: the rectangle holds only the caller's own cells (a
// replacing block's, read from no layer); on an object store such a rectangle is written over
// a newer version too, since the raster library's block commit lays it over whatever version
// is the head by then and keeps the other writers' cells (the caller's stamp then no longer
// matches: StampAfterOwnWrite forgets it).
bool WriteCellsInPlace(const std::string& path, CConstCellPtr first, int64_t stride,
                       const CChangedCells& changed, const CGridStamp& stamp, ErrorCode* code,
                       bool own_cells = false);

}  // namespace vantrel
