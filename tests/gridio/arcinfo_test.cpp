// The real ArcInfo binary grid among the shared fixtures, read through the library and through
// GDAL directly. The fixture is copied into a temporary root first.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <filesystem>

#include "gridio/gridio.h"
#include "tests/gridio/fixtures.h"

namespace gridio_test {
namespace {

// Reads one real ArcInfo grid through the library and holds the results against fixed figures and
// against GDAL's own reading of the same folder. SetUp initialises the library, then copies the
// fixture into a temporary root that belongs to the single test, and skips the test when there is
// nothing to copy. The tests go from describing the grid, through reading it under an aligned and
// a wider window, to a refused opening for writing.
class ArcInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(GridIOSetup(), 0);
    m_Grid = CopyArcInfoFixture(m_Root);
    // An empty path means there was no fixture to copy; that skips the test, while a failed
    // library setup fails it.
    if (m_Grid.empty()) {
      GTEST_SKIP() << "the shared fixture " << CORVANE_SHARED_FIXTURES
                   << "/aigrid/elev is absent (a clone of the project alone)";
    }
  }
  TempRoot m_Root;
  std::string m_Grid;
};

TEST_F(ArcInfoTest, IsFoundAndDescribedAsGdalReportsIt) {
  EXPECT_NE(GridExists(m_Grid.c_str()), 0);
  for (int pass = 0; pass < 2; ++pass) {  // the second description uses the kept figures
    SCOPED_TRACE(pass);
    // The box is ordered left, bottom, right, top. The statistics are minimum, maximum, mean and
    // standard deviation.
    double cell_size = 0, box[4], stats[4];
    int rows = 0, cols = 0, type = 0, classes = -1, record = -1;
    ASSERT_GT(DescribeGridDbl(m_Grid.c_str(), &cell_size, &rows, &cols, box, stats, &type,
                              &classes, &record),
              0);
    EXPECT_EQ(rows, 296);
    EXPECT_EQ(cols, 251);
    EXPECT_NEAR(cell_size, 0.000464244444444, 1e-12);
    EXPECT_NEAR(box[0], -76.351071011111131, 1e-9);  // upper-left x
    EXPECT_NEAR(box[3], 7.135542566666663, 1e-9);    // upper-left y
    EXPECT_NEAR(box[2], box[0] + 251 * cell_size, 1e-9);
    // The bottom edge lies 296 rows below the top one.
    EXPECT_NEAR(box[1], box[3] - 296 * cell_size, 1e-9);
    EXPECT_EQ(type, 2);
    // The expected figures carry three decimals, hence the wide tolerance.
    EXPECT_NEAR(stats[0], 1418.420, 1e-3);
    EXPECT_NEAR(stats[1], 1634.347, 1e-3);
    EXPECT_NEAR(stats[2], 1507.491, 1e-3);
    EXPECT_NEAR(stats[3], 47.675, 1e-3);
  }
  // The library keeps ArcInfo figures to itself: nothing is written into the grid's folder.
  EXPECT_FALSE(std::filesystem::exists(m_Grid + "/grid.stats"));
}

TEST_F(ArcInfoTest, WindowRowsAreTheCellsGdalReads) {
  GDALAllRegister();
  GDALDatasetH ds = GDALOpen(m_Grid.c_str(), GA_ReadOnly);
  ASSERT_NE(ds, nullptr);
  double geo[6];
  ASSERT_EQ(GDALGetGeoTransform(ds, geo), CE_None);
  const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
  std::vector<float> direct(static_cast<std::size_t>(w) * h);
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, w, h, direct.data(), w, h,
                         GDT_Float32, 0, 0),
            CE_None);
  // The cells, the size and the geotransform are already copied out, so the library can open the
  // grid with GDAL's handle gone.
  GDALClose(ds);

  int type = 0;
  double cell_size = 0;
  const int handle = CellLayerOpen(m_Grid.c_str(), 1, 1, &type, &cell_size);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(type, 2);
  // The grid's own extent (aligned), then one cell wider on every side.
  SetWindow(geo[0], geo[3] + h * geo[5], geo[0] + w * geo[1], geo[3], cell_size);
  // The comparison below goes by plain index, which holds only if the window has the raster's
  // exact shape.
  ASSERT_EQ(WindowRows(), h);
  ASSERT_EQ(WindowCols(), w);
  std::vector<float> through = ReadWindowFloat(handle);
  for (std::size_t i = 0; i < direct.size(); ++i) {
    // The library gives -FLT_MAX where GDAL's cell is NaN. The NaN has to be replaced first
    // because it compares unequal even to itself.
    const float want = std::isnan(direct[i]) ? -FLT_MAX : direct[i];
    ASSERT_EQ(through[i], want) << "cell " << i;
  }
  // geo[5] is negative, so geo[3] + h * geo[5] is the bottom edge, and one more cell size goes
  // below it.
  SetWindow(geo[0] - cell_size, geo[3] + h * geo[5] - cell_size, geo[0] + (w + 1) * geo[1],
            geo[3] + cell_size, cell_size);
  ASSERT_EQ(WindowCols(), w + 2);
  std::vector<float> wide = ReadWindowFloat(handle);
  EXPECT_EQ(wide[0], -FLT_MAX);
  // The grid now starts at row 1, column 1 of a window w + 2 wide. With w = 251 its first cell is
  // at 253 + 1 = 254.
  EXPECT_EQ(wide[(w + 2) + 1], direct[0]);
  // The grid's last cell is at row h, column w of the wider window: 296 * 253 + 251 = 75139.
  EXPECT_EQ(wide[static_cast<std::size_t>(h) * (w + 2) + w], direct.back());
  EXPECT_GT(CellLyrClose(handle), 0);
}

TEST_F(ArcInfoTest, OpeningForWritingFailsCleanly) {
  int type = 0;
  double cell_size = 0;
  EXPECT_LT(CellLayerOpen(m_Grid.c_str(), 2, 1, &type, &cell_size), 0);
  // After the refusal the same grid must still open for reading.
  const int h = CellLayerOpen(m_Grid.c_str(), 1, 1, &type, &cell_size);
  ASSERT_GE(h, 0);
  EXPECT_GT(CellLyrClose(h), 0);
}

}  // namespace
}  // namespace gridio_test
