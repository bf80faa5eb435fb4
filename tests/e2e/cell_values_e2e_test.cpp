// Cell values at the edges of the integer range, in solid and in hollow mode: integer sums
// saturate inside the valid range and never land on the missing value; floats written into or
// read from integer cells map NaN and missing to missing and saturate beyond the range. And a
// grid read through a window of another cell size answers in the window's geometry throughout.
#include <cmath>
#include <limits>

#include <gdal.h>

#include "client/geotiff_file.h"
#include "tests/e2e/grid_e2e_helpers.h"

namespace vantrel {
namespace e2e {
namespace {

constexpr int32_t kLowest = -2147483646;  // the lowest valid integer cell
constexpr int32_t kHighest = 2147483647;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Mode {
  const char* name;
  const char* ram_ceiling_mb;  // 1: every 300 x 400 window is hollow; 8: solid
  bool hollow;
};
void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

class CellValuesE2eTest : public GridServerTest, public ::testing::WithParamInterface<Mode> {
 protected:
  std::map<std::string, std::string> Environment() override {
    return {{"VTR_RAM_CEILING_MB", GetParam().ram_ceiling_mb}};
  }
  void SetUp() override {
    GridServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto window = MakeWindow(300, 400);
    ASSERT_EQ(window->m_ErrorCode, ErrNone);
    ASSERT_EQ(window->m_BlockOnly, GetParam().hollow);
  }

  // Writes `cells` into row 0 of `name` from column 0 by `transparency`.
  template <class T>
  ErrorCode WriteRow(const std::string& name, const std::vector<T>& cells, int transparency) {
    constexpr bool is_int = std::is_same_v<T, int32_t>;
    auto block = Block(name, 0, 0, 1, static_cast<int>(cells.size()), is_int ? 1 : 2);
    block->m_Transparency = transparency;
    if constexpr (is_int) {
      block->m_BlkDataINT.assign(cells.begin(), cells.end());
    } else {
      block->m_BlkDataFLT.assign(cells.begin(), cells.end());
    }
    return Ask(block, BlockWrite)->m_ErrorCode;
  }

  // Row 0 of `name` from column 0, `count` cells read as integers.
  std::vector<int32_t> ReadIntRow(const std::string& name, std::size_t count) {
    auto read = Ask(Block(name, 0, 0, 1, static_cast<int>(count), 1), BlockLoad);
    EXPECT_EQ(read->m_ErrorCode, ErrNone);
    return std::vector<int32_t>(read->m_BlkDataINT.begin(), read->m_BlkDataINT.end());
  }
};

TEST_P(CellValuesE2eTest, IntegerSumsSaturateInsideTheValidRange) {
  struct Case {
    int32_t stored;
    int32_t added;
    int32_t sum;
  };
  const Case cases[] = {
      {-2147483000, -647, kLowest},   // would be the missing value
      {-2147483000, -646, kLowest},   // exactly the lowest valid value
      {-2147483000, -645, -2147483645},
      {-2147483000, -2147483000, kLowest},
      {2147483000, 1000, kHighest},   // would wrap to a negative number
      {kHighest, kHighest, kHighest},
      {kHighest, kLowest, 1},
      {5, -3, 2},
      {kMissingInt, 7, 7},            // added to a missing cell: the value itself
      {5, kMissingInt, 5},            // the block's missing value adds nothing
  };
  std::vector<int32_t> stored, added, sums;
  for (const Case& c : cases) {
    stored.push_back(c.stored);
    added.push_back(c.added);
    sums.push_back(c.sum);
  }
  ASSERT_EQ(CreateGrid("sums", 1), ErrNone);
  ASSERT_EQ(WriteRow("sums", stored, 0), ErrNone);
  ASSERT_EQ(ReadIntRow("sums", stored.size()), stored);
  ASSERT_EQ(WriteRow("sums", added, 2), ErrNone);
  const std::vector<int32_t> got = ReadIntRow("sums", sums.size());
  ASSERT_EQ(got.size(), sums.size());
  for (std::size_t i = 0; i < sums.size(); ++i) {
    EXPECT_EQ(got[i], sums[i]) << cases[i].stored << " + " << cases[i].added;
  }
}

// Floats against integer cells, each way: the float, and the integer it must become.
struct FloatCase {
  float value;
  int32_t as_int;
};
const FloatCase kFloatCases[] = {
    {1e10f, kHighest},          {-1e10f, kLowest},
    {kNaN, kMissingInt},        {kMissingFloat, kMissingInt},
    {kInf, kHighest},           {-kInf, kLowest},
    {2147483648.0f, kHighest},  {-2147483648.0f, kLowest},
    {2147483520.0f, 2147483520}, {-2147483520.0f, -2147483520},
    {2.9f, 2},                  {-2.9f, -2},
    {-0.5f, 0},                 {7.0f, 7},
};

TEST_P(CellValuesE2eTest, FloatsMeetIntegerCellsEachWay) {
  std::vector<float> floats;
  std::vector<int32_t> expected;
  for (const FloatCase& c : kFloatCases) {
    floats.push_back(c.value);
    expected.push_back(c.as_int);
  }
  struct Way {
    const char* grid;
    int32_t grid_type;  // 1: the floats are written into integer cells; 2: stored as floats
  };
  for (const Way& way : {Way{"ints", 1}, Way{"floats", 2}}) {
    SCOPED_TRACE(way.grid);
    ASSERT_EQ(CreateGrid(way.grid, way.grid_type), ErrNone);
    if (way.grid_type == 1) {
      // Replace: a missing value makes the cell missing, so the cells are set to 5 first.
      ASSERT_EQ(WriteRow(way.grid, std::vector<int32_t>(floats.size(), 5), 0), ErrNone);
    }
    ASSERT_EQ(WriteRow(way.grid, floats, 0), ErrNone);
    const std::vector<int32_t> got = ReadIntRow(way.grid, floats.size());
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(got[i], expected[i]) << floats[i];
    }
  }
}

// Writes an integer GeoTIFF grid `name` of `rows` x `cols` cells of `cell_size` from (x_ll, y_ll)
// into the root, cell (r, c) holding r * 1000 + c, as another program would.
void WriteFineGrid(const std::string& root, const std::string& name, int rows, int cols,
                   double x_ll, double y_ll, double cell_size) {
  cli::RegisterGdalOnce();
  boost::filesystem::create_directories(root + "/" + name);
  const std::string file = root + "/" + name + "/grid.tif";
  GDALDatasetH dataset =
      GDALCreate(GDALGetDriverByName("GTiff"), file.c_str(), cols, rows, 1, GDT_Int32, nullptr);
  ASSERT_NE(dataset, nullptr);
  double gt[6] = {x_ll, cell_size, 0, y_ll + cell_size * rows, 0, -cell_size};
  GDALSetGeoTransform(dataset, gt);
  GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
  GDALSetRasterNoDataValue(band, kMissingInt);
  std::vector<int32_t> cells(static_cast<std::size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) cells[static_cast<std::size_t>(r) * cols + c] = r * 1000 + c;
  }
  ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, cols, rows, cells.data(), cols, rows, GDT_Int32, 0,
                         0),
            CE_None);
  GDALClose(dataset);
}

TEST_P(CellValuesE2eTest, AGridOfAnotherCellSizeAnswersInTheWindowsGeometry) {
  // The window: 300 x 400 cells of 10 from (1000, 2000). The grid: the same box in cells of 5.
  WriteFineGrid(m_Root, "fine", 600, 800, 1000, 2000, 5);
  if (HasFatalFailure()) return;
  const std::string file = m_Root + "/fine/grid.tif";
  const std::string before = ReadFile(file);
  ASSERT_EQ(Describe("fine")->m_CellSize, 5);

  struct Answer {
    const char* what;
    ErrorCode code;
    int32_t rows, cols;
    double x_ll, y_ll, cell_size;
  };
  std::vector<Answer> answers;
  if (!GetParam().hollow) {
    auto load = Load("fine");
    answers.push_back({"GridLoad", load->m_ErrorCode, load->m_GrdCountY, load->m_GrdCountX,
                       load->m_CoordXLL, load->m_CoordYLL, load->m_CellSize});
    // Window cell (r, c) reads the grid cell under its centre: (2r + 1, 2c + 1).
    ASSERT_EQ(load->m_GrdDataINT.size(), 300u * 400u);
    EXPECT_EQ(load->m_GrdDataINT[0], 1001);
    EXPECT_EQ(load->m_GrdDataINT[400 + 2], 3005);
  }
  auto block = Ask(Block("fine", 1, 2, 1, 1, 1), BlockLoad);
  answers.push_back({"BlockLoad", block->m_ErrorCode, 300, 400, 1000, 2000, block->m_CellSize});
  EXPECT_EQ(std::vector<int32_t>(block->m_BlkDataINT.begin(), block->m_BlkDataINT.end()),
            std::vector<int32_t>{3005});
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.what);
    EXPECT_EQ(a.code, ErrNone);
    EXPECT_EQ(a.rows, 300);
    EXPECT_EQ(a.cols, 400);
    EXPECT_EQ(a.x_ll, 1000);
    EXPECT_EQ(a.y_ll, 2000);
    EXPECT_EQ(a.cell_size, 10);
  }

  auto write = Block("fine", 1, 2, 1, 1, 1);
  write->m_BlkDataINT = {-7};
  write = Ask(write, BlockWrite);
  EXPECT_EQ(write->m_CellSize, 10);
  if (GetParam().hollow) {
    // Written in place, into the grid cell under the window cell's centre.
    EXPECT_EQ(write->m_ErrorCode, ErrNone);
    auto read = Ask(Block("fine", 1, 2, 1, 1, 1), BlockLoad);
    EXPECT_EQ(std::vector<int32_t>(read->m_BlkDataINT.begin(), read->m_BlkDataINT.end()),
              std::vector<int32_t>{-7});
  } else {
    // A solid layer would rewrite the whole grid in the window's geometry: refused.
    EXPECT_EQ(write->m_ErrorCode, ErrGridBadDimensions);
    EXPECT_EQ(ReadFile(file), before);
    EXPECT_EQ(Describe("fine")->m_CellSize, 5);
    auto read = Ask(Block("fine", 1, 2, 1, 1, 1), BlockLoad);
    EXPECT_EQ(std::vector<int32_t>(read->m_BlkDataINT.begin(), read->m_BlkDataINT.end()),
              std::vector<int32_t>{3005});
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CellValuesE2eTest,
                         ::testing::Values(Mode{"solid", "8", false}, Mode{"hollow", "1", true}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
}  // namespace vantrel
