// The frame header in both directions: what a peer may send, and what the server writes.
#include "net/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel {
namespace {

struct ParseCase {
  const char* header;  // exactly 8 characters
  bool accepted;
  uint32_t size;
};

TEST(FrameHeader, ParsesWhatStreamingPeersSend) {
  const ParseCase cases[] = {
      {"00000020", true, 0x20},        // leading zeros
      {"      20", true, 0x20},        // leading blanks, as the server writes it
      {"0000001A", true, 0x1a},        // upper-case digits
      {"      1a", true, 0x1a},        // lower-case digits
      {"ffffffff", true, 0xffffffffu},  // the largest length a header can announce
      {"1a      ", true, 0x1a},        // the number ends at the first non-digit
      {"12g45678", true, 0x12},        // ... whatever follows it
      {"        ", false, 0},          // eight blanks: no number
      {"g0000000", false, 0},          // a letter beyond f first
      {"xyzxyzxy", false, 0},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string("header \"") + c.header + "\"");
    uint32_t size = 12345;
    EXPECT_EQ(ParseFrameHeader(c.header, &size), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(size, c.size);
    }
  }
}

TEST(FrameHeader, ReadsNoMoreThanEightBytes) {
  // A digit right after the header belongs to the payload, not to the length.
  const char bytes[] = "      1a7";
  uint32_t size = 0;
  ASSERT_TRUE(ParseFrameHeader(bytes, &size));
  EXPECT_EQ(size, 0x1au);
}

TEST(FrameHeader, FormatsRightAlignedLowerCaseHex) {
  const struct {
    std::size_t size;
    const char* header;
  } cases[] = {
      {26, "      1a"},
      {4096, "    1000"},
      {123, "      7b"},
      {0xffffffffu, "ffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string header = FormatFrameHeader(c.size);
    EXPECT_EQ(header, c.header);
    uint32_t back = 0;
    ASSERT_TRUE(ParseFrameHeader(header.data(), &back));
    EXPECT_EQ(back, c.size);
  }
}

TEST(FrameHeader, RefusesSizesBeyondEightDigits) {
  EXPECT_EQ(FormatFrameHeader(std::size_t{0x100000000ull}), "");
}

}  // namespace
}  // namespace vantrel
