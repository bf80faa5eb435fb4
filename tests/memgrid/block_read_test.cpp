// Block reads from solid and hollow layers over stored integer and float grids: blocks inside,
// partly and wholly outside the window, in every requested cell type, checked cell by cell
// against the stored cells.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>

#include "memgrid/cell_rules.h"
#include "memgrid/mem_grid_hollow.h"
#include "memgrid/mem_grid_solid.h"
#include "storage/gio.h"
#include "tests/memgrid/layer_fixture.h"

namespace vantrel {
namespace memgrid_test {
namespace {

enum class Kind { kSolid, kHollow };

std::unique_ptr<CVtrMemGrid> MakeLayer(Kind kind, const std::string& path) {
  if (kind == Kind::kSolid) return std::make_unique<CVtrMemGrid_Solid>(path, nullptr);
  return std::make_unique<CVtrMemGrid_Hollow>(path, nullptr);
}

// Stored cells: the first row holds the truncation cases, (1, 2) is missing.
std::vector<int32_t> IntCellsOfTest() {
  std::vector<int32_t> cells;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 5; ++c) cells.push_back(r * 10 + c - 3);
  }
  cells[1 * 5 + 2] = CGIO::MissingInt();
  return cells;
}

std::vector<float> FloatCellsOfTest() {
  std::vector<float> cells = {2.9f, -2.9f, 0.5f, -0.5f, 7.0f};
  for (int r = 1; r < 4; ++r) {
    for (int c = 0; c < 5; ++c) cells.push_back(r * 10 + c + 0.25f);
  }
  cells[1 * 5 + 2] = CGIO::MissingFloat();
  return cells;
}

struct BlockCase {
  int32_t row, col, rows, cols;
};
constexpr BlockCase kBlocks[] = {
    {0, 0, 4, 5},    // the whole layer
    {1, 1, 2, 3},    // inside
    {-1, -2, 3, 4},  // over the north-west corner
    {2, 3, 4, 4},    // over the south-east corner
    {-1, -1, 6, 7},  // larger than the layer on every side
    {10, 10, 2, 2},  // wholly outside, south-east
    {-5, 0, 2, 5},   // wholly outside, north
    {0, 5, 4, 1},    // the column just east of the layer
    {0, 0, 0, 5},    // no rows
};

class BlockReadTest : public LayerTest,
                      public ::testing::WithParamInterface<std::tuple<Kind, int32_t>> {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    if (IsSkipped()) return;
    m_Path = GridPath("g");
    if (GridType() == 1) {
      m_Int = IntCellsOfTest();
      MakeIntGrid(m_Path, m_Int);
    } else {
      m_Float = FloatCellsOfTest();
      MakeFloatGrid(m_Path, m_Float);
    }
    m_Layer = MakeLayer(LayerKind(), m_Path);
    ASSERT_EQ(m_Layer->Open(""), ErrNone);
  }
  Kind LayerKind() const { return std::get<0>(GetParam()); }
  int32_t GridType() const { return std::get<1>(GetParam()); }

  // The stored cell (row, col) read as an integer, or as a float, in the packet's missing values.
  int32_t ExpectedInt(const CVtrPk_BlockOp& p, int64_t r, int64_t c) const {
    const std::size_t k = static_cast<std::size_t>(r * kCols + c);
    const int32_t v = GridType() == 1 ? m_Int[k]
                                      : FloatAsInt(m_Float[k], CGIO::MissingFloat(), CGIO::MissingInt());
    return v == CGIO::MissingInt() ? p.m_MissingINT : v;
  }
  float ExpectedFloat(const CVtrPk_BlockOp& p, int64_t r, int64_t c) const {
    const std::size_t k = static_cast<std::size_t>(r * kCols + c);
    const float v = GridType() == 1 ? IntAsFloat(m_Int[k], CGIO::MissingInt(), CGIO::MissingFloat())
                                    : m_Float[k];
    return v == CGIO::MissingFloat() ? p.m_MissingFLT : v;
  }

  std::string m_Path;
  std::vector<int32_t> m_Int;
  std::vector<float> m_Float;
  std::unique_ptr<CVtrMemGrid> m_Layer;
};

TEST_P(BlockReadTest, CellsInsideComeFromTheGridAndOutsideAreMissing) {
  for (const BlockCase& b : kBlocks) {
    for (const int32_t asked : {0, 1, 2}) {
      SCOPED_TRACE(::testing::Message() << "block " << b.row << "," << b.col << " " << b.rows
                                        << "x" << b.cols << " asked type " << asked);
      auto p = BlockRequest(asked, b.row, b.col, b.rows, b.cols);
      ASSERT_EQ(m_Layer->GetBlock(p.get()), ErrNone);
      const int32_t type = asked == 0 ? GridType() : asked;
      ASSERT_EQ(p->m_GrdCellType, type);
      const std::size_t n = static_cast<std::size_t>(b.rows) * b.cols;
      ASSERT_EQ(p->m_BlkDataINT.size(), type == 1 ? n : 0u);
      ASSERT_EQ(p->m_BlkDataFLT.size(), type == 2 ? n : 0u);
      for (int64_t i = 0; i < b.rows; ++i) {
        for (int64_t j = 0; j < b.cols; ++j) {
          const int64_t r = b.row + i;
          const int64_t c = b.col + j;
          const bool inside = r >= 0 && r < kRows && c >= 0 && c < kCols;
          const std::size_t k = static_cast<std::size_t>(i * b.cols + j);
          if (type == 1) {
            EXPECT_EQ(p->m_BlkDataINT[k], inside ? ExpectedInt(*p, r, c) : p->m_MissingINT)
                << "cell " << r << "," << c;
          } else {
            EXPECT_EQ(p->m_BlkDataFLT[k], inside ? ExpectedFloat(*p, r, c) : p->m_MissingFLT)
                << "cell " << r << "," << c;
          }
        }
      }
    }
  }
}

// A request that already carries cells: the solid layer answers every cell, the hollow layer
// writes only the cells it shares with the block and leaves the request's own cells elsewhere.
TEST_P(BlockReadTest, CellsOutsideTheLayerAndCarriedByTheRequest) {
  auto p = BlockRequest(GridType(), -1, 3, 3, 4);  // rows -1..1, columns 3..6
  if (GridType() == 1) p->m_BlkDataINT.assign(12, 77);
  else p->m_BlkDataFLT.assign(12, 77.5f);
  ASSERT_EQ(m_Layer->GetBlock(p.get()), ErrNone);
  for (int64_t i = 0; i < 3; ++i) {
    for (int64_t j = 0; j < 4; ++j) {
      const int64_t r = i - 1;
      const int64_t c = j + 3;
      const bool inside = r >= 0 && c < kCols;
      const std::size_t k = static_cast<std::size_t>(i * 4 + j);
      const bool keeps_own = !inside && LayerKind() == Kind::kHollow;
      if (GridType() == 1) {
        EXPECT_EQ(p->m_BlkDataINT[k],
                  inside ? ExpectedInt(*p, r, c) : keeps_own ? 77 : p->m_MissingINT);
      } else {
        EXPECT_EQ(p->m_BlkDataFLT[k],
                  inside ? ExpectedFloat(*p, r, c) : keeps_own ? 77.5f : p->m_MissingFLT);
      }
    }
  }
}

TEST_P(BlockReadTest, HugeOrNegativeBlocksAnswerMemAllocAndTheLayerLives) {
  const BlockCase cases[] = {
      {0, 0, -1, 5}, {0, 0, 5, -1}, {0, 0, -2, -3},
      {0, 0, 2147483647, 2147483647},  // rows x columns beyond 32 bits
      {0, 0, 100000, 100000},          // more than one response can carry
      {2147483000, 2147483000, 1000, 1000},  // last row and column beyond int32
  };
  for (const BlockCase& b : cases) {
    auto p = BlockRequest(1, b.row, b.col, b.rows, b.cols);
    const int64_t cells = static_cast<int64_t>(b.rows) * b.cols;
    const ErrorCode expected = b.rows < 0 || b.cols < 0 || cells > 0xFFFFFFFFLL / 4
                                   ? ErrGridMemAlloc : ErrNone;
    EXPECT_EQ(m_Layer->GetBlock(p.get()), expected) << b.rows << "x" << b.cols;
  }
  EXPECT_EQ(m_Layer->m_Path, m_Path);
  auto p = BlockRequest(0, 0, 0, 1, 1);
  EXPECT_EQ(m_Layer->GetBlock(p.get()), ErrNone);
}

INSTANTIATE_TEST_SUITE_P(
    Layers, BlockReadTest,
    ::testing::Combine(::testing::Values(Kind::kSolid, Kind::kHollow), ::testing::Values(1, 2)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == Kind::kSolid ? "Solid" : "Hollow") +
             (std::get<1>(info.param) == 1 ? "IntGrid" : "FloatGrid");
    });

}  // namespace
}  // namespace memgrid_test
}  // namespace vantrel
