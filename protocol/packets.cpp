// Dumps, one-line summaries and data clearing of the grid, block and access-window packets.
// Every dump writes the base lines first; numbers use the stream's own formatting and flags
// are written as 1 or 0.

#include "protocol/packets.h"

#include <type_traits>

namespace vantrel {

namespace {

// Describes packets as text, in full dumps and in short prefixed summaries, and frees their cell
// arrays. Each Dump runs a base class's Dump first and then adds its own lines, so the output
// grows from the base outward. Templates shared between the classes read packet fields by member
// name, so the classes need no common base for them beyond CVtrPacket. Cell counts go through
// CellCount, because a packet's cells may be lent runs instead of its own array, and ClearData has
// to let go of both.
int Flag(bool value) { return value ? 1 : 0; }

// The name line shared by the grid, block and window summaries.
void NameLine(const std::string& prefix, const std::string& name, std::stringstream* ss) {
  *ss << prefix << "GRD[" << name << "]\n";
}

void GridDimsLine(const std::string& prefix, int32_t rows, int32_t cols, std::stringstream* ss) {
  *ss << prefix << "GRD_DIMS[ R" << rows << " x C" << cols << " ]\n";
}

void GridCellLine(const std::string& prefix, int32_t type, double size, std::stringstream* ss) {
  *ss << prefix << "GRD_CELL[ TYPE: " << type << " , SIZE: " << size << " ]\n";
}

// The grid lines shared by the describe and create dumps (Y is written before X).
template <class Packet>
void DumpGridLines(std::ostream& os, const Packet& p) {
  os << "  Grid name   : " << p.m_GridName << "\n";
  os << "  Cell type   : " << p.m_GrdCellType << "\n";
  os << "  Row count   : " << p.m_GrdCountY << "\n";
  os << "  Col count   : " << p.m_GrdCountX << "\n";
  os << "  Y lower-left: " << p.m_CoordYLL << "\n";
  os << "  X lower-left: " << p.m_CoordXLL << "\n";
  os << "  Cell size   : " << p.m_CellSize << "\n";
}

template <class Cells>
void DropCells(Cells* cells) {
  // The temporary takes over the old buffer and frees it at the end of the statement; clear()
  // would keep the capacity.
  Cells().swap(*cells);  // releases the memory too, not only the elements
}

// The cells an array stands for on the wire: lent ones in its place, else its own.
template <class Cells>
std::size_t CellCount(const Cells& cells, const CLentCells& lent) {
  // Lent runs hold one kind of cell, so at most one of a packet's two arrays is replaced. With 300
  // int32 cells lent, the INT count is 300 while the FLT count is still the size of the float
  // array. The count comes from m_Count, so runs whose cells are not made yet are counted without
  // filling them.
  return lent.StandsFor(std::is_same_v<Cells, IntCells>) ? lent.m_Count : cells.size();
}

}  // namespace

// --- GridDescribe, GridOp, GridKill -------------------------------------------------------

std::ostream& CVtrPk_GridDescribe::Dump(std::ostream& os) const {
  // The qualified name calls the base version directly; a plain Dump(os) would dispatch back to
  // this override and recurse without end.
  CVtrPacket::Dump(os);
  DumpGridLines(os, *this);
  os << "  StatMin     : " << m_StatMin << "\n";
  os << "  StatMax     : " << m_StatMax << "\n";
  os << "  StatMean    : " << m_StatMean << "\n";
  os << "  StatStdDev  : " << m_StatStdDev << "\n";
  return os;
}

void CVtrPk_GridDescribe::DumpLine(std::string prefix, std::stringstream* ss) const {
  NameLine(prefix, m_GridName, ss);
  GridDimsLine(prefix, m_GrdCountY, m_GrdCountX, ss);
  GridCellLine(prefix, m_GrdCellType, m_CellSize, ss);
}

std::ostream& CVtrPk_GridOp::Dump(std::ostream& os) const {
  CVtrPk_GridDescribe::Dump(os);
  // The deeper indent goes with shorter labels, so the colons stay in the column that the grid
  // lines above use.
  os << "    MissingINT: " << m_MissingINT << "\n";
  os << "    MissingFLT: " << m_MissingFLT << "\n";
  os << "    GrdDataINT: " << CellCount(m_GrdDataINT, m_GrdLent) << " elements\n";
  os << "    GrdDataFLT: " << CellCount(m_GrdDataFLT, m_GrdLent) << " elements\n";
  return os;
}

void CVtrPk_GridOp::DumpLine(std::string prefix, std::stringstream* ss) const {
  // Writes the name, dimension and cell lines first, so the data line comes fourth.
  CVtrPk_GridDescribe::DumpLine(prefix, ss);
  *ss << prefix << "GRD_DATA[ INT: " << CellCount(m_GrdDataINT, m_GrdLent)
      << " , FLT: " << CellCount(m_GrdDataFLT, m_GrdLent) << " ]\n";
}

void CVtrPk_GridOp::ClearData() {
  DropCells(&m_GrdDataINT);
  DropCells(&m_GrdDataFLT);
  // Dropping the arrays is not enough: lent runs would still stand on the wire in their place.
  // Clearing them also gives up this packet's share in the owner of that memory. Both counts are 0
  // afterwards, while the name, dimensions and other fields stay.
  m_GrdLent.Clear();
}

void CVtrPk_GridKill::DumpLine(std::string prefix, std::stringstream* ss) const {
  NameLine(prefix, m_GridName, ss);
}

// --- GridCreate, GridCopy, GridList -------------------------------------------------------

std::ostream& CVtrPk_GridCreate::Dump(std::ostream& os) const {
  CVtrPacket::Dump(os);
  DumpGridLines(os, *this);
  os << "  Block only  : " << Flag(m_BlockOnly) << "\n";
  return os;
}

// Writes the same three lines as the GridDescribe summary; the block-only flag appears only in
// Dump.
void CVtrPk_GridCreate::DumpLine(std::string prefix, std::stringstream* ss) const {
  NameLine(prefix, m_GridName, ss);
  GridDimsLine(prefix, m_GrdCountY, m_GrdCountX, ss);
  GridCellLine(prefix, m_GrdCellType, m_CellSize, ss);
}

std::ostream& CVtrPk_GridCopy::Dump(std::ostream& os) const {
  CVtrPacket::Dump(os);
  os << "  Source grid name      : " << m_SrcGridName << "\n";
  os << "  Destination grid name : " << m_DstGridName << "\n";
  return os;
}

void CVtrPk_GridCopy::DumpLine(std::string prefix, std::stringstream* ss) const {
  *ss << prefix << "GRD_SRC[" << m_SrcGridName << "]\n";
  *ss << prefix << "GRD_DST[" << m_DstGridName << "]\n";
}

void CVtrPk_GridList::DumpLine(std::string prefix, std::stringstream* ss) const {
  if (!m_Root.empty()) *ss << prefix << "ROOT: " << m_Root << "\n";
  // An empty list still gets a line of its own, after the root line if there is one, so it can be
  // told from a summary that wrote nothing.
  if (m_GridNames.empty()) {
    *ss << prefix << "No grids found.\n";
    return;
  }
  // Numbering starts at 0: with prefix "> " and the names dem and slope, the lines are "> 0. dem"
  // and "> 1. slope".
  for (std::size_t i = 0; i < m_GridNames.size(); ++i) {
    *ss << prefix << i << ". " << m_GridNames[i] << "\n";
  }
}

// --- BlockOp ------------------------------------------------------------------------------

std::ostream& CVtrPk_BlockOp::Dump(std::ostream& os) const {
  // The lines are written out here rather than through DumpGridLines because the labels are two
  // characters wider, which lines their colons up with the longer block labels below.
  CVtrPacket::Dump(os);
  os << "  Grid name     : " << m_GridName << "\n";
  os << "  Cell type     : " << m_GrdCellType << "\n";
  os << "  Row count     : " << m_GrdCountY << "\n";
  os << "  Col count     : " << m_GrdCountX << "\n";
  os << "  Y lower-left  : " << m_CoordYLL << "\n";
  os << "  X lower-left  : " << m_CoordXLL << "\n";
  os << "  Cell size     : " << m_CellSize << "\n";
  os << "    BlkMinY     : " << m_BlkMinY << "\n";
  os << "    BlkMaxX     : " << m_BlkMaxX << "\n";
  os << "    MissingINT  : " << m_MissingINT << "\n";
  os << "    MissingFLT  : " << m_MissingFLT << "\n";
  os << "    Transparency: " << m_Transparency << "\n";
  os << "    BlkDataINT  : " << CellCount(m_BlkDataINT, m_BlkLent) << " elements\n";
  os << "    BlkDataFLT  : " << CellCount(m_BlkDataFLT, m_BlkLent) << " elements\n";
  return os;
}

// GridDimsLine and GridCellLine write GRD_ labels, so the BLK_ lines are put together here; a
// change of format there has to be repeated by hand.
void CVtrPk_BlockOp::DumpLine(std::string prefix, std::stringstream* ss) const {
  NameLine(prefix, m_GridName, ss);
  *ss << prefix << "BLK_DIMS[ START(R" << m_BlkMinY << " : C" << m_BlkMaxX << ") , SIZE("
      << m_GrdCountY << " x " << m_GrdCountX << ") ]\n";
  *ss << prefix << "BLK_CELL[ TYPE: " << m_GrdCellType << " , SIZE: " << m_CellSize << " ]\n";
}

void CVtrPk_BlockOp::ClearData() {
  DropCells(&m_BlkDataINT);
  DropCells(&m_BlkDataFLT);
  // Releases the lent runs along with the arrays, for otherwise the block's cells would still
  // count as present and be sent.
  m_BlkLent.Clear();
}

// --- Access-window packets ----------------------------------------------------------------

namespace {

// The window lines after the name, shared by AccWndGet, AccWndSet and AccWndMake.
template <class W>
void WindowDump(const W& w, std::ostream& os) {
  // The caller writes the base lines, and the name where the packet has one, before these.
  os << "  Row count   : " << w.m_GrdCountY << "\n";
  os << "  Col count   : " << w.m_GrdCountX << "\n";
  os << "  Y lower-left: " << w.m_CoordYLL << "\n";
  os << "  X lower-left: " << w.m_CoordXLL << "\n";
  os << "  Cell size   : " << w.m_CellSize << "\n";
  os << "  Block only  : " << Flag(w.m_BlockOnly) << "\n";
}

template <class W>
void WindowDumpLine(const W& w, const std::string& prefix, std::stringstream* ss) {
  // The cell line is written separately because it gives only a size, where GridCellLine would
  // also need a cell type.
  GridDimsLine(prefix, w.m_GrdCountY, w.m_GrdCountX, ss);
  *ss << prefix << "GRD_CELL[ SIZE: " << w.m_CellSize << " ]\n";
}

}  // namespace

template <int Tag>
std::ostream& CVtrPk_AccWndFields<Tag>::Dump(std::ostream& os) const {
  CVtrPacket::Dump(os);
  os << "  Grid name   : " << m_GridName << "\n";
  WindowDump(*this, os);
  return os;
}

template <int Tag>
void CVtrPk_AccWndFields<Tag>::DumpLine(std::string prefix, std::stringstream* ss) const {
  NameLine(prefix, m_GridName, ss);
  WindowDumpLine(*this, prefix, ss);
}

// The member definitions above are visible only in this source file, so these two lines produce
// the code that other files link to. Another Tag value needs its own line here.
template class CVtrPk_AccWndFields<0>;
template class CVtrPk_AccWndFields<1>;

std::ostream& CVtrPk_AccWndMake::Dump(std::ostream& os) const {
  CVtrPacket::Dump(os);
  // No grid name is written, unlike in the CVtrPk_AccWndFields dump; the remaining lines are the
  // same.
  WindowDump(*this, os);
  return os;
}

void CVtrPk_AccWndMake::DumpLine(std::string prefix, std::stringstream* ss) const {
  WindowDumpLine(*this, prefix, ss);
}

}  // namespace vantrel
