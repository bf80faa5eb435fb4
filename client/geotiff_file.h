#pragma once
// Local raster files for `corvane`: reads the first band of any raster GDAL opens into cells the
// server understands, and writes cells as a tiled GeoTIFF. Missing cells use the server's values
// (integer -2147483647, float -FLT_MAX), which also become the GeoTIFF's nodata value. GDAL
// stays behind this interface (geotiff_file.cpp).

#include <cstdint>
#include <string>

#include "client/grid_geometry.h"
#include "protocol/cells.h"

namespace vantrel {
namespace cli {

// Cells of one raster with its geometry; row 0 is the northern row.
struct RasterCells {
  int32_t cell_type = 2;  // 1 integer, 2 float
  int32_t rows = 0;
  int32_t cols = 0;
  double x_ll = 0;
  double y_ll = 0;
  double cell_size = 0;
  IntCells ints;      // rows x cols when cell_type is 1
  FloatCells floats;  // rows x cols when cell_type is 2
};

// Registers GDAL's drivers, once per process.
void RegisterGdalOnce();

// The GDAL release this program runs with ("3.6.2").
std::string GdalRelease();

// Reads band 1 of `path`. Cells equal to the band's nodata value, and NaN cells, become missing.
// The raster must be north-up with square cells. False with `*error` set otherwise.
bool ReadRaster(const std::string& path, RasterCells* raster, std::string* error);

// Writes `raster` as a tiled GeoTIFF (Int32 or Float32) with nodata set to the missing value,
// and the coordinate system `wkt` when it is not empty.
bool WriteGeoTiff(const std::string& path, const RasterCells& raster, std::string* error,
                  const std::string& wkt = "");

// The WKT of a coordinate system given as GDAL's tools take it (EPSG:4326, WKT, PROJ text, a
// file holding one). False with `*error` set when GDAL does not understand it.
bool SrsToWkt(const std::string& text, std::string* wkt, std::string* error);

// True when the coordinate system in `wkt` is geographic (degrees of latitude and longitude).
bool IsGeographicWkt(const std::string& wkt);

}  // namespace cli
}  // namespace vantrel
