// The fixed-width field codec and the gathered-transfer bookkeeping, against bytes spelled out
// by hand.
#include <gtest/gtest.h>

#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "protocol/coding.h"
#include "protocol/iovec_walk.h"

namespace vantrel {
namespace {

// Runs the field codec and AdvancePieces over tables of hand-worked cases, tracing each row so
// that a failure names its case. The codec goes both ways over one run of eight bytes: decoding
// its first bytes must give the row's value, and encoding that value must give the same bytes
// back. The second test lays a row's pieces end to end in one buffer, lets AdvancePieces change
// them and the first index in place, and compares both with the row.
TEST(CodingTest, FixedFieldsAreLittleEndianAtEveryWidth) {
  const unsigned char bytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const struct {
    int width;
    uint64_t value;
  } cases[] = {
      {0, 0},
      {1, 0x01},
      {2, 0x2301},
      {3, 0x452301},  // a width no format here uses still reads its bytes
      {4, 0x67452301},
      {6, 0xab8967452301},
      {8, 0xefcdab8967452301},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(coding::DecodeFixedWidth(bytes, c.width), c.value);
    unsigned char out[9];
    // The ninth byte is a guard: even at width 8, out[c.width] is inside the array and must still
    // hold 0x5a after encoding.
    std::fill(std::begin(out), std::end(out), 0x5a);
    coding::EncodeFixedWidth(out, c.value, c.width);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.width),
              std::string(reinterpret_cast<const char*>(bytes), c.width));
    EXPECT_EQ(out[c.width], 0x5a) << "wrote past its width";
  }
  EXPECT_EQ(coding::DecodeFixed16(bytes), 0x2301u);
  EXPECT_EQ(coding::DecodeFixed32(bytes), 0x67452301u);
  EXPECT_EQ(coding::DecodeFixed64(bytes), 0xefcdab8967452301u);
  // A value wider than its field keeps only its low bytes.
  unsigned char two[2];
  coding::EncodeFixedWidth(two, 0x12345678, 2);
  EXPECT_EQ(coding::DecodeFixed16(two), 0x5678u);
}

TEST(CodingTest, AdvancePiecesPassesWhatWasMovedAndTrimsThePieceCutInPart) {
  const struct {
    const char* name;
    std::vector<std::size_t> lengths;
    std::size_t first;
    std::size_t moved;
    std::size_t first_after;
    std::vector<std::size_t> lengths_after;
  } cases[] = {
      {"nothing moved", {4, 4}, 0, 0, 0, {4, 4}},
      {"part of the first", {4, 4}, 0, 3, 0, {1, 4}},
      {"exactly the first", {4, 4}, 0, 4, 1, {0, 4}},
      {"into the second", {4, 4, 4}, 0, 6, 1, {0, 2, 4}},
      {"everything", {4, 4}, 0, 8, 2, {0, 0}},
      {"from a later piece", {4, 4, 4}, 1, 5, 2, {4, 0, 3}},
      {"over an empty piece", {2, 0, 3}, 0, 4, 2, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> bytes(64);
    std::vector<iovec> pieces;
    std::vector<char*> starts;
    std::size_t at = 0;
    for (std::size_t n : c.lengths) {
      pieces.push_back({bytes.data() + at, n});
      // AdvancePieces moves iov_base, so the original starts are kept here to work out where each
      // piece must still end.
      starts.push_back(bytes.data() + at);
      at += n;
    }
    std::size_t first = c.first;
    // For "into the second", 6 bytes use up the 4 of piece 0 and 2 of piece 1, so first becomes 1
    // and the lengths {0, 2, 4}. For "from a later piece", counting starts at index 1, so piece 0
    // keeps its 4 bytes.
    AdvancePieces(pieces.data(), &first, c.moved);
    EXPECT_EQ(first, c.first_after);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].iov_len, c.lengths_after[i]) << "piece " << i;
      // Each piece still ends where it ended: only its start moved.
      EXPECT_EQ(static_cast<char*>(pieces[i].iov_base) + pieces[i].iov_len,
                starts[i] + c.lengths[i])
          << "piece " << i;
    }
  }
}

}  // namespace
}  // namespace vantrel
