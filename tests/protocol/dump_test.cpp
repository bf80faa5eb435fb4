// Multi-line dumps, one-line summaries and ClearData of every packet class.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "protocol/archive.h"
#include "tests/protocol/sample_packets.h"

namespace vantrel {
namespace {

using testing_samples::AllSamples;
using testing_samples::SampleBlockOp;
using testing_samples::SampleGridList;
using testing_samples::SampleGridOp;
using testing_samples::WithBase;

// Takes the packet by base reference, and the tests below expect the derived class's lines, so
// Dump has to be dispatched on the object's real class. The text comes back whole, which lets
// blanks and line ends be compared exactly.
std::string DumpOf(const CVtrPacket& p) {
  std::ostringstream os;
  p.Dump(os);
  return os.str();
}

// The prefix is written at the head of each summary line, not once per packet, so a grid copy
// gives two lines that both start with it. DumpLine takes its stream by pointer, where Dump takes
// it by reference.
std::string LinesOf(const CVtrPacket& p, const std::string& prefix = "> ") {
  std::stringstream ss;
  p.DumpLine(prefix, &ss);
  return ss.str();
}

// What Dump writes for the members WithBase sets when given GridLoad: the shared signature, action
// 2, type 2 and ErrGridCannotRead, which is -10009. The blanks after GridLoad pad the name to 17
// characters and must stay. A test can use these lines only if its packet carries that action id.
const char kBaseLines[] =
    "Signature  : vantrel_v1.3\n"
    "Action ID  : [2] = GridLoad         \n"
    "Action Type: [2] = atResponse\n"
    "Error Code : [-10009]\n";

// Spells out the values of SetDescription, so the two must change together. Row count is
// m_GrdCountY (3), Col count is m_GrdCountX (4), and the Y corner is written before the X one.
const char kDescribeLines[] =
    "  Grid name   : grids/dem\n"
    "  Cell type   : 2\n"
    "  Row count   : 3\n"
    "  Col count   : 4\n"
    "  Y lower-left: 200.25\n"
    "  X lower-left: 100.5\n"
    "  Cell size   : 10\n"
    "  StatMin     : -1.5\n"
    "  StatMax     : 9\n"
    "  StatMean    : 5.5\n"
    "  StatStdDev  : 2.25\n";

// Action id 99 has no name, so the number in brackets is what still identifies it. The error code
// is written as a number alone, and the client text is set here to show that it leaves no trace.
TEST(DumpTest, BaseWritesFourLinesWithoutClientText) {
  CVtrPacket p(atRequest, static_cast<ActionID>(99), "sig");
  p.m_ClientText = "not shown";
  p.m_ErrorCode = ErrPackNull;
  EXPECT_EQ(DumpOf(p),
            "Signature  : sig\n"
            "Action ID  : [99] = Unknown Action ID\n"
            "Action Type: [1] = atRequest \n"
            "Error Code : [-10004]\n");
}

TEST(DumpTest, GridOpDumpAndLines) {
  auto op = SampleGridOp();
  // The dump gives the arrays' own lengths, 1000 and 0 here, though the description says 3 x 4 =
  // 12 cells. The cells themselves are not written, so the dump of a big grid stays short.
  op->m_GrdDataINT.assign(1000, 7);
  op->m_GrdDataFLT.clear();
  EXPECT_EQ(DumpOf(*op), std::string(kBaseLines) + kDescribeLines +
                             "    MissingINT: -2147483647\n"
                             "    MissingFLT: -3.5\n"
                             "    GrdDataINT: 1000 elements\n"
                             "    GrdDataFLT: 0 elements\n");
  EXPECT_EQ(LinesOf(*op),
            "> GRD[grids/dem]\n"
            "> GRD_DIMS[ R3 x C4 ]\n"
            "> GRD_CELL[ TYPE: 2 , SIZE: 10 ]\n"
            "> GRD_DATA[ INT: 1000 , FLT: 0 ]\n");
}

TEST(DumpTest, GridDescribeAndKill) {
  auto describe = WithBase<CVtrPk_GridDescribe>(GridLoad);
  auto kill = WithBase<CVtrPk_GridKill>(GridLoad);
  testing_samples::SetDescription(describe.get());
  testing_samples::SetDescription(kill.get());
  EXPECT_EQ(DumpOf(*describe), std::string(kBaseLines) + kDescribeLines);
  // Kill carries the same description as Describe and dumps it in full; they part in the summary,
  // where kill gives the grid name alone.
  EXPECT_EQ(DumpOf(*kill), DumpOf(*describe));
  EXPECT_EQ(LinesOf(*describe),
            "> GRD[grids/dem]\n> GRD_DIMS[ R3 x C4 ]\n> GRD_CELL[ TYPE: 2 , SIZE: 10 ]\n");
  EXPECT_EQ(LinesOf(*kill), "> GRD[grids/dem]\n");
}

TEST(DumpTest, GridCreateAndCopy) {
  auto create = WithBase<CVtrPk_GridCreate>(GridLoad);
  create->m_GridName = "new";
  create->m_GrdCellType = 1;
  create->m_GrdCountY = 5;
  create->m_GrdCountX = 6;
  create->m_CoordXLL = 1.5;
  create->m_CoordYLL = 2.5;
  create->m_CellSize = 0.125;
  create->m_BlockOnly = true;
  EXPECT_EQ(DumpOf(*create), std::string(kBaseLines) +
                                 "  Grid name   : new\n"
                                 "  Cell type   : 1\n"
                                 "  Row count   : 5\n"
                                 "  Col count   : 6\n"
                                 "  Y lower-left: 2.5\n"
                                 "  X lower-left: 1.5\n"
                                 "  Cell size   : 0.125\n"
                                 "  Block only  : 1\n");
  EXPECT_EQ(LinesOf(*create),
            "> GRD[new]\n> GRD_DIMS[ R5 x C6 ]\n> GRD_CELL[ TYPE: 1 , SIZE: 0.125 ]\n");

  auto copy = WithBase<CVtrPk_GridCopy>(GridLoad);
  copy->m_SrcGridName = "a";
  copy->m_DstGridName = "b";
  EXPECT_EQ(DumpOf(*copy), std::string(kBaseLines) +
                               "  Source grid name      : a\n"
                               "  Destination grid name : b\n");
  EXPECT_EQ(LinesOf(*copy), "> GRD_SRC[a]\n> GRD_DST[b]\n");
}

TEST(DumpTest, GridListLines) {
  struct Case {
    const char* root;
    std::vector<std::string> names;
    const char* lines;
  };
  // The two choices are independent: an empty root drops the ROOT line, and an empty name list
  // puts a notice in place of the numbered names. Numbering starts at 0 with or without a root.
  const Case cases[] = {
      {"", {}, "> No grids found.\n"},
      {"", {"a", "b"}, "> 0. a\n> 1. b\n"},
      {"top", {}, "> ROOT: top\n> No grids found.\n"},
      {"top", {"x"}, "> ROOT: top\n> 0. x\n"},
  };
  for (const Case& c : cases) {
    auto list = WithBase<CVtrPk_GridList>(GridLoad);
    list->m_Root = c.root;
    list->m_GridNames = c.names;
    EXPECT_EQ(LinesOf(*list), c.lines) << c.root << " " << c.names.size();
    EXPECT_EQ(DumpOf(*list), kBaseLines);  // the list dumps the base lines only
  }
}

TEST(DumpTest, BlockOpDumpAndLines) {
  auto block = SampleBlockOp();
  // SampleBlockOp has cell type 1 with integer cells; these lines turn it into a float block whose
  // 6 cells fill its 2 x 3 size.
  block->m_GrdCellType = 2;
  block->m_BlkDataINT.clear();
  block->m_BlkDataFLT.assign(6, 1.0f);
  block->m_ActionID = GridLoad;  // reuse the base lines above
  EXPECT_EQ(DumpOf(*block), std::string(kBaseLines) +
                                "  Grid name     : blk\n"
                                "  Cell type     : 2\n"
                                "  Row count     : 2\n"
                                "  Col count     : 3\n"
                                "  Y lower-left  : 20.75\n"
                                "  X lower-left  : -10.5\n"
                                "  Cell size     : 0.5\n"
                                "    BlkMinY     : 10\n"
                                "    BlkMaxX     : 20\n"
                                "    MissingINT  : -9999\n"
                                "    MissingFLT  : -99.5\n"
                                "    Transparency: 2\n"
                                "    BlkDataINT  : 0 elements\n"
                                "    BlkDataFLT  : 6 elements\n");
  EXPECT_EQ(LinesOf(*block),
            "> GRD[blk]\n"
            "> BLK_DIMS[ START(R10 : C20) , SIZE(2 x 3) ]\n"
            "> BLK_CELL[ TYPE: 2 , SIZE: 0.5 ]\n");
}

TEST(DumpTest, AccessWindowPackets) {
  auto get = WithBase<CVtrPk_AccWndGet>(GridLoad);
  auto set = WithBase<CVtrPk_AccWndSet>(GridLoad);
  auto make = WithBase<CVtrPk_AccWndMake>(GridLoad);
  get->m_GridName = set->m_GridName = "w";
  testing_samples::SetWindow(get.get());
  testing_samples::SetWindow(set.get());
  testing_samples::SetWindow(make.get());
  // Kept apart from the grid name because CVtrPk_AccWndMake has none: its dump goes from the base
  // lines straight to the row count.
  const std::string window =
      "  Row count   : 30\n"
      "  Col count   : 40\n"
      "  Y lower-left: 2000.25\n"
      "  X lower-left: 1000.5\n"
      "  Cell size   : 2.5\n"
      "  Block only  : 1\n";
  EXPECT_EQ(DumpOf(*get), std::string(kBaseLines) + "  Grid name   : w\n" + window);
  EXPECT_EQ(DumpOf(*set), DumpOf(*get));
  EXPECT_EQ(DumpOf(*make), std::string(kBaseLines) + window);
  EXPECT_EQ(LinesOf(*get), "> GRD[w]\n> GRD_DIMS[ R30 x C40 ]\n> GRD_CELL[ SIZE: 2.5 ]\n");
  EXPECT_EQ(LinesOf(*set), LinesOf(*get));
  EXPECT_EQ(LinesOf(*make), "> GRD_DIMS[ R30 x C40 ]\n> GRD_CELL[ SIZE: 2.5 ]\n");
}

// Four line ends is the count of the base lines, so these packets add no line of their own to Dump
// and write nothing at all from DumpLine.
TEST(DumpTest, ControlPacketsWriteNoLines) {
  const PacketPtr packets[] = {MakeErrorReport(ErrPackNull),
                               WithBase<CVtrPk_PingServer>(PingServer),
                               WithBase<CVtrPk_TarvellionRetire>(TarvellionRetire)};
  for (const PacketPtr& p : packets) {
    EXPECT_EQ(LinesOf(*p), "");
    const std::string dump = DumpOf(*p);
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 4);
  }
}

// ClearData drops exactly the cell arrays: the archive after it equals the archive of the same
// packet with its arrays emptied by hand (and is unchanged for classes without arrays).
TEST(ClearDataTest, DropsOnlyCellArrays) {
  for (const PacketPtr& p : AllSamples()) {
    // Encoded before ClearData, which changes the packet in place; for a class without cell arrays
    // this is also the expected result.
    const std::string before = EncodePacket(p);
    p->ClearData();
    std::string expected = before;
    if (auto* op = dynamic_cast<CVtrPk_GridOp*>(p.get())) {
      EXPECT_TRUE(op->m_GrdDataINT.empty() && op->m_GrdDataFLT.empty());
      // A fresh sample has the same values as the one in AllSamples, so once its arrays are
      // emptied by hand, a difference in the archives means that ClearData touched some other
      // member.
      auto manual = SampleGridOp();
      manual->m_GrdDataINT.clear();
      manual->m_GrdDataFLT.clear();
      expected = EncodePacket(manual);
    } else if (auto* block = dynamic_cast<CVtrPk_BlockOp*>(p.get())) {
      EXPECT_TRUE(block->m_BlkDataINT.empty() && block->m_BlkDataFLT.empty());
      auto manual = SampleBlockOp();
      manual->m_BlkDataINT.clear();
      manual->m_BlkDataFLT.clear();
      expected = EncodePacket(manual);
    }
    EXPECT_EQ(EncodePacket(p), expected) << typeid(*p).name();
  }
}

}  // namespace
}  // namespace vantrel
