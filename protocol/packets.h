#pragma once
// The grid, block and access-window packets. Members are listed in wire order after the base
// members; numbers that the default constructor leaves unset are zero here.

#include <string>
#include <vector>

#include "protocol/cells.h"
#include "protocol/packet.h"

namespace vantrel {

// Describe a stored grid (GridDescribe); also the base of the whole-grid and kill packets.
class CVtrPk_GridDescribe : public CVtrPacket {
 public:
  std::ostream& Dump(std::ostream& os) const override;
  void DumpLine(std::string prefix, std::stringstream* ss) const override;

  std::string m_GridName;
  int32_t m_GrdCellType = 0;
  int32_t m_GrdCountY = 0;  // rows
  int32_t m_GrdCountX = 0;  // columns
  double m_CoordXLL = 0;
  double m_CoordYLL = 0;
  double m_CellSize = 0;
  double m_StatMin = 0;
  double m_StatMax = 0;
  double m_StatMean = 0;
  double m_StatStdDev = 0;
};

// Load or write every cell of a grid (GridLoad, GridWrite).
class CVtrPk_GridOp : public CVtrPk_GridDescribe {
 public:
  std::ostream& Dump(std::ostream& os) const override;
  void DumpLine(std::string prefix, std::stringstream* ss) const override;
  // Empties both cell arrays.
  void ClearData() override;

  int32_t m_MissingINT = 0;
  float m_MissingFLT = 0;
  IntCells m_GrdDataINT;
  FloatCells m_GrdDataFLT;
  // Set only on a response the server answers from a cached layer: the grid's cells, sent in
  // place of the array of their kind. Never read from the wire.
  CLentCells m_GrdLent;
};

// Delete a grid (GridKill).
class CVtrPk_GridKill : public CVtrPk_GridDescribe {
 public:
  void DumpLine(std::string prefix, std::stringstream* ss) const override;
};

// Create an empty grid with the access window's geometry (GridCreate).
class CVtrPk_GridCreate : public CVtrPacket {
 public:
  std::ostream& Dump(std::ostream& os) const override;
  void DumpLine(std::string prefix, std::stringstream* ss) const override;

  std::string m_GridName;
  int32_t m_GrdCellType = 0;
  int32_t m_GrdCountY = 0;
  int32_t m_GrdCountX = 0;
  double m_CoordXLL = 0;
  double m_CoordYLL = 0;
  double m_CellSize = 0;
  bool m_BlockOnly = false;
};

// Copy a grid (GridCopy).
class CVtrPk_GridCopy : public CVtrPacket {
 public:
  std::ostream& Dump(std::ostream& os) const override;
  void DumpLine(std::string prefix, std::stringstream* ss) const override;

  std::string m_SrcGridName;
  std::string m_DstGridName;
};

// List the grids of a folder (GridList).
class CVtrPk_GridList : public CVtrPacket {
 public:
  void DumpLine(std::string prefix, std::stringstream* ss) const override;

  std::string m_Root;
  std::vector<std::string> m_GridNames;
};

// Read or write a rectangle of cells addressed in access-window rows and columns
// (BlockLoad, BlockWrite).
class CVtrPk_BlockOp : public CVtrPacket {
 public:
  std::ostream& Dump(std::ostream& os) const override;
  void DumpLine(std::string prefix, std::stringstream* ss) const override;
  // Empties both cell arrays and lets go of lent cells.
  void ClearData() override;

  std::string m_GridName;
  int32_t m_GrdCellType = 0;  // 1 integer cells, 2 float cells; other values ask for the grid's type
  int32_t m_GrdCountY = 0;    // block rows
  int32_t m_GrdCountX = 0;    // block columns
  double m_CoordXLL = 0;
  double m_CoordYLL = 0;
  double m_CellSize = 0;
  int32_t m_BlkMinY = 0;  // first window row of the block
  int32_t m_BlkMaxX = 0;  // first window column of the block
  int32_t m_MissingINT = 0;
  float m_MissingFLT = 0;
  int32_t m_Transparency = 0;  // 0 replace, 1 transparent, 2 add
  IntCells m_BlkDataINT;
  FloatCells m_BlkDataFLT;
  // Set only on a response the server answers from a cached layer: the block's cells, sent in
  // place of the array of their kind. Never read from the wire.
  CLentCells m_BlkLent;
};

// Members and dumps shared by AccWndGet and AccWndSet. The two are distinct classes (neither
// derives from the other), so a packet of one is never accepted as the other.
template <int Tag>
class CVtrPk_AccWndFields : public CVtrPacket {
 public:
  std::ostream& Dump(std::ostream& os) const override;
  void DumpLine(std::string prefix, std::stringstream* ss) const override;

  std::string m_GridName;
  int32_t m_GrdCountY = 0;
  int32_t m_GrdCountX = 0;
  double m_CoordXLL = 0;
  double m_CoordYLL = 0;
  double m_CellSize = 0;
  bool m_BlockOnly = false;  // set by the server: blocks only, whole-grid requests refused
};
extern template class CVtrPk_AccWndFields<0>;
extern template class CVtrPk_AccWndFields<1>;

// Report the access window (AccWndGet).
class CVtrPk_AccWndGet : public CVtrPk_AccWndFields<0> {};

// Set the access window from a stored grid's extent (AccWndSet).
class CVtrPk_AccWndSet : public CVtrPk_AccWndFields<1> {};

// Set the access window from explicit geometry (AccWndMake).
class CVtrPk_AccWndMake : public CVtrPacket {
 public:
  std::ostream& Dump(std::ostream& os) const override;
  void DumpLine(std::string prefix, std::stringstream* ss) const override;

  int32_t m_GrdCountY = 0;
  int32_t m_GrdCountX = 0;
  double m_CoordXLL = 0;
  double m_CoordYLL = 0;
  double m_CellSize = 0;
  bool m_BlockOnly = false;
};

}  // namespace vantrel
