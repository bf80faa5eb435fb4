#pragma once
// The hollow layer: keeps no cells between requests. Every block read or write opens the stored
// grid through the raster library, works row by row through the access window and closes it.
// Whole-grid operations are refused with ErrGridTooBig.

#include <string>

#include "memgrid/mem_grid.h"

namespace vantrel {

struct CBlockSpan;

class CVtrMemGrid_Hollow : public CVtrMemGrid {
 public:
  CVtrMemGrid_Hollow(std::string path, IVtrLog* log);
  ~CVtrMemGrid_Hollow() override;

  ErrorCode Open(std::string path) override;
  ErrorCode Load(std::string path) override;
  ErrorCode PutGrid(CVtrPk_GridOp* packet) override;
  ErrorCode Save(std::string path) override;
  ErrorCode GetBlock(CVtrPk_BlockOp* packet) override;
  // As GetBlock, but the cells of a large block that shares every column of the layer are read
  // band by band as the answer is sent (all of them before any other request is served).
  ErrorCode LendBlock(CVtrPk_BlockOp* packet) override;
  ErrorCode PutBlock(CVtrPk_BlockOp* packet) override;
  vantrel::IntCells& IntCells() override { return m_GrdDataINT; }
  vantrel::FloatCells& FloatCells() override { return m_GrdDataFLT; }
  void Reset() override;

  vantrel::IntCells m_GrdDataINT;  // always empty
  vantrel::FloatCells m_GrdDataFLT;  // always empty

 private:
  // GetBlock; with `lend`, a large block's cells may be read band by band while the answer is
  // sent (see file_band_fill.h).
  ErrorCode ReadBlock(CVtrPk_BlockOp* packet, bool lend);
  // Opens the stored grid at `path` read-only into `*handle` (its cell type into
  // m_GrdCellType); ErrGridCannotFind when no grid is there, ErrGridCannotOpen when it cannot
  // be opened.
  ErrorCode OpenForReading(const std::string& path, int* handle);
  // Merges and writes the block's shared rows [part.m_RowBegin, part.m_RowEnd) through the
  // writable `handle`, reading the stored cells only where the merge needs them; `ints` or
  // `floats` (the layer's type) is the room for the merged cells, kept from band to band.
  ErrorCode PutBlockRows(int handle, const CVtrPk_BlockOp& packet, const CBlockSpan& part,
                         vantrel::IntCells* ints, vantrel::FloatCells* floats);
};

}  // namespace vantrel
