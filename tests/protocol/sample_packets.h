/*
 * Builds packets with fixed contents for the dump and archive tests. WithBase makes a packet and
 * fills the members of the base class, SetDescription and SetWindow add the groups of members that
 * several classes share, and the sample functions put these together; AllSamples collects the
 * results as base pointers. Each call makes new objects, so a test may change what it gets without
 * disturbing another. The dump tests spell many of these values out as text, so a change here must
 * be repeated there.
 */
#pragma once
// One packet of every registered class with every member set to a distinct, non-default value.

#include <memory>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "protocol/packets.h"

namespace vantrel {
namespace testing_samples {

// The client text ends in the numeric id, such as "client 2" for GridLoad. The type is atResponse
// and the error is not ErrNone, so neither is left at its default.
template <class T>
std::shared_ptr<T> WithBase(ActionID id) {
  auto p = std::make_shared<T>();
  p->m_Signature = g_Signature;
  p->m_ClientText = "client " + std::to_string(id);
  p->m_ActionID = id;
  p->m_ActionType = atResponse;
  p->m_ErrorCode = ErrGridCannotRead;
  return p;
}

template <class T>
void SetDescription(T* p) {
  p->m_GridName = "grids/dem";
  p->m_GrdCellType = 2;
  p->m_GrdCountY = 3;
  p->m_GrdCountX = 4;
  p->m_CoordXLL = 100.5;
  p->m_CoordYLL = 200.25;
  p->m_CellSize = 10;
  p->m_StatMin = -1.5;
  p->m_StatMax = 9;
  p->m_StatMean = 5.5;
  p->m_StatStdDev = 2.25;
}

// Leaves the grid name to the caller, because CVtrPk_AccWndMake uses this too and has none.
template <class T>
void SetWindow(T* p) {
  p->m_GrdCountY = 30;
  p->m_GrdCountX = 40;
  p->m_CoordXLL = 1000.5;
  p->m_CoordYLL = 2000.25;
  p->m_CellSize = 2.5;
  p->m_BlockOnly = true;
}

inline std::shared_ptr<CVtrPk_GridOp> SampleGridOp() {
  auto p = WithBase<CVtrPk_GridOp>(GridLoad);
  SetDescription(p.get());
  p->m_MissingINT = -2147483647;
  p->m_MissingFLT = -3.5f;
  // The lowest int32 is written as a subtraction because 2147483648 does not fit in an int before
  // the minus sign is applied. Five integers and three floats do not match the 3 x 4 size, so this
  // is a sample for encoding and not a consistent grid.
  p->m_GrdDataINT = {1, -2, 3, 2147483647, -2147483647 - 1};
  p->m_GrdDataFLT = {0.5f, -1.25f, 1e30f};
  return p;
}

inline std::shared_ptr<CVtrPk_BlockOp> SampleBlockOp() {
  auto p = WithBase<CVtrPk_BlockOp>(BlockWrite);
  p->m_GridName = "blk";
  p->m_GrdCellType = 1;
  p->m_GrdCountY = 2;
  p->m_GrdCountX = 3;
  p->m_CoordXLL = -10.5;
  p->m_CoordYLL = 20.75;
  p->m_CellSize = 0.5;
  p->m_BlkMinY = 10;
  p->m_BlkMaxX = 20;
  p->m_MissingINT = -9999;
  p->m_MissingFLT = -99.5f;
  p->m_Transparency = 2;
  p->m_BlkDataINT = {1, 2, 3, 4, 5, 6};
  p->m_BlkDataFLT = {7.5f};
  return p;
}

inline std::shared_ptr<CVtrPk_GridList> SampleGridList() {
  auto p = WithBase<CVtrPk_GridList>(GridList);
  p->m_Root = "root/sub";
  // The empty name in the middle must survive as an entry of its own.
  p->m_GridNames = {"a", "", "grid with blanks"};
  return p;
}

// Every registered class, fully populated.
inline std::vector<PacketPtr> AllSamples() {
  std::vector<PacketPtr> all;
  auto base = WithBase<CVtrPacket>(ErrorReport);
  all.push_back(base);

  auto describe = WithBase<CVtrPk_GridDescribe>(GridDescribe);
  SetDescription(describe.get());
  all.push_back(describe);
  all.push_back(SampleGridOp());
  auto kill = WithBase<CVtrPk_GridKill>(GridKill);
  SetDescription(kill.get());
  all.push_back(kill);

  auto create = WithBase<CVtrPk_GridCreate>(GridCreate);
  create->m_GridName = "new";
  create->m_GrdCellType = 1;
  create->m_GrdCountY = 5;
  create->m_GrdCountX = 6;
  create->m_CoordXLL = 1.5;
  create->m_CoordYLL = 2.5;
  create->m_CellSize = 3.5;
  create->m_BlockOnly = true;
  all.push_back(create);

  auto copy = WithBase<CVtrPk_GridCopy>(GridCopy);
  copy->m_SrcGridName = "from";
  copy->m_DstGridName = "to";
  all.push_back(copy);
  all.push_back(SampleGridList());
  all.push_back(SampleBlockOp());

  auto get = WithBase<CVtrPk_AccWndGet>(AccWndGet);
  get->m_GridName = "wnd";
  SetWindow(get.get());
  all.push_back(get);
  auto set = WithBase<CVtrPk_AccWndSet>(AccWndSet);
  set->m_GridName = "wnd";
  SetWindow(set.get());
  all.push_back(set);
  auto make = WithBase<CVtrPk_AccWndMake>(AccWndMake);
  SetWindow(make.get());
  all.push_back(make);

  all.push_back(WithBase<CVtrPk_PingServer>(PingServer));
  all.push_back(WithBase<CVtrPk_TarvellionRetire>(TarvellionRetire));
  return all;
}

}  // namespace testing_samples
}  // namespace vantrel
