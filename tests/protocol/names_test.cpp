// Enumeration names, packet construction, the factories and the checked downcast.

#include <gtest/gtest.h>

#include "protocol/packet.h"
#include "protocol/packets.h"

namespace vantrel {
namespace {

// Holds a plain int32_t rather than an enumeration, so that the tables can list numbers that have
// no enumerator.
struct NameCase {
  int32_t value;
  const char* name;
};

// The fallback text is itself 17 characters long, so it lines up with the padded names. Id 0 is a
// real entry named Unknown, while 1 falls in the gap before GridLoad and gets the fallback, like
// -1 and 17.
TEST(NamesTest, ActionIDNamesArePaddedTo17) {
  const NameCase cases[] = {
      {0, "Unknown          "},  {1, "Unknown Action ID"},  {-1, "Unknown Action ID"},
      {17, "Unknown Action ID"}, {2, "GridLoad         "},  {7, "PingServer       "},
      {8, "ErrorReport      "},  {15, "TarvellionRetire "}, {16, "AccWndGet        "},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(ActionIDName(c.value), c.name) << c.value;
    EXPECT_EQ(ActionIDName(c.value).size(), 17u) << c.value;
  }
  // Ids 2 to 16 have no gap: one without a name would give the fallback here.
  for (int32_t id = 2; id <= 16; ++id) EXPECT_NE(ActionIDName(id), "Unknown Action ID") << id;
}

TEST(NamesTest, ActionTypeNames) {
  const NameCase cases[] = {
      {0, "atUnknown "},      {1, "atRequest "},       {2, "atResponse"},
      {3, "unknown aid_val"}, {-1, "unknown aid_val"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(ActionTypeName(c.value), c.name) << c.value;
}

// ErrNone is 1, so 0 counts as an unknown value, and so do the numbers just outside -10019 to
// -10001. The fallback is 19 characters long and is not padded.
TEST(NamesTest, ErrorCodeNamesArePaddedTo28) {
  const NameCase cases[] = {
      {1, "ErrNone                     "},
      {-10001, "ErrUnknown                  "},
      {-10005, "ErrPackMalformed            "},
      {-10014, "ErrGridAccessWindowExists   "},
      {-10019, "ErrTarvellionRetireBadIOMode"},
      {0, "Unknown error value"},
      {-10000, "Unknown error value"},
      {-10020, "Unknown error value"},
      {2, "Unknown error value"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(ErrorCodeName(c.value), c.name) << c.value;
  // As the fallback has only 19 characters, this length check also proves that each code in the
  // range has a name.
  for (int32_t code = -10019; code <= -10001; ++code) {
    EXPECT_EQ(ErrorCodeName(code).size(), 28u) << code;
  }
}

TEST(PacketTest, DefaultsAndConstructor) {
  const CVtrPacket fresh;
  EXPECT_EQ(fresh.m_Signature, "UNKNOWN");
  EXPECT_EQ(fresh.m_ClientText, "");
  EXPECT_EQ(fresh.m_ActionID, Unknown);
  EXPECT_EQ(fresh.m_ActionType, atUnknown);
  EXPECT_EQ(fresh.m_ErrorCode, ErrNone);

  const CVtrPacket made(atRequest, GridList, "sig");
  EXPECT_EQ(made.m_Signature, "sig");
  EXPECT_EQ(made.m_ClientText, "");
  EXPECT_EQ(made.m_ActionID, GridList);
  EXPECT_EQ(made.m_ActionType, atRequest);
  EXPECT_EQ(made.m_ErrorCode, ErrNone);

  const CVtrPk_GridOp op;  // derived classes start from the base defaults
  EXPECT_EQ(op.m_Signature, "UNKNOWN");
  EXPECT_TRUE(op.m_GridName.empty());
  EXPECT_TRUE(op.m_GrdDataINT.empty());
  EXPECT_TRUE(op.m_GrdDataFLT.empty());
}

// An error report is exactly a CVtrPacket: typeid would tell a derived class apart. The ASSERT
// comes first because the lines after it dereference the pointer.
TEST(PacketTest, MakeErrorReport) {
  const PacketPtr report = MakeErrorReport(ErrPackNull);
  ASSERT_TRUE(report);
  EXPECT_EQ(typeid(*report), typeid(CVtrPacket));
  EXPECT_EQ(report->m_Signature, "vantrel_v1.3");
  EXPECT_EQ(report->m_ActionID, ErrorReport);
  EXPECT_EQ(report->m_ActionType, atResponse);
  EXPECT_EQ(report->m_ErrorCode, -10004);
  EXPECT_EQ(report->m_ClientText, "");

  // PingServer has a packet class of its own, yet MakePacket gives the base class; ClassChecks
  // below relies on this.
  const PacketPtr made = MakePacket(atRequest, PingServer);
  EXPECT_EQ(typeid(*made), typeid(CVtrPacket));
  EXPECT_EQ(made->m_Signature, g_Signature);
  EXPECT_EQ(made->m_ErrorCode, ErrNone);
}

// Sets only the members that the cast tests depend on. The signature stays UNKNOWN, which does not
// keep CastPacket from succeeding.
template <class T>
std::shared_ptr<T> Request(ActionID id) {
  auto p = std::make_shared<T>();
  p->m_ActionType = atRequest;
  p->m_ActionID = id;
  return p;
}

// An empty packet gives null without touching the text, so after a null result the text may still
// be that of an earlier call.
TEST(CastPacketTest, EmptyPacketKeepsErrorText) {
  std::string error = "before";
  EXPECT_EQ(CastPacket<CVtrPk_GridOp>(nullptr, atRequest, error), nullptr);
  EXPECT_EQ(error, "before");
}

TEST(CastPacketTest, WrongActionType) {
  auto p = Request<CVtrPk_GridOp>(GridLoad);
  p->m_ActionType = atResponse;
  std::string error;
  EXPECT_EQ(CastPacket<CVtrPk_GridOp>(p, atRequest, error), nullptr);
  EXPECT_EQ(error, "Malformed packet, expecting ActionType = atResponse [1] got [2]\n");
}

TEST(CastPacketTest, ClassChecks) {
  std::string error = "stale";
  const PacketPtr op = Request<CVtrPk_GridOp>(GridLoad);
  // A cast to a base class is accepted: CVtrPk_GridOp derives from CVtrPk_GridDescribe, and the
  // result points to the same object.
  EXPECT_EQ(CastPacket<CVtrPk_GridDescribe>(op, atRequest, error), op.get());
  EXPECT_EQ(error, "");  // cleared on success

  EXPECT_EQ(CastPacket<CVtrPk_GridKill>(op, atRequest, error), nullptr);
  EXPECT_EQ(error, "Mismatched packet type for action id [2]\n");

  // AccWndGet and AccWndSet share their members but are not each other.
  const PacketPtr get = Request<CVtrPk_AccWndGet>(AccWndGet);
  EXPECT_EQ(CastPacket<CVtrPk_AccWndSet>(get, atRequest, error), nullptr);
  EXPECT_EQ(error, "Mismatched packet type for action id [16]\n");
  EXPECT_NE(CastPacket<CVtrPk_AccWndGet>(get, atRequest, error), nullptr);

  // The action id says PingServer but the object is a bare CVtrPacket, so the cast fails: the
  // object's class decides, not the id.
  const PacketPtr base = MakePacket(atRequest, PingServer);
  EXPECT_EQ(CastPacket<CVtrPk_PingServer>(base, atRequest, error), nullptr);
  EXPECT_EQ(error, "Mismatched packet type for action id [7]\n");
}

}  // namespace
}  // namespace vantrel
