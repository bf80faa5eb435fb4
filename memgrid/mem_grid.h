#pragma once
// A grid layer that requests work on: its rows, columns and lower-left corner are always those
// of the current access window (row 0 is the window's northern row). CVtrMemGrid_Solid holds all
// cells in RAM; CVtrMemGrid_Hollow reads and writes through the raster library on every call.
// Used only under the grid I/O lock; shared between the layer cache and the request using it.

#include <cstdint>
#include <string>

#include "protocol/cells.h"
#include "protocol/packet.h"

namespace vantrel {

class IVtrLog;
class CVtrPk_GridOp;
class CVtrPk_BlockOp;

class CVtrMemGrid {
 public:
  // `log` is not owned and may be null.
  CVtrMemGrid(std::string path, IVtrLog* log);
  virtual ~CVtrMemGrid();
  CVtrMemGrid(const CVtrMemGrid&) = delete;
  CVtrMemGrid& operator=(const CVtrMemGrid&) = delete;

  // Makes the layer usable (solid: Load). An empty path means m_Path. Returns an ErrorCode.
  virtual ErrorCode Open(std::string path) = 0;
  // Reads the whole window of the stored grid into memory (solid only).
  virtual ErrorCode Load(std::string path) = 0;
  // Takes the packet's geometry and cells (moving its array out) and saves (solid only).
  virtual ErrorCode PutGrid(CVtrPk_GridOp* packet) = 0;
  // Writes the whole layer back to the stored grid (solid only).
  virtual ErrorCode Save(std::string path) = 0;
  // Fills the packet's block arrays (and settles its cell type) from the layer.
  virtual ErrorCode GetBlock(CVtrPk_BlockOp* packet) = 0;
  // Like GetBlock, for a response: the cells may instead be lent from the layer's memory
  // (packet->m_BlkLent), which the layer then leaves unchanged for as long as the packet holds
  // them. The default copies.
  virtual ErrorCode LendBlock(CVtrPk_BlockOp* packet) { return GetBlock(packet); }
  // For a whole-grid response: lends every cell of the layer into `*lent`, missing cells going
  // out as `missing_int` or `missing_float` by the layer's type; the layer then leaves them
  // unchanged for as long as `*lent` holds them. False when the layer cannot (the default);
  // the caller copies the cells from IntCells() or FloatCells() then.
  virtual bool LendCells(int32_t missing_int, float missing_float, CLentCells* lent) {
    (void)missing_int, (void)missing_float, (void)lent;
    return false;
  }
  // Merges the packet's block into the layer by its transparency and stores it.
  virtual ErrorCode PutBlock(CVtrPk_BlockOp* packet) = 0;
  // The cell buffers: rows x columns cells, row-major, the facade's missing values marking
  // missing cells. Only the buffer of the layer's cell type is in use. For reading: cells
  // change only through the layer's own methods, which respect lent cells.
  virtual vantrel::IntCells& IntCells() = 0;
  virtual vantrel::FloatCells& FloatCells() = 0;
  // Called before a request uses a layer it did not just make: when the stored grid is no
  // longer the one the layer last matched (another process wrote, replaced or removed it), the
  // layer reads it again, so that the request is answered from the grid as stored now.
  // ErrNone when the layer holds the stored grid's cells; else the failure of reading it again
  // (ErrGridCannotFind when it is gone), and the layer has reset itself. The default (a layer
  // that keeps no cells) has nothing to do.
  virtual ErrorCode Refresh() { return ErrNone; }
  // Completes what a write left for later, so that the layer's memory holds what the stored
  // grid holds (the solid layer's merge of a block it stored first). Every other method does
  // it too before it touches the cells; the default has nothing to do.
  virtual void Settle() {}
  // Empties the path, cell type 1, zero geometry (the solid layer also empties its buffers).
  virtual void Reset();

  // If code is not ErrNone, Reset; then records and returns the code.
  ErrorCode SetStatus(ErrorCode code);
  // The cell at (row, column) read as an integer: MissingInt outside the layer or where the cell
  // is missing; float cells are truncated toward zero.
  int32_t CellInt(int32_t row, int32_t column);
  // The cell at (row, column) read as a float: MissingFloat outside the layer or where the cell
  // is missing.
  float CellFloat(int32_t row, int32_t column);
  void AddHit() { ++m_Hits; }
  uint32_t Hits() const { return m_Hits; }

  IVtrLog* m_Log;
  std::string m_Path;
  uint32_t m_Hits = 0;
  ErrorCode m_Status = ErrNone;
  int32_t m_GrdCellType = 0;
  int32_t m_GrdCountY = 0;
  int32_t m_GrdCountX = 0;
  double m_CoordXLL = 0;
  double m_CoordYLL = 0;
  double m_CellSize = 0;
};

}  // namespace vantrel
