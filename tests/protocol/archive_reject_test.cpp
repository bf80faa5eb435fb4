// The strict reader: every malformed archive fails cleanly, never reads past its input and
// leaves the caller's packet alone; back-references to the packet object read no base members.

#include <gtest/gtest.h>

#include <memory>

#include "protocol/archive.h"
#include "tests/protocol/archive_bytes.h"
#include "tests/protocol/sample_packets.h"

namespace vantrel {
namespace {

using testing_bytes::Bytes;
using testing_bytes::Hex;

std::string PingArchive() {
  auto ping = std::make_shared<CVtrPk_PingServer>();
  ping->m_Signature = g_Signature;
  ping->m_ActionID = PingServer;
  ping->m_ActionType = atRequest;
  return EncodePacket(ping);
}

std::string Patched(std::string archive, std::size_t at, const std::string& bytes) {
  return archive.replace(at, bytes.size(), bytes);
}

// The ping archive with its key field (length and text, at offset 43) replaced by `key_field`.
std::string WithKeyField(const std::string& key_field) {
  std::string archive = PingArchive();
  return archive.replace(43, 4 + 26, key_field);
}

// Decodes from an exactly sized heap copy, so that a read past the end is a memory error under
// the sanitizers. Returns whether decoding succeeded; `*packet` must stay untouched on failure.
bool DecodeExact(const std::string& archive, PacketPtr* packet, std::string* error) {
  std::unique_ptr<char[]> copy(new char[archive.size() + 1]);
  std::copy(archive.begin(), archive.end(), copy.get());
  return DecodePacket(copy.get(), archive.size(), packet, error);
}

// Rejected, packet untouched, and (when `reason` is given) for that reason.
void ExpectRejected(const std::string& archive, const std::string& what,
                    const std::string& reason = "") {
  const PacketPtr sentinel = MakeErrorReport(ErrUnknown);
  PacketPtr packet = sentinel;
  std::string error;
  EXPECT_FALSE(DecodeExact(archive, &packet, &error)) << what;
  EXPECT_EQ(packet, sentinel) << what;
  EXPECT_FALSE(error.empty()) << what;
  EXPECT_NE(error.find(reason), std::string::npos) << what << ": " << error;
}

TEST(ArchiveRejectTest, MalformedArchives) {
  const std::string ping = PingArchive();

  auto empty_op = testing_samples::SampleGridOp();
  empty_op->m_GrdDataINT.clear();
  empty_op->m_GrdDataFLT.clear();
  const std::string op = EncodePacket(empty_op);  // ends with the two counts
  auto list = testing_samples::SampleGridList();
  list->m_GridNames.clear();
  const std::string names = EncodePacket(list);  // ends with preamble, count, item version

  struct Case {
    const char* what;
    std::string archive;
    const char* reason;
  };
  const Case cases[] = {
      {"wrong signature", Patched(ping, 4, "S"), "signature"},
      {"signature length 21", Patched(ping, 0, Hex("15")), "signature"},
      {"library version 10", Patched(ping, 26, Hex("0a")), "version 10"},
      {"int of 2 bytes", Patched(ping, 28, Hex("02")), "sizes"},
      {"long of 8 bytes", Patched(ping, 29, Hex("08")), "sizes"},
      {"double of 4 bytes", Patched(ping, 31, Hex("04")), "sizes"},
      {"byte order not 1", Patched(ping, 32, Hex("00 00 00 01")), "byte order"},
      {"root tracking flag 1", Patched(ping, 36, Hex("01")), "root pointer marked as tracked"},
      {"root version 0 (old layout)", Patched(ping, 37, Hex("00")), "root version 0"},
      {"class id 3", Patched(ping, 41, Hex("03 00")), "class id 3"},
      {"class id 0", Patched(ping, 41, Hex("00 00")), "class id 0"},
      {"class id -2", Patched(ping, 41, Hex("fe ff")), "class id -2"},
      {"unknown key", WithKeyField(Bytes().Text("vantrel::CVtrPk_PingServeX").str()),
       "unknown class key"},
      {"empty key", WithKeyField(Hex("00 00 00 00")), "empty class key"},
      {"key of 128 characters", WithKeyField(Bytes().Text(std::string(128, 'k')).str()),
       "longer than 127"},
      {"key longer than the archive", WithKeyField(Hex("64 00 00 00") + "vantrel"), "ends early"},
      {"class tracking flag 2", Patched(ping, 73, Hex("02")), "tracking flag"},
      {"pointer object id 1", Patched(ping, 78, Hex("01")), "object id"},
      {"base object id 2", Patched(ping, 87, Hex("02")), "object id"},
      {"text longer than the archive", Patched(ping, 91, Hex("ff ff ff 00")), "ends inside"},
      {"trailing byte", ping + "x", "trailing"},
      {"trailing byte after empty pointer", EncodePacket(PacketPtr()) + Hex("00"), "trailing"},
      {"cell count beyond the bytes left", Patched(op, op.size() - 8, Hex("ff ff ff ff")),
       "exceeds the bytes left"},
      {"cell count one beyond", Patched(op, op.size() - 8, Hex("02 00 00 00")),
       "exceeds the bytes left"},
      {"text array count beyond the bytes left",
       Patched(names, names.size() - 8, Hex("ff ff ff 3f")), "exceeds the bytes left"},
      {"tracked text array", Patched(names, names.size() - 13, Hex("01")), "tracked"},
  };
  for (const Case& c : cases) ExpectRejected(c.archive, c.what, c.reason);
}

// Every prefix of a complete archive is rejected: the reader notices the end wherever it falls.
TEST(ArchiveRejectTest, TruncationAtEveryLength) {
  const PacketPtr packets[] = {testing_samples::SampleGridOp(), testing_samples::SampleBlockOp(),
                               testing_samples::SampleGridList(), MakeErrorReport(ErrPackNull)};
  for (const PacketPtr& p : packets) {
    const std::string archive = EncodePacket(p);
    for (std::size_t length = 0; length < archive.size(); ++length) {
      ExpectRejected(archive.substr(0, length),
                     std::string(typeid(*p).name()) + " cut at " + std::to_string(length));
    }
  }
}

// A second object id 0 for the base part refers back to the packet object: no base members
// follow, and the packet keeps the defaults for them.
TEST(ArchiveBackReferenceTest, BasePartReferringToThePacketReadsNoBaseMembers) {
  const std::string ping = PingArchive();
  const std::string back_ref = ping.substr(0, 87) + Hex("00 00 00 00");  // ends after the id

  PacketPtr packet;
  std::string error;
  ASSERT_TRUE(DecodeExact(back_ref, &packet, &error)) << error;
  ASSERT_EQ(typeid(*packet), typeid(CVtrPk_PingServer));
  EXPECT_EQ(packet->m_Signature, "UNKNOWN");
  EXPECT_EQ(packet->m_ActionID, Unknown);
  EXPECT_EQ(packet->m_ActionType, atUnknown);
  EXPECT_EQ(packet->m_ErrorCode, ErrNone);

  // With the base members still present they are bytes after the packet.
  ExpectRejected(Patched(ping, 87, Hex("00 00 00 00")), "base members after a back-reference");
}

TEST(ArchiveBackReferenceTest, GridOpPartsReferringBack) {
  auto op = testing_samples::SampleGridOp();
  Bytes head;
  head.Header().Root().I16(2).Text("vantrel::CVtrPk_GridOp").Object(0);
  Bytes own;  // GridOp's own members
  own.I32(-7).F32(1.5f).U32(1).I32(42).U32(0);

  // The CVtrPacket part refers back to the GridDescribe part (id 1): description, no base.
  Bytes describe_only = head;
  describe_only.Object(1)
      .Object(1)
      .Text("g")
      .I32(1)
      .I32(2)
      .I32(3)
      .F64(4)
      .F64(5)
      .F64(6)
      .F64(7)
      .F64(8)
      .F64(9)
      .F64(10)
      .Append(own.str());
  PacketPtr packet;
  std::string error;
  ASSERT_TRUE(DecodeExact(describe_only.str(), &packet, &error)) << error;
  auto* a = dynamic_cast<CVtrPk_GridOp*>(packet.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->m_Signature, "UNKNOWN");
  EXPECT_EQ(a->m_GridName, "g");
  EXPECT_EQ(a->m_StatStdDev, 10);
  EXPECT_EQ(a->m_MissingINT, -7);
  ASSERT_EQ(a->m_GrdDataINT.size(), 1u);
  EXPECT_EQ(a->m_GrdDataINT[0], 42);

  // The GridDescribe part refers back to the packet (id 0): only GridOp's own members follow.
  Bytes own_only = head;
  own_only.Object(0).Append(own.str());
  ASSERT_TRUE(DecodeExact(own_only.str(), &packet, &error)) << error;
  auto* b = dynamic_cast<CVtrPk_GridOp*>(packet.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->m_Signature, "UNKNOWN");
  EXPECT_EQ(b->m_GridName, "");
  EXPECT_EQ(b->m_MissingFLT, 1.5f);
  EXPECT_EQ(b->m_GrdDataINT.size(), 1u);
}

}  // namespace
}  // namespace vantrel
