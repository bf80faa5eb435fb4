// Exact archive bytes: the documented examples and the layouts of the grid packets.

#include <gtest/gtest.h>

#include "protocol/archive.h"
#include "tests/protocol/archive_bytes.h"
#include "tests/protocol/sample_packets.h"

namespace vantrel {
namespace {

using testing_bytes::Bytes;
using testing_bytes::Hex;

// The ping request of the protocol documentation, offset by offset.
std::string PingRequestBytes() {
  // Fields start at these offsets: header 0, root preamble 36, class id 41, key 43, two object
  // preambles 73 and 82, signature 91, client text 107, action id 111, action type 115 and error
  // code 119. The tests below patch this string by those offsets, so a change in layout moves
  // their constants too.
  return Hex("16 00 00 00") + "serialization::archive" + Hex("09 00") + Hex("04 04 04 08") +
         Hex("01 00 00 00") + Hex("00") + Hex("01 00 00 00") + Hex("02 00") + Hex("1a 00 00 00") +
         "vantrel::CVtrPk_PingServer" + Hex("01") + Hex("00 00 00 00") + Hex("00 00 00 00") +
         Hex("01") + Hex("00 00 00 00") + Hex("01 00 00 00") + Hex("0c 00 00 00") + "vantrel_v1.3" +
         Hex("00 00 00 00") + Hex("07 00 00 00") + Hex("01 00 00 00") + Hex("01 00 00 00");
}

// Leaves the client text and error code at their defaults, which the expected bytes show as length
// 0 and code 1.
template <class T>
std::shared_ptr<T> Control(ActionID id) {
  auto p = std::make_shared<T>();
  p->m_Signature = g_Signature;
  p->m_ActionID = id;
  p->m_ActionType = atRequest;
  return p;
}

TEST(ArchiveGoldenTest, PingRequestAndResponse) {
  auto ping = Control<CVtrPk_PingServer>(PingServer);
  const std::string request = EncodePacket(ping);
  ASSERT_EQ(request.size(), 123u);
  EXPECT_EQ(request, PingRequestBytes());
  EXPECT_EQ(EncodedSize(ping.get()), 123u);

  ping->m_ActionType = atResponse;
  ping->m_ErrorCode = ErrPackVersion;
  std::string expected = PingRequestBytes();
  // Action type and error code are adjacent, so one 8-byte replacement covers both and the length
  // stays 123.
  expected.replace(115, 8, Hex("02 00 00 00 ee d8 ff ff"));  // -10002
  EXPECT_EQ(EncodePacket(ping), expected);
}

TEST(ArchiveGoldenTest, RetireRequest) {
  std::string expected = PingRequestBytes();
  // The key's length prefix is replaced together with its text. The new key has 32 characters
  // against 26, hence 123 + 6 = 129 bytes.
  expected.replace(43, 4 + 26, Bytes().Text("vantrel::CVtrPk_TarvellionRetire").str());
  // Counted from the end, because the longer key has shifted the action id from offset 111 to 117.
  expected.replace(expected.size() - 12, 4, Hex("0f 00 00 00"));
  const std::string archive = EncodePacket(Control<CVtrPk_TarvellionRetire>(TarvellionRetire));
  EXPECT_EQ(archive.size(), 129u);
  EXPECT_EQ(archive, expected);
}

TEST(ArchiveGoldenTest, EmptyPointer) {
  // Class id -1 (ff ff) ends the archive: 36 + 5 + 2 = 43 bytes, with no key, object preamble or
  // members.
  const std::string expected =
      Hex("16000000") + "serialization::archive" + Hex("0900 04040408 01000000 00 01000000 ffff");
  EXPECT_EQ(expected.size(), 43u);
  EXPECT_EQ(EncodePacket(PacketPtr()), expected);
  EXPECT_EQ(EncodedSize(nullptr), 43u);
}

TEST(ArchiveGoldenTest, ErrorReportHasClassIdOneAndNoKey) {
  // With no key and a single object preamble the size is 36 + 5 + 2 + 9 + 16 + 4 + 12 = 84.
  const std::string expected =
      Bytes().Header().Root().I16(1).Object(0).Base("vantrel_v1.3", "", 8, 2, ErrPackNull).str();
  const std::string archive = EncodePacket(MakeErrorReport(ErrPackNull));
  EXPECT_EQ(archive.size(), 84u);
  EXPECT_EQ(archive, expected);
}

// The members of a described grid as the samples set them.
Bytes& DescriptionMembers(Bytes& b) {
  // Appends to the caller's object and returns it, so more fields can be chained on. The block
  // takes 81 bytes: 13 of text, 12 of integers and 56 of doubles.
  return b.Text("grids/dem")
      .I32(2)
      .I32(3)
      .I32(4)
      .F64(100.5)
      .F64(200.25)
      .F64(10)
      .F64(-1.5)
      .F64(9)
      .F64(5.5)
      .F64(2.25);
}

TEST(ArchiveGoldenTest, GridOpLayout) {
  auto op = testing_samples::SampleGridOp();
  Bytes head;
  // One preamble per inheritance level, outermost first: the packet is object 0, its GridDescribe
  // part 1 and its base part 2. Members then follow in the opposite order, base first.
  head.Header().Root().I16(2).Text("vantrel::CVtrPk_GridOp").Object(0).Object(1).Object(2);
  head.Base(g_Signature, "client 2", GridLoad, atResponse, ErrGridCannotRead);
  DescriptionMembers(head).I32(-2147483647).F32(-3.5f);

  Bytes with_cells = head;
  // The minimum is written as a subtraction because 2147483648 does not fit an int32_t before the
  // minus sign applies.
  with_cells.U32(5).I32(1).I32(-2).I32(3).I32(2147483647).I32(-2147483647 - 1);
  with_cells.U32(3).F32(0.5f).F32(-1.25f).F32(1e30f);
  EXPECT_EQ(EncodePacket(op), with_cells.str());

  op->m_GrdDataINT.clear();
  op->m_GrdDataFLT.clear();
  Bytes empty = head;
  empty.U32(0).U32(0);  // two counts, no elements
  EXPECT_EQ(EncodePacket(op), empty.str());
}

TEST(ArchiveGoldenTest, GridKillIsGridDescribeWithOneMoreBasePreamble) {
  auto describe = testing_samples::WithBase<CVtrPk_GridDescribe>(GridKill);
  // Both packets carry the same action id, so only the key and the extra preamble can differ.
  auto kill = testing_samples::WithBase<CVtrPk_GridKill>(GridKill);
  testing_samples::SetDescription(describe.get());
  testing_samples::SetDescription(kill.get());

  Bytes d;
  d.Header().Root().I16(2).Text("vantrel::CVtrPk_GridDescribe").Object(0).Object(1);
  d.Base(g_Signature, "client 4", GridKill, atResponse, ErrGridCannotRead);
  DescriptionMembers(d);
  Bytes k;
  k.Header().Root().I16(2).Text("vantrel::CVtrPk_GridKill").Object(0).Object(1).Object(2);
  k.Base(g_Signature, "client 4", GridKill, atResponse, ErrGridCannotRead);
  DescriptionMembers(k);
  EXPECT_EQ(EncodePacket(describe), d.str());
  EXPECT_EQ(EncodePacket(kill), k.str());
}

TEST(ArchiveGoldenTest, GridListWritesTextArrayPreamble) {
  auto list = testing_samples::SampleGridList();
  Bytes head;
  head.Header().Root().I16(2).Text("vantrel::CVtrPk_GridList").Object(0).Object(1);
  head.Base(g_Signature, "client 11", GridList, atResponse, ErrGridCannotRead).Text("root/sub");

  Bytes with_names = head;
  // Unlike cell arrays, which have just a count, a text array has a tracking flag and version
  // before its count and an item version after it.
  with_names.U8(0).U32(0).U32(3).U32(0).Text("a").Text("").Text("grid with blanks");
  EXPECT_EQ(EncodePacket(list), with_names.str());

  list->m_GridNames.clear();
  Bytes no_names = head;
  no_names.U8(0).U32(0).U32(0).U32(0);  // preamble, count 0, item version 0
  EXPECT_EQ(EncodePacket(list), no_names.str());
}

TEST(ArchiveGoldenTest, AccWndSetAndGetDifferInKeyAndActionIdOnly) {
  auto get = testing_samples::WithBase<CVtrPk_AccWndGet>(AccWndGet);
  auto set = testing_samples::WithBase<CVtrPk_AccWndSet>(AccWndSet);
  // Client texts must match, and id_at below counts the four letters of "same".
  get->m_ClientText = set->m_ClientText = "same";
  get->m_GridName = set->m_GridName = "w";
  testing_samples::SetWindow(get.get());
  testing_samples::SetWindow(set.get());

  std::string expected = EncodePacket(get);
  // Header, root preamble, class id and key length put the key text at 47. Both keys have 25
  // characters, so swapping them moves nothing after them.
  const std::size_t key_at = 36 + 5 + 2 + 4;
  ASSERT_EQ(expected.substr(key_at, 25), "vantrel::CVtrPk_AccWndGet");
  expected.replace(key_at, 25, "vantrel::CVtrPk_AccWndSet");
  // Skips the key, two object preambles, the signature and the client text: 47 + 25 + 9 + 9 + 16 +
  // 8 = 114.
  const std::size_t id_at = key_at + 25 + 9 + 9 + (4 + 12) + (4 + 4);
  expected.replace(id_at, 4, Hex("0c 00 00 00"));
  EXPECT_EQ(EncodePacket(set), expected);
}

TEST(ArchiveGoldenTest, EncodeAppendsAndUnregisteredClassThrows) {
  std::string out = "framed:";
  EncodePacket(MakeErrorReport(ErrPackNull).get(), &out);
  EXPECT_EQ(out.substr(0, 7), "framed:");
  EXPECT_EQ(out.size(), 7u + 84u);

  // Deriving from a registered class is not enough: the object's own type must be registered, and
  // the output stays empty when it is not.
  struct Unregistered : CVtrPk_GridOp {};
  Unregistered stranger;
  std::string ignored;
  EXPECT_THROW(EncodePacket(&stranger, &ignored), std::runtime_error);
  EXPECT_TRUE(ignored.empty());
}

}  // namespace
}  // namespace vantrel
