// Reading window rows from GeoTIFF grids that GDAL wrote: straight copies, cells outside the
// grid, nearest-neighbour windows, the file's own nodata, NaN and integer file types.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gridio/gridio.h"
#include "tests/gridio/fixtures.h"

namespace gridio_test {
namespace {

// Equal to -FLT_MAX, short so that the tables of expected cells stay readable.
constexpr float M = -3.40282347e+38f;  // the library's float missing value
constexpr int MI = kMissingInt;

// Adds a check of the reported cell type and size to OpenGrid. The type is 1 for integer files and
// 2 for floating-point ones.
class RowReadTest : public OpenedGridsTest {
 protected:
  // Writes the 4 x 5 fixture (cell size 1, lower-left 0,0) and opens it for reading.
  int Open(const TiffSpec& spec, int expected_type) {
    int cell_type = 0;
    double cell_size = 0;
    const int h = OpenGrid(spec, &cell_type, &cell_size);
    EXPECT_EQ(cell_type, expected_type);
    EXPECT_DOUBLE_EQ(cell_size, spec.cell_size);
    return h;
  }
};

// The box is x_min, y_min, x_max, y_max; rows and cols are what the library must derive from it
// and the cell size.
struct WindowCase {
  const char* what;
  double box[4];
  double cell_size;
  int rows, cols;
  std::vector<float> expected;  // row-major, from the northern row
};

// Grid cell (r, c) holds 10r + c + 1; the grid spans x 0..5, y 0..4, cell size 1.
TEST_F(RowReadTest, WindowCellsReadTheGridCellUnderTheirCentre) {
  // In the coarser window the column centres lie at x = 0.2 + 0.75 = 0.95, then 2.45 and 3.95,
  // which fall in grid columns 0, 2 and 3. The row centres at y = 3.85, 2.35 and 0.85 fall in grid
  // rows 0, 1 and 3, so the first row reads 1, 3, 4. In the last case the centres x = 1 and y = 3
  // lie on cell edges and take column 1 and row 1, giving 12.
  const WindowCase cases[] = {
      {"window equal to the grid", {0, 0, 5, 4}, 1.0, 4, 5,
       {1, 2, 3, 4, 5, 11, 12, 13, 14, 15, 21, 22, 23, 24, 25, 31, 32, 33, 34, 35}},
      {"aligned window partly outside", {-1, -1, 3, 5}, 1.0, 6, 4,
       {M, M, M, M, M, 1, 2, 3, M, 11, 12, 13, M, 21, 22, 23, M, 31, 32, 33, M, M, M, M}},
      {"aligned window wholly outside", {10, 10, 12, 11}, 1.0, 1, 2, {M, M}},
      {"aligned window inside", {1, 1, 3, 3}, 1.0, 2, 2, {12, 13, 22, 23}},
      {"coarser window", {0.2, 0.1, 4.7, 4.6}, 1.5, 3, 3, {1, 3, 4, 11, 13, 14, 31, 33, 34}},
      {"finer window", {0.1, 0.1, 2.6, 1.6}, 0.5, 3, 5,
       {21, 21, 22, 22, 23, 31, 31, 32, 32, 33, 31, 31, 32, 32, 33}},
      {"shifted window partly outside", {3.6, -0.4, 6.6, 1.6}, 1.0, 2, 3,
       {25, M, M, 35, M, M}},
      {"centres on cell edges go east and south", {0, 0, 4, 4}, 2.0, 2, 2, {12, 14, 32, 34}},
  };
  // One handle serves all cases, so each change of window must take effect on a grid that is
  // already open.
  const int h = Open(TiffSpec(), 2);
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetWindow(c.box[0], c.box[1], c.box[2], c.box[3], c.cell_size);
    ASSERT_EQ(WindowRows(), c.rows);
    ASSERT_EQ(WindowCols(), c.cols);
    EXPECT_EQ(ReadWindowFloat(h), c.expected);
  }
}

TEST_F(RowReadTest, RowsReadInAnyOrderThroughTheRowCache) {
  const int h = Open(TiffSpec(), 2);
  SetWindow(0.1, 0.1, 2.6, 1.6, 0.5);
  float row[5];
  // Window rows 0, 1 and 2 have centres at y = 1.35, 0.85 and 0.35, so they read grid rows 2, 3
  // and 3. This order goes away from grid row 3, back to it, and then repeats it, so a stale
  // cached row would show in the first cell.
  const int order[] = {2, 0, 1, 1, 2};
  const float first[] = {31, 21, 31, 31, 31};
  for (int i = 0; i < 5; ++i) {
    ASSERT_GT(GetWindowRowFloat(h, order[i], row), 0);
    EXPECT_EQ(row[0], first[i]) << "read " << i << " of row " << order[i];
  }
}

// The same four cells are expected twice, once read as floats and once as ints; cell_type also
// selects which list the untyped row read must match.
struct ValueCase {
  const char* what;
  GDALDataType type;
  bool has_nodata;
  double nodata;
  std::vector<double> cells;  // a 1 x 4 grid
  int cell_type;
  std::vector<float> as_float;
  std::vector<int> as_int;
};

TEST_F(RowReadTest, NodataNanAndFileTypesMapToTheLibrarysValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const float inff = std::numeric_limits<float>::infinity();
  // Float cells read as ints are cut toward zero: -2.9 gives -2 and -0.5 gives 0. The low end
  // saturates at -2147483646, one above the missing value, so a real cell such as -3e9 cannot turn
  // into missing.
  const ValueCase cases[] = {
      {"float32 with nodata -9999", GDT_Float32, true, -9999, {1.5, -9999, -2.9, 2.9}, 2,
       {1.5f, M, -2.9f, 2.9f}, {1, MI, -2, 2}},
      {"float32 NaN cells", GDT_Float32, false, 0, {nan, 7.25, nan, -0.5}, 2,
       {M, 7.25f, M, -0.5f}, {MI, 7, MI, 0}},
      {"float64 with NaN nodata", GDT_Float64, true, nan, {nan, 1e6, 3.0, -1.0}, 2,
       {M, 1e6f, 3.0f, -1.0f}, {MI, 1000000, 3, -1}},
      {"int16 with nodata -9999", GDT_Int16, true, -9999, {-9999, 32767, -32768, 0}, 1,
       {M, 32767, -32768, 0}, {MI, 32767, -32768, 0}},
      {"byte with nodata 255", GDT_Byte, true, 255, {0, 255, 7, 254}, 1, {0, M, 7, 254},
       {0, MI, 7, 254}},
      {"uint16 without nodata", GDT_UInt16, false, 0, {65535, 0, 1, 2}, 1, {65535, 0, 1, 2},
       {65535, 0, 1, 2}},
      {"int32 holding the missing value", GDT_Int32, true, MI, {MI, 5, -5, 2147483647}, 1,
       {M, 5, -5, 2147483647.0f}, {MI, 5, -5, 2147483647}},
      {"float32 holding -FLT_MAX without nodata", GDT_Float32, false, 0, {M, 1, 2, 3}, 2,
       {M, 1, 2, 3}, {MI, 1, 2, 3}},
      // Read as integers, floats beyond the range saturate to its ends, never onto missing.
      {"float32 beyond the integer range", GDT_Float32, false, 0, {3e9, -3e9, -2147483648.0, -inf},
       2, {3e9f, -3e9f, -2147483648.0f, -inff}, {2147483647, -2147483646, -2147483646, -2147483646}},
      {"float64 infinity and the range's ends", GDT_Float64, false, 0,
       {inf, 2147483520.0, -2147483520.0, 2147483648.0}, 2,
       {inff, 2147483520.0f, -2147483520.0f, 2147483648.0f},
       {2147483647, 2147483520, -2147483520, 2147483647}},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.what);
    TiffSpec spec;
    spec.rows = 1;
    spec.cols = 4;
    spec.type = c.type;
    spec.has_nodata = c.has_nodata;
    spec.nodata = c.nodata;
    spec.cells = c.cells;
    const int h = Open(spec, c.cell_type);
    // Aligned (one straight read) and nearest neighbour (through the column mapping).
    for (double shift : {0.0, 0.25}) {
      SCOPED_TRACE(shift == 0.0 ? "aligned" : "nearest neighbour");
      // The box is 3.5 wide, which still makes four columns of size 1. With shift 0.25 the centres
      // are 0.75, 1.75, 2.75 and 3.75, so both windows read grid columns 0 to 3 and share the
      // expected values.
      SetWindow(shift, 0, 4 + shift - 0.5, 1, 1.0);
      ASSERT_EQ(WindowCols(), 4);
      EXPECT_EQ(ReadWindowFloat(h), c.as_float);
      EXPECT_EQ(ReadWindowInt(h), c.as_int);
      // Room for four cells of four bytes. GetWindowRow fills it in the grid's own cell type, so
      // the bytes are read as int or float accordingly.
      std::vector<char> own(16);
      ASSERT_GT(GetWindowRow(h, 0, own.data()), 0);
      if (c.cell_type == 1) {
        EXPECT_EQ(std::vector<int>(reinterpret_cast<int*>(own.data()),
                                   reinterpret_cast<int*>(own.data()) + 4),
                  c.as_int);
      } else {
        EXPECT_EQ(std::vector<float>(reinterpret_cast<float*>(own.data()),
                                     reinterpret_cast<float*>(own.data()) + 4),
                  c.as_float);
      }
    }
  }
}

TEST_F(RowReadTest, BandsRectanglesAndCellsAgreeWithRows) {
  const int h = Open(TiffSpec(), 2);
  SetWindow(-1, -1, 3, 5, 1.0);  // 6 x 4, partly outside
  const std::vector<float> all = ReadWindowFloat(h);
  std::vector<float> band(3 * 4);
  ASSERT_GT(GetWindowBandFloat(h, 2, 3, band.data()), 0);
  // With four columns, rows 2 to 4 are elements 8 up to 20 of the whole window.
  EXPECT_EQ(band, std::vector<float>(all.begin() + 8, all.begin() + 20));
  std::vector<float> rect(2 * 2);
  ASSERT_GT(GetWindowRectangleFloat(h, 1, 1, 2, 2, rect.data()), 0);
  EXPECT_EQ(rect, (std::vector<float>{1, 2, 11, 12}));
  float cell = 0;
  // The cell call takes the column before the row, unlike the rectangle call, which takes the row
  // first.
  ASSERT_GT(GetWindowCellFloat(h, 3, 4, &cell), 0);  // column 3, row 4
  EXPECT_EQ(cell, all[4 * 4 + 3]);
  int icell = 0;
  ASSERT_GT(GetWindowCellInt(h, 0, 0, &icell), 0);
  EXPECT_EQ(icell, MI);
  // Rows 4 to 6 of a window that ends at row 5: a band that only starts inside is refused, not cut
  // short.
  EXPECT_LT(GetWindowBandFloat(h, 4, 3, band.data()), 0);            // past the last row
  EXPECT_LT(GetWindowRectangleFloat(h, 0, 3, 1, 2, rect.data()), 0);  // past the last column
}

// Every rectangle of a window reads exactly the cells of its rows' columns, whether the window
// is aligned with the grid (partly outside, wholly outside) or not, in either cell type, with
// the file's nodata and NaN cells mapped to missing.
TEST_F(RowReadTest, EveryRectangleMatchesTheColumnsOfItsRows) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TiffSpec with_nodata;
  with_nodata.type = GDT_Int32;
  with_nodata.has_nodata = true;
  // The default fixture holds 13 at row 1, column 2, so exactly one cell of this file becomes
  // missing, and the window below includes it.
  with_nodata.nodata = 13;
  TiffSpec with_nan;
  with_nan.cells.assign(20, 7.5);
  // Element 6 is row 1, column 1. The window for this file leaves out the northern grid row but
  // still covers this cell.
  with_nan.cells[6] = nan;
  with_nan.cells[17] = -2.25;
  struct Case {
    const char* what;
    TiffSpec spec;
    int type;
    double box[4];
    double cell_size;
  };
  const Case cases[] = {
      {"aligned, partly outside", TiffSpec(), 2, {-1, -1, 3, 5}, 1.0},
      {"aligned, the grid itself", TiffSpec(), 2, {0, 0, 5, 4}, 1.0},
      {"aligned, wholly outside", TiffSpec(), 2, {10, 10, 13, 12}, 1.0},
      {"nearest neighbour", TiffSpec(), 2, {0.1, 0.1, 2.6, 1.6}, 0.5},
      {"integer file with nodata", with_nodata, 1, {-2, 1, 4, 6}, 1.0},
      {"float file with NaN", with_nan, 2, {-1, 0, 5, 3}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int h = Open(c.spec, c.type);
    SetWindow(c.box[0], c.box[1], c.box[2], c.box[3], c.cell_size);
    const int rows = WindowRows(), cols = WindowCols();
    // The full rows are read first and serve as the reference for all rectangles below.
    const std::vector<float> all_float = ReadWindowFloat(h);
    const std::vector<int> all_int = ReadWindowInt(h);
    // Goes through each start cell and each size that still fits, from single cells to the whole
    // window. The 6 x 4 window alone gives 21 * 10 = 210 rectangles.
    for (int r0 = 0; r0 < rows; ++r0) {
      for (int c0 = 0; c0 < cols; ++c0) {
        for (int nr = 1; r0 + nr <= rows; ++nr) {
          for (int nc = 1; c0 + nc <= cols; ++nc) {
            std::vector<float> want_float, got_float(nr * nc);
            std::vector<int> want_int, got_int(nr * nc);
            for (int r = r0; r < r0 + nr; ++r) {
              // Takes nc cells from column c0 of row r, so the rows end up packed without gaps, as
              // the rectangle call must return them.
              want_float.insert(want_float.end(), all_float.begin() + r * cols + c0,
                                all_float.begin() + r * cols + c0 + nc);
              want_int.insert(want_int.end(), all_int.begin() + r * cols + c0,
                              all_int.begin() + r * cols + c0 + nc);
            }
            ASSERT_GT(GetWindowRectangleFloat(h, r0, c0, nr, nc, got_float.data()), 0);
            ASSERT_GT(GetWindowRectangleInt(h, r0, c0, nr, nc, got_int.data()), 0);
            // ASSERT stops at the first mismatch, as one fault could otherwise fail hundreds of
            // rectangles.
            ASSERT_EQ(got_float, want_float) << r0 << "," << c0 << " " << nr << "x" << nc;
            ASSERT_EQ(got_int, want_int) << r0 << "," << c0 << " " << nr << "x" << nc;
          }
        }
      }
    }
  }
}

TEST_F(RowReadTest, RefusesBadHandlesRowsAndWindows) {
  const int h = Open(TiffSpec(), 2);
  float row[16];
  SetWindow(0, 0, 5, 4, 1.0);
  // The window has rows 0 to 3, so -1 and 4 are the nearest values outside it.
  EXPECT_LT(GetWindowRowFloat(h, -1, row), 0);
  EXPECT_LT(GetWindowRowFloat(h, 4, row), 0);
  EXPECT_LT(GetWindowRowFloat(h, 0, nullptr), 0);
  EXPECT_LT(GetWindowRowFloat(h + 100, 0, row), 0);
  EXPECT_LT(GetWindowRowFloat(-1, 0, row), 0);
  EXPECT_LT(PutWindowRow(h, 0, row), 0);  // opened for reading only
  // The handle is still open here, so the refusal that follows comes from the missing window
  // alone.
  ASSERT_GT(AccessWindowClear(), 0);
  EXPECT_LT(GetWindowRowFloat(h, 0, row), 0);
  EXPECT_GT(CellLyrClose(h), 0);
  // A closed handle is refused by a second close and by reads.
  EXPECT_LT(CellLyrClose(h), 0);
  EXPECT_LT(GetWindowRowFloat(h, 0, row), 0);
  // The handle is already closed, so it is dropped from the list to keep TearDown from closing it
  // again.
  m_Handles.clear();
}

}  // namespace
}  // namespace gridio_test
