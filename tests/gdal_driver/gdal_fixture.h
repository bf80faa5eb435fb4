#pragma once
// For the GDAL driver's tests: the real server over a fresh root holding grids written straight
// into it as GeoTIFF grid folders (any geometry, no access window set), GDAL's programs and
// Python run against it with GDAL_DRIVER_PATH naming the built plugin, and the cells the server
// itself answers to a BlockLoad, to compare with.

#include <cpl_string.h>
#include <gdal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "tests/e2e/grid_e2e_helpers.h"

namespace vantrel {
namespace gdal_test {

using e2e::kMissingFloat;
using e2e::kMissingInt;

// Registers GDAL's drivers and the built plugin in this process, once.
inline void RegisterDrivers() {
  static std::once_flag once;
  std::call_once(once, [] {
    setenv("GDAL_DRIVER_PATH", CORVANE_GDAL_PLUGIN_DIR, 1);
    GDALAllRegister();
  });
}

// A stored grid to make: `type` 1 integer, 2 float; corner, cell size and rows x columns.
struct GridSpec {
  int type;
  int rows;
  int cols;
  double x_ll;
  double y_ll;
  double cell_size;
};

// The value of cell (r, c) in the fixtures, or the missing value (about one cell in eleven).
inline double FixtureCell(int type, int r, int c) {
  if ((r * 7 + c * 3) % 11 == 5) return type == 1 ? double{kMissingInt} : double{kMissingFloat};
  if (type == 1) return (r * 37 + c * 11) % 200 - 60;
  return static_cast<float>(100.0 + std::sin(r * 0.3) * 40.0 + c * 0.125);
}

// Writes a GeoTIFF of `spec` with the fixture cells; nodata is `nodata` (the missing value when
// it is NaN), whose cells stand where the fixture has missing ones.
inline void WriteRaster(const std::string& path, const GridSpec& spec, double nodata = NAN,
                        GDALDataType type = GDT_Unknown) {
  RegisterDrivers();
  if (type == GDT_Unknown) type = spec.type == 1 ? GDT_Int32 : GDT_Float32;
  if (std::isnan(nodata)) nodata = spec.type == 1 ? kMissingInt : kMissingFloat;
  char** options = nullptr;
  options = CSLSetNameValue(options, "TILED", "YES");
  options = CSLSetNameValue(options, "BLOCKXSIZE", "16");
  options = CSLSetNameValue(options, "BLOCKYSIZE", "16");
  GDALDatasetH dataset = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), spec.cols,
                                    spec.rows, 1, type, options);
  CSLDestroy(options);
  ASSERT_NE(dataset, nullptr) << CPLGetLastErrorMsg();
  double gt[6] = {spec.x_ll, spec.cell_size, 0, spec.y_ll + spec.rows * spec.cell_size, 0,
                  -spec.cell_size};
  GDALSetGeoTransform(dataset, gt);
  GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
  GDALSetRasterNoDataValue(band, nodata);
  std::vector<double> cells(static_cast<std::size_t>(spec.rows) * spec.cols);
  for (int r = 0; r < spec.rows; ++r) {
    for (int c = 0; c < spec.cols; ++c) {
      const double v = FixtureCell(spec.type, r, c);
      const bool missing = v == kMissingInt || v == kMissingFloat;
      cells[static_cast<std::size_t>(r) * spec.cols + c] = missing ? nodata : v;
    }
  }
  ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, spec.cols, spec.rows, cells.data(), spec.cols,
                         spec.rows, GDT_Float64, 0, 0),
            CE_None);
  GDALClose(dataset);
}

// Every cell of band 1 of `path` as doubles, row-major; empty when it does not open.
inline std::vector<double> ReadRaster(const std::string& path, int* rows, int* cols,
                                      double* gt = nullptr) {
  RegisterDrivers();
  GDALDatasetH dataset = GDALOpen(path.c_str(), GA_ReadOnly);
  if (dataset == nullptr) return {};
  *rows = GDALGetRasterYSize(dataset);
  *cols = GDALGetRasterXSize(dataset);
  if (gt != nullptr) GDALGetGeoTransform(dataset, gt);
  std::vector<double> cells(static_cast<std::size_t>(*rows) * *cols);
  const CPLErr read = GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Read, 0, 0, *cols, *rows,
                                   cells.data(), *cols, *rows, GDT_Float64, 0, 0);
  GDALClose(dataset);
  if (read != CE_None) return {};
  return cells;
}

class GdalDriverTest : public e2e::GridServerTest {
 protected:
  void SetUp() override {
    if (!boost::filesystem::exists(std::string(CORVANE_GDAL_PLUGIN_DIR) + "/gdal_CORVANE.so")) {
      GTEST_SKIP() << "the GDAL plugin is not built";
    }
    GridServerTest::SetUp();
  }

  // A grid folder `name` under the root, as the raster library stores grids.
  void WriteGrid(const std::string& name, const GridSpec& spec) {
    boost::filesystem::create_directories(m_Root + "/" + name);
    WriteRaster(m_Root + "/" + name + "/grid.tif", spec);
  }

  std::string Name(const std::string& grid = "") const {
    return "CORVANE:127.0.0.1:" + std::to_string(m_Options.port) + (grid.empty() ? "" : ":") +
           grid;
  }

  // Runs a GDAL program (gdalinfo, gdal_translate, ...) or /usr/bin/python3 with the plugin.
  testing_support::RunResult Run(const std::string& program, const std::vector<std::string>& args,
                                 std::map<std::string, std::string> env = {}) {
    env["GDAL_DRIVER_PATH"] = CORVANE_GDAL_PLUGIN_DIR;
#ifdef CORVANE_SANITIZER_PRELOAD
    // The programs are not built with the sanitizers; their own leaks are not this project's.
    env["LD_PRELOAD"] = CORVANE_SANITIZER_PRELOAD;
    env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1";
#endif
    const std::string path = program[0] == '/' ? program : "/usr/bin/" + program;
    return testing_support::RunProgram(path, args, env, m_Temp.path(), 120000);
  }

  // The cells the server answers to one BlockLoad of `rows` x `cols` at (row, col), as doubles.
  std::vector<double> ServerBlock(const std::string& grid, int row, int col, int rows, int cols) {
    auto answer = Ask(Block(grid, row, col, rows, cols), BlockLoad);
    EXPECT_EQ(answer->m_ErrorCode, ErrNone);
    std::vector<double> cells;
    if (answer->m_GrdCellType == 1)
      cells.assign(answer->m_BlkDataINT.begin(), answer->m_BlkDataINT.end());
    else
      cells.assign(answer->m_BlkDataFLT.begin(), answer->m_BlkDataFLT.end());
    return cells;
  }
};

// The first index where `a` and `b` differ, or -1 (a size difference is index -2).
inline long FirstDifference(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return -2;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      std::fprintf(stderr, "cell %zu: %.9g != %.9g\n", i, a[i], b[i]);
      return static_cast<long>(i);
    }
  }
  return -1;
}

}  // namespace gdal_test
}  // namespace vantrel
