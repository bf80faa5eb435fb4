#pragma once
// A whole-grid replacement stored as its cells arrive. Told how far the cells have come, it
// stores every band of whole tile rows as soon as it is complete (the writer's missing cells
// given the library's value just before), into a new grid that has no name and that no other
// writer waits for; Finish stores the rest and lets the new grid take the stored one's place in
// one step. Dropped before that, it leaves nothing behind; the stored grid is as it was. The
// same replacement without early storing is how any whole grid is replaced (ReplaceStoredGrid).
//
// Its bands go through the access window, so a window that changes while the cells arrive ends
// the early storing (Fits is false from then on, and the caller replaces the grid as usual).
// Runs on the event-loop thread; takes the grid I/O lock itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "memgrid/grid_writer.h"
#include "protocol/packet.h"
#include "storage/gio.h"

namespace vantrel {

class CGridStream : public IVtrArrival {
 public:
  // Replaces the grid at `path` with `window.m_Rows` rows of `window.m_Cols` cells that arrive
  // at `cells` (a grid of their type), mapped by `own_swap`; bands are stored as they complete.
  CGridStream(std::string path, CCellPtr cells, const CGridWindow& window, CMissingSwap own_swap);
  // The same for cells that are all in place, mapped by `*swap` (not owned); nothing is stored
  // before Finish.
  CGridStream(std::string path, CCellPtr cells, const CGridWindow& window, CMissingSwap* swap);
  // Drops a new grid that was not finished.
  ~CGridStream() override;

  // The first `bytes` bytes of the cells are in place: stores the bands of whole tile rows they
  // complete. A failure is kept for Finish.
  void Arrived(std::size_t bytes) override;
  // True when it stores the cells at `cells` (of their type) to `path` through `window`, as the
  // request that finishes it asks, and has not stopped early storing for a changed window.
  bool Fits(const std::string& path, CConstCellPtr cells, const CGridWindow& window) const;
  // The new grid replaces only the version stamped `stamp` (all zeros: any): Finish answers
  // ErrGridCannotWrite, storing nothing, when the grid is another version once the new one is
  // open. The version a store replacement commits against is the head at its open; `stamp`'s
  // version was there before that open, so when the grid still shows it after the open, it is
  // that head, and a commit by anyone else since makes the replacement's close fail.
  void BasedOn(const CGridStamp& stamp) { m_BasedOn = stamp; }
  // The mapping of the writer's missing cells, with the rows it has done.
  CMissingSwap* Swap() { return m_Swap; }
  // Maps and stores the rest of the cells (all of them must be in place) and replaces the
  // stored grid. ErrGridCannotCreate when the new grid cannot be made, ErrGridCannotWrite when a
  // band or the final step failed, ErrGridIOException on an exception; on any failure the
  // stored grid is as it was and nothing is left beside it.
  ErrorCode Finish();

 private:
  CGridStream(std::string path, CCellPtr cells, const CGridWindow& window, CMissingSwap own_swap,
              bool store_early);
  bool SameWindow(const CGridWindow& window) const;
  // Opens the new grid (unnamed for early storing); false when it cannot be made.
  bool Open(bool unnamed);
  // Maps and stores rows [m_RowsStored, end) in bands; false when a band cannot be stored.
  bool StoreRows(int64_t end);
  // Stops storing: the new grid goes, and `code` is what Finish answers.
  void Fail(ErrorCode code);

  std::string m_Path;
  CGridWindow m_Window;  // the window the bands are stored through
  CCellPtr m_Cells;
  std::size_t m_RowBytes;  // four bytes a cell, of either type
  CMissingSwap m_OwnSwap;
  CMissingSwap* m_Swap;
  bool m_StoreEarly;
  std::optional<CLayerHandle> m_Handle;  // the new grid, once opened
  int m_BandRows = 0;
  int64_t m_RowsStored = 0;
  ErrorCode m_Failed = ErrNone;  // a failure of early storing
  bool m_WindowChanged = false;
  CGridStamp m_BasedOn{};  // the version replaced, or all zeros for any
};

}  // namespace vantrel
