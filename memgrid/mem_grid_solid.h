#pragma once
// The solid layer: every cell of the access window in RAM. Reads the whole window once, serves
// block reads from memory, merges block writes into memory and then rewrites the stored grid;
// a block whose merge gives its own cells is stored first and merged into memory later, before
// the layer is next used (or when Settle is called).

#include <cstddef>
#include <memory>
#include <vector>

#include "memgrid/grid_writer.h"
#include "memgrid/lent_block.h"
#include "memgrid/mem_grid.h"

namespace vantrel {

class CGridStream;
struct CBlockSpan;

struct CGridWindow;

class CVtrMemGrid_Solid : public CVtrMemGrid {
 public:
  // An empty layer for `path`.
  CVtrMemGrid_Solid(std::string path, IVtrLog* log);
  // A layer whose integer buffer holds `cell_count` zeros (the cache's filler layers).
  CVtrMemGrid_Solid(std::string path, IVtrLog* log, std::size_t cell_count);
  ~CVtrMemGrid_Solid() override;

  ErrorCode Open(std::string path) override;
  ErrorCode Load(std::string path) override;
  ErrorCode PutGrid(CVtrPk_GridOp* packet) override;
  ErrorCode Save(std::string path) override;
  ErrorCode GetBlock(CVtrPk_BlockOp* packet) override;
  // Lends the block's rows when CanLendBlock allows it, else copies as GetBlock does.
  ErrorCode LendBlock(CVtrPk_BlockOp* packet) override;
  // Holds the stored grid against other processes from its first look at it to the stamp its
  // store leaves: a grid changed since the layer last matched it is read again first, so the
  // block merges into the cells stored now.
  ErrorCode PutBlock(CVtrPk_BlockOp* packet) override;
  // Reads the stored grid again when its stamp is no longer the one the layer recorded.
  ErrorCode Refresh() override;
  // Lends the whole layer when its cells are held: rows that hold a missing cell are copied as
  // the response is sent, the others go out in place.
  bool LendCells(int32_t missing_int, float missing_float, CLentCells* lent) override;
  vantrel::IntCells& IntCells() override { return m_Cells.Settled().m_Int; }
  vantrel::FloatCells& FloatCells() override { return m_Cells.Settled().m_Float; }
  void Reset() override;
  // Merges into memory a block that PutBlock stored straight from its request (and answered)
  // before merging it; a no-op when none is pending.
  void Settle() override { m_Cells.Settled(); }
  // True while such a merge is pending.
  bool MergePending() const { return m_Cells.Pending(); }

  // Merges the packet's block into the cells in memory without saving. ErrGridMemAlloc for a
  // negative or oversize block, ErrGridBadDimensions when its array is short; then nothing
  // changes.
  ErrorCode MergeBlock(CVtrPk_BlockOp* packet);

 private:
  struct CArrays {
    vantrel::IntCells m_Int;
    vantrel::FloatCells m_Float;
  };
  // The layer's cell arrays and the block (if any) stored but not yet merged into them. The
  // arrays are reached only through Settled(), which first completes that merge, or through
  // Dropped(), which forgets it, for callers about to replace or free every cell.
  class CCells {
   public:
    explicit CCells(CVtrMemGrid_Solid* owner);
    ~CCells();
    CArrays& Settled();
    CArrays& Dropped();
    bool Pending() const { return m_Pending != nullptr; }
    // Keeps `block` (which holds the arrays moved out of the request) to merge later.
    void Defer(std::unique_ptr<CVtrPk_BlockOp> block);

   private:
    CVtrMemGrid_Solid* m_Owner;
    CArrays m_Arrays;
    std::unique_ptr<CVtrPk_BlockOp> m_Pending;
  };

  // True when the stored grid is still the one whose settled stamp the layer recorded.
  bool MatchesStoredGrid() const;
  // True when `cells` (the layer's arrays) hold all rows x columns cells in the buffer of the
  // layer's type. A pure query: callers that need the cells settled pass m_Cells.Settled().
  bool HoldsAllCells(const CArrays& cells) const;
  // Merges `block` (checked already) into the arrays: rows it changes are handed back from
  // lent responses and forgotten first. Throws std::bad_alloc only when lent arrays must be
  // copied; then nothing has changed.
  void MergeIntoCells(const CVtrPk_BlockOp& block, const CBlockSpan& span);
  // Stores a block whose merge gives its own cells straight from its array, in place, and
  // defers the merge into memory (moving the block's arrays out of `packet`). False, having
  // changed nothing, when the block does not qualify or the grid cannot be written in place;
  // else true with `*code` the result (on failure the stored grid and the layer are as they
  // were).
  bool StoreBlockFirst(CVtrPk_BlockOp* packet, ErrorCode* code);
  // False when the cells were read from a stored grid whose cell size differs from `window`'s:
  // saving them would rewrite that grid in the window's geometry, so the layer does not.
  bool StoredInWindowCellSize(const CGridWindow& window) const;
  // True when the layer's rows, columns, cell size and lower-left corner are the window's.
  bool HasWindowGeometry(const CGridWindow& window) const;

  // Cell size of the stored grid the cells were read from; 0 when they were not read (a new
  // layer, a reset one, or one whose cells a whole-grid write replaced).
  double m_GridCellSize = 0;
  // Called before the arrays change or are freed: arrays that responses still send from go to
  // their lease, and the layer goes on with a copy of them (`keep`) or with empty arrays.
  // Throws std::bad_alloc when the copy cannot be made; then nothing has changed.
  void TakeBackCells(bool keep);

  // Readies the lease and what is known of the rows for a lend; throws std::bad_alloc.
  void PrepareLend();
  // The layer's cells in the buffer of its type: `arrays`' or, settled first, its own.
  CCellPtr CellsIn(CArrays& arrays) const;
  CConstCellPtr HeldCells();

  // Called before every cell of the layer is replaced or dropped: lent arrays go to their lease
  // and nothing is known of any row any more.
  void ReplaceAllCells();
  // Forgets what is known of rows [first, end) before they change.
  void ForgetRows(int64_t first, int64_t end);

  // Save, with the cells of a whole-grid write mapped by `swap` as they are stored (a layer
  // with a stored grid to change in place has none to map).
  // `stream`, when not null, is the replacement begun while the cells arrived: used when it
  // fits this save, else dropped.
  ErrorCode SaveLayer(std::string path, CMissingSwap* swap, CGridStream* stream = nullptr);
  // Saves only the changed cells when the stored grid is still the one the layer matched;
  // false when it cannot (the caller then replaces the stored grid whole).
  bool SaveChanged(CConstCellPtr cells, const CGridWindow& window, ErrorCode* code);

  // The settled stamp of the stored grid at m_Path when it last held the layer's cells (but
  // those in m_Changed), taken while no other process could change the grid; all zeros when it
  // is not known to (the next request then reads the grid again).
  CGridStamp m_StoredStamp{};
  CChangedCells m_Changed;  // cells merged since the stored grid matched the layer
  std::shared_ptr<CCellLease> m_Lease;  // held by the responses lent cells of the arrays
  // One per layer row once a lend has needed it; empty until then and after every change of
  // the whole layer.
  std::vector<RowMissing> m_RowMissing;
  CCells m_Cells{this};
};

}  // namespace vantrel
