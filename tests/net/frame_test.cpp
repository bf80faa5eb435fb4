// The frame header in both directions: what a peer may send, and what the server writes.
#include "net/frame.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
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

// The header read through a stream, as a stream-based peer reads it.
bool StreamRead(const std::string& header, uint32_t* size) {
  std::istringstream stream(header);
  unsigned int value = 0;
  stream >> std::hex >> value;
  if (stream.fail()) return false;
  *size = value;
  return true;
}

TEST(FrameHeader, AgreesWithAStreamReadOnMixedHeaders) {
  // Headers drawn from blanks, digits, signs, base prefixes and other white space, so that both
  // the common form and every odd one are compared with what a stream makes of them.
  const std::string alphabet = "  0123456789abcdefABCDEFxX+-g\t\n";
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int n = 0; n < 20000; ++n) {
    std::string header(kFrameHeaderSize, ' ');
    // Most headers start with blanks, as real ones do.
    const std::size_t blanks = random() % (kFrameHeaderSize + 1);
    for (std::size_t i = blanks; i < kFrameHeaderSize; ++i) header[i] = alphabet[pick(random)];
    SCOPED_TRACE("header \"" + header + "\"");
    uint32_t expected = 0, size = 0;
    const bool accepted = StreamRead(header, &expected);
    ASSERT_EQ(ParseFrameHeader(header.data(), &size), accepted);
    if (accepted) {
      ASSERT_EQ(size, expected);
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
      {0, "       0"},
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
