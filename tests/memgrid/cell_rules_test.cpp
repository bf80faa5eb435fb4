// The conversions between cell types and the transparency table, on their own.
#include "memgrid/cell_rules.h"
#include "protocol/cell_select.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

namespace vantrel {
namespace {

constexpr int32_t kMissInt = -2147483647;
constexpr float kMissFloat = -FLT_MAX;

TEST(CellRulesTest, FloatReadAsIntTruncatesSaturatesAndKeepsMissing) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    int32_t out;
  };
  const Case cases[] = {
      {2.9f, 2},          {-2.9f, -2},        {0.5f, 0},        {-0.5f, 0},
      {7.0f, 7},          {kMissFloat, kMissInt},  // missing stays missing
      {std::numeric_limits<float>::quiet_NaN(), kMissInt},  // NaN is missing
      {-std::numeric_limits<float>::quiet_NaN(), kMissInt},
      // Beyond the range: its ends, -2147483646 and 2147483647, never the missing value.
      {3e9f, 2147483647},  {1e10f, 2147483647},  {kInf, 2147483647},  {2147483648.0f, 2147483647},
      {-3e9f, -2147483646}, {-1e10f, -2147483646}, {-kInf, -2147483646},
      {-2147483648.0f, -2147483646},
      // The largest floats inside the range truncate as they are.
      {2147483520.0f, 2147483520}, {-2147483520.0f, -2147483520},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloatAsInt(c.in, kMissFloat, kMissInt), c.out) << c.in;
  }
  // The missing values that map are the ones given, not any others.
  EXPECT_EQ(FloatAsInt(-9999.5f, -9999.5f, -9999), -9999);
  EXPECT_EQ(FloatAsInt(kMissFloat, -9999.5f, -9999), -2147483646);
  EXPECT_EQ(FloatAsInt(std::numeric_limits<float>::quiet_NaN(), -9999.5f, -9999), -9999);
}

TEST(CellRulesTest, IntReadAsFloatConvertsAndKeepsMissing) {
  struct Case {
    int32_t in;
    float out;
  };
  const Case cases[] = {{7, 7.0f}, {-3, -3.0f}, {0, 0.0f}, {kMissInt, kMissFloat}, {INT32_MIN, -2147483648.0f}};
  for (const Case& c : cases) EXPECT_EQ(IntAsFloat(c.in, kMissInt, kMissFloat), c.out) << c.in;
  EXPECT_EQ(IntAsFloat(-9999, -9999, -9999.5f), -9999.5f);
}

TEST(CellRulesTest, TransparencyTable) {
  // m = the block's missing value, M = the facade's.
  constexpr int32_t m = -9999;
  struct Case {
    int32_t transparency;
    int32_t cell;
    int32_t incoming;
    int32_t expected;
  };
  const Case cases[] = {
      {0, 5, m, kMissInt},        // replace: a missing incoming cell makes the cell missing
      {0, 5, 3, 3},               // replace
      {0, kMissInt, 3, 3},
      {1, 5, m, 5},               // transparent: missing incoming keeps the cell
      {1, 5, 3, 3},
      {2, 5, m, 5},               // add: missing incoming keeps the cell
      {2, 5, 3, 8},               // add
      {2, kMissInt, 3, 3},        // add onto a missing cell stores the incoming value itself
      // Integer sums saturate to -2147483646 .. 2147483647, never onto the missing value.
      {2, -2147483000, -647, -2147483646},
      {2, -2147483000, -646, -2147483646},
      {2, -2147483000, -645, -2147483645},
      {2, 2147483000, 1000, 2147483647},
      {2, 2147483647, 1, 2147483647},
      {2, 2147483647, 2147483647, 2147483647},
      {2, -2147483646, -2147483646, -2147483646},
      {2, 2147483647, -2147483646, 1},
      {2, INT32_MIN, 5, -2147483643},  // a cell below the range still sums
      {2, 5, kMissInt, 5},             // the facade's missing value adds nothing either
      {0, 5, kMissInt, kMissInt},      // while replace still stores it
      {3, 5, 3, 5},               // any other transparency keeps every cell
      {3, 5, m, 5},
      {-1, 5, 3, 5},
      {1000, 5, 3, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MergeCell(c.cell, c.incoming, m, kMissInt, MergeRuleFor(c.transparency)), c.expected)
        << "transparency " << c.transparency << " cell " << c.cell << " incoming " << c.incoming;
  }
}

TEST(CellRulesTest, FloatMergesAddInDoublePrecision) {
  const MergeRule add = MergeRuleFor(2);
  EXPECT_EQ(MergeCell(1.5f, 2.25f, -9999.5f, kMissFloat, add), 3.75f);
  EXPECT_EQ(MergeCell(kMissFloat, 2.25f, -9999.5f, kMissFloat, add), 2.25f);
  EXPECT_EQ(MergeCell(1.5f, -9999.5f, -9999.5f, kMissFloat, add), 1.5f);
  EXPECT_EQ(MergeCell(1.5f, -9999.5f, -9999.5f, kMissFloat, MergeRuleFor(0)), kMissFloat);
  EXPECT_EQ(MergeCell(1.5f, kMissFloat, -9999.5f, kMissFloat, add), 1.5f);
}

// A NaN coming in is a missing cell of the block under every transparency, whatever the
// block's missing value is, both in the loops for one rule and in the run-time merge.
TEST(CellRulesTest, ANanIncomingFloatIsAMissingCellOfTheBlock) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    int32_t transparency;
    float block_missing;
    float cell;
    float expected;
  };
  const Case cases[] = {
      {0, -9999.5f, 5, kMissFloat},
      {0, kMissFloat, 5, kMissFloat},
      {0, nan, 5, kMissFloat},
      {1, -9999.5f, 5, 5},
      {1, nan, 5, 5},
      {1, kMissFloat, kMissFloat, kMissFloat},
      {2, -9999.5f, 5, 5},
      {2, nan, 5, 5},
      {2, kMissFloat, kMissFloat, kMissFloat},
  };
  for (const Case& c : cases) {
    for (float incoming : {nan, -nan}) {
      const float got =
          MergeCell(c.cell, incoming, c.block_missing, kMissFloat, MergeRuleFor(c.transparency));
      EXPECT_EQ(got, c.expected) << "transparency " << c.transparency << " block missing "
                                 << c.block_missing << " cell " << c.cell;
    }
  }
  using A = MergeAction;
  EXPECT_EQ((MergeCellBy<A::kSetMissing, A::kSetIncoming>(5.0f, nan, -1.0f, kMissFloat)),
            kMissFloat);
  EXPECT_EQ((MergeCellBy<A::kKeep, A::kSetIncoming>(5.0f, nan, -1.0f, kMissFloat)), 5.0f);
  EXPECT_EQ((MergeCellBy<A::kKeep, A::kAddIncoming>(5.0f, nan, -1.0f, kMissFloat)), 5.0f);
}

// The vectorised copy and search for incoming cells: NaN is missing there (at every place of a
// run longer than a vector, with its tail), equality stays exact for everything else, and the
// plain copy and search keep the type's own ==.
TEST(CellRulesTest, IncomingCellCopiesAndSearchesTakeNanForMissing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr std::size_t kCount = 37;
  for (std::size_t at = 0; at < kCount; ++at) {
    for (float find : {kMissFloat, -9999.5f, nan}) {
      std::vector<float> cells(kCount, 2.5f);
      cells[at] = nan;
      std::vector<float> out(kCount);
      CopyReplacingMissing(cells.data(), kCount, find, out.data(), -1.0f);
      for (std::size_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(out[i], i == at ? -1.0f : 2.5f) << "at " << at << " find " << find;
      }
      EXPECT_TRUE(ContainsMissing(cells.data(), kCount, find)) << at;
      EXPECT_FALSE(ContainsCell(cells.data(), kCount, find)) << at;
      CopyReplacing(cells.data(), kCount, find, out.data(), -1.0f);
      EXPECT_TRUE(std::isnan(out[at])) << at;
    }
  }
  std::vector<float> plain(kCount, 2.5f);
  plain[kCount - 1] = std::nextafter(-9999.5f, 0.0f);
  EXPECT_FALSE(ContainsMissing(plain.data(), kCount, -9999.5f));
  EXPECT_FALSE(ContainsMissing(plain.data(), kCount, nan));
  plain[3] = -9999.5f;
  EXPECT_TRUE(ContainsMissing(plain.data(), kCount, -9999.5f));
  const std::vector<int32_t> ints = {1, kMissInt, 3};
  std::vector<int32_t> int_out(3);
  CopyReplacingMissing(ints.data(), 3, kMissInt, int_out.data(), -9);
  EXPECT_EQ(int_out, (std::vector<int32_t>{1, -9, 3}));
  EXPECT_FALSE(ContainsMissing(ints.data(), 3, -9));
}

}  // namespace
}  // namespace vantrel
