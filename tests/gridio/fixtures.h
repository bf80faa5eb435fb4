#pragma once
// Fixtures for the raster library's tests: temporary roots and small grids written with GDAL
// directly, so the library is checked against files it did not make itself.

#include <gdal.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gridio_test {

// A fresh folder under /tmp, removed with its content on destruction.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return m_Path; }
  std::string Sub(const std::string& name) const { return m_Path + "/" + name; }

 private:
  std::string m_Path;
};

struct TiffSpec {
  int cols = 5;
  int rows = 4;
  double x_min = 0.0;     // lower-left corner
  double y_min = 0.0;
  double cell_size = 1.0;
  GDALDataType type = GDT_Float32;
  bool has_nodata = false;
  double nodata = 0.0;
  std::vector<double> cells;  // row-major from the northern row; empty: 10*row + col + 1
  std::vector<std::string> options;  // GDAL creation options (tiling, compression, ...)
  int written_rows = -1;  // rows written from the northern one; -1: all (with SPARSE_OK the
                          // tiles of the others stay sparse)
};

// Makes the folder `folder` holding grid.tif as described (GDAL writes it).
void MakeTiffGrid(const std::string& folder, const TiffSpec& spec);

// Cell (row, col) of the default fixture values.
inline double DefaultCell(int row, int col) { return 10.0 * row + col + 1; }

// Every cell of band 1 of `file` as doubles, row-major.
std::vector<double> ReadAllCells(const std::string& file);

// Copies the shared ArcInfo fixture grid into `root`/elev; empty when the fixture is absent.
std::string CopyArcInfoFixture(const TempRoot& root);

// Sets the process-wide window; fails the test when the library refuses it.
void SetWindow(double x_min, double y_min, double x_max, double y_max, double cell_size);

// Reads window rows [0, WindowRows) of `handle` as floats / ints, row-major.
std::vector<float> ReadWindowFloat(int handle);
std::vector<int> ReadWindowInt(int handle);

// Writes rows x cols cells of the grid's type (`cells`, row-major) at window (row, col) through
// one writable handle of `path`, closed after; false when any step fails.
bool WriteRectangle(const std::string& path, int row, int col, int rows, int cols,
                    const void* cells);

// Every window cell of `path` as ints through one read-only handle; empty when it cannot open.
std::vector<int> ReadGridInts(const std::string& path);

// The size of `file` in bytes; -1 when it is not there.
long long FileSize(const std::string& file);

// A test that sets the library up and opens fixture grids for reading, closing them at the end.
class OpenedGridsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes the grid (GDAL writes it) into a new folder and opens it for reading; the handle.
  // `*cell_type` and `*cell_size` (when given) receive what the library reports.
  int OpenGrid(const TiffSpec& spec, int* cell_type = nullptr, double* cell_size = nullptr);

  TempRoot m_Root;
  std::vector<int> m_Handles;
};

constexpr int kMissingInt = -2147483647;
float MissingFloat();

}  // namespace gridio_test
