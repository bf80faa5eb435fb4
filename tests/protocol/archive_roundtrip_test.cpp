// Every class survives encode, decode, encode with the same bytes, and older archive headers
// that the reader accepts decode to the same packet.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>

#include "protocol/archive.h"
#include "tests/protocol/archive_bytes.h"
#include "tests/protocol/sample_packets.h"

namespace vantrel {
namespace {

using testing_bytes::Bytes;
using testing_bytes::Hex;

PacketPtr Decode(const std::string& archive) {
  PacketPtr packet;
  std::string error;
  EXPECT_TRUE(DecodePacket(archive.data(), archive.size(), &packet, &error)) << error;
  return packet;
}

TEST(ArchiveRoundTripTest, EveryClassWithAllMembersSet) {
  const std::vector<PacketPtr> samples = testing_samples::AllSamples();
  ASSERT_EQ(samples.size(), 13u);
  for (const PacketPtr& sample : samples) {
    SCOPED_TRACE(typeid(*sample).name());
    const std::string archive = EncodePacket(sample);
    EXPECT_EQ(EncodedSize(sample.get()), archive.size());
    const PacketPtr decoded = Decode(archive);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(typeid(*decoded), typeid(*sample));
    EXPECT_EQ(EncodePacket(decoded), archive);
    // The dump shows the base and description members in readable form.
    std::ostringstream a, b;
    sample->Dump(a);
    decoded->Dump(b);
    EXPECT_EQ(a.str(), b.str());
  }
}

TEST(ArchiveRoundTripTest, CellsAndSpecialFloatsSurviveBitForBit) {
  auto op = testing_samples::SampleGridOp();
  const float specials[] = {-0.0f, std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::denorm_min(), -3.4028235e38f};
  op->m_GrdDataFLT.assign(std::begin(specials), std::end(specials));
  op->m_GrdDataINT.resize(100000);
  for (std::size_t i = 0; i < op->m_GrdDataINT.size(); ++i) {
    op->m_GrdDataINT[i] = static_cast<int32_t>(i * 2654435761u);
  }
  const PacketPtr decoded = Decode(EncodePacket(op));
  auto* back = dynamic_cast<CVtrPk_GridOp*>(decoded.get());
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->m_GrdDataINT.size(), op->m_GrdDataINT.size());
  EXPECT_TRUE(
      std::equal(op->m_GrdDataINT.begin(), op->m_GrdDataINT.end(), back->m_GrdDataINT.begin()));
  ASSERT_EQ(back->m_GrdDataFLT.size(), 4u);
  EXPECT_EQ(std::memcmp(back->m_GrdDataFLT.data(), specials, sizeof specials), 0);
  EXPECT_EQ(back->m_MissingINT, -2147483647);
  EXPECT_EQ(back->m_CoordYLL, 200.25);
}

TEST(ArchiveRoundTripTest, EmptyPointerDecodesToEmptyPacket) {
  PacketPtr packet = MakeErrorReport(ErrUnknown);
  std::string error;
  const std::string archive = EncodePacket(PacketPtr());
  ASSERT_TRUE(DecodePacket(archive.data(), archive.size(), &packet, &error)) << error;
  EXPECT_FALSE(packet);
}

// Header and preamble variants that the reading rules accept; each must give the ping packet.
TEST(ArchiveRoundTripTest, AcceptedHeaderVariants) {
  auto ping = std::make_shared<CVtrPk_PingServer>();
  ping->m_Signature = g_Signature;
  ping->m_ActionID = PingServer;
  ping->m_ActionType = atRequest;
  const std::string v9 = EncodePacket(ping);
  const std::string after_version = v9.substr(28);

  struct Case {
    const char* what;
    std::string archive;
  };
  std::string root_version_2 = v9;
  root_version_2[37] = 2;
  const Case cases[] = {
      {"version 8 in two bytes", v9.substr(0, 26) + Hex("08 00") + after_version},
      {"version 7 in two bytes", v9.substr(0, 26) + Hex("07 00") + after_version},
      {"version 7 in one byte", v9.substr(0, 26) + Hex("07") + after_version},
      {"root class version 2", root_version_2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PacketPtr decoded = Decode(c.archive);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(typeid(*decoded), typeid(CVtrPk_PingServer));
    EXPECT_EQ(EncodePacket(decoded), v9);
  }
}

// Archives of library versions 4 and 5 write the version in one byte and carry an item version
// after each cell array's count.
TEST(ArchiveRoundTripTest, OldNumericArraysCarryItemVersion) {
  auto block = testing_samples::SampleBlockOp();
  block->m_BlkDataFLT.clear();
  const std::string v9 = EncodePacket(block);
  // The archive ends with the INT count, its 6 cells and the FLT count.
  const std::size_t int_count_at = v9.size() - (4 + 6 * 4 + 4);
  std::string v5 = v9.substr(0, 26) + Hex("05") + v9.substr(28, int_count_at - 28);
  v5 += v9.substr(int_count_at, 4) + Hex("00000000") + v9.substr(int_count_at + 4, 6 * 4);
  v5 += Hex("00000000 00000000");  // FLT: count 0, item version 0
  const PacketPtr decoded = Decode(v5);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(EncodePacket(decoded), v9);
}

}  // namespace
}  // namespace vantrel
