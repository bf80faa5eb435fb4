#pragma once
// Local raster files for `corvane`: reads the first band of any raster GDAL opens into cells the
// server understands, and writes cells as a tiled GeoTIFF. Missing cells use the server's values
// (integer -2147483647, float -FLT_MAX), which also become the GeoTIFF's nodata value.
// Header-only: every function is inline.

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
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

inline void RegisterGdalOnce() {
  static const bool registered = (GDALAllRegister(), true);
  (void)registered;
}

inline bool IsIntegerType(GDALDataType type) {
  switch (type) {
    case GDT_Byte:
    case GDT_UInt16:
    case GDT_Int16:
    case GDT_UInt32:
    case GDT_Int32:
      return true;
    default:
      return false;
  }
}

// Reads band 1 of `path`. Cells equal to the band's nodata value, and NaN cells, become missing.
// The raster must be north-up with square cells. False with `*error` set otherwise.
inline bool ReadRaster(const std::string& path, RasterCells* raster, std::string* error) {
  RegisterGdalOnce();
  GDALDatasetH dataset = GDALOpen(path.c_str(), GA_ReadOnly);
  if (dataset == nullptr) {
    *error = "cannot open " + path + ": " + CPLGetLastErrorMsg();
    return false;
  }
  struct Closer {
    GDALDatasetH h;
    ~Closer() { GDALClose(h); }
  } closer{dataset};
  if (GDALGetRasterCount(dataset) < 1) {
    *error = path + " has no raster band";
    return false;
  }
  double gt[6];
  if (GDALGetGeoTransform(dataset, gt) != CE_None) {
    *error = path + " has no georeferencing";
    return false;
  }
  if (gt[2] != 0 || gt[4] != 0 || gt[1] <= 0 || gt[5] >= 0) {
    *error = path + " is not a north-up raster";
    return false;
  }
  if (std::fabs(gt[1] + gt[5]) > 1e-9 * gt[1]) {
    *error = path + " has cells that are not square";
    return false;
  }
  GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
  raster->rows = GDALGetRasterYSize(dataset);
  raster->cols = GDALGetRasterXSize(dataset);
  raster->cell_size = gt[1];
  raster->x_ll = gt[0];
  raster->y_ll = gt[3] + gt[5] * raster->rows;
  raster->cell_type = IsIntegerType(GDALGetRasterDataType(band)) ? 1 : 2;
  int has_nodata = 0;
  const double nodata = GDALGetRasterNoDataValue(band, &has_nodata);
  const std::size_t count = static_cast<std::size_t>(raster->rows) * raster->cols;

  CPLErr status;
  if (raster->cell_type == 1) {
    raster->ints.resize(count);
    raster->floats.clear();
    status = GDALRasterIO(band, GF_Read, 0, 0, raster->cols, raster->rows, raster->ints.data(),
                          raster->cols, raster->rows, GDT_Int32, 0, 0);
    if (has_nodata && std::isfinite(nodata) && std::trunc(nodata) == nodata &&
        nodata >= INT32_MIN && nodata <= INT32_MAX) {
      const int32_t no = static_cast<int32_t>(nodata);
      for (int32_t& cell : raster->ints) {
        if (cell == no) cell = kMissingInt;
      }
    }
  } else {
    raster->floats.resize(count);
    raster->ints.clear();
    status = GDALRasterIO(band, GF_Read, 0, 0, raster->cols, raster->rows, raster->floats.data(),
                          raster->cols, raster->rows, GDT_Float32, 0, 0);
    const bool use_nodata = has_nodata != 0 && !std::isnan(nodata);
    const float no = static_cast<float>(nodata);
    for (float& cell : raster->floats) {
      if (std::isnan(cell) || (use_nodata && cell == no)) cell = kMissingFloat;
    }
  }
  if (status != CE_None) {
    *error = "cannot read " + path + ": " + CPLGetLastErrorMsg();
    return false;
  }
  return true;
}

// The WKT of a coordinate system given as GDAL's tools take it (EPSG:4326, WKT, PROJ text, a
// file holding one). False with `*error` set when GDAL does not understand it.
inline bool SrsToWkt(const std::string& text, std::string* wkt, std::string* error) {
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  char* out = nullptr;
  CPLErrorReset();
  const bool ok = !text.empty() && OSRSetFromUserInput(srs, text.c_str()) == OGRERR_NONE &&
                  OSRExportToWkt(srs, &out) == OGRERR_NONE;
  if (ok) *wkt = out;
  CPLFree(out);
  OSRDestroySpatialReference(srs);
  if (!ok) *error = "unknown coordinate system '" + text + "'";
  return ok;
}

// True when the coordinate system in `wkt` is geographic (degrees of latitude and longitude).
inline bool IsGeographicWkt(const std::string& wkt) {
  OGRSpatialReferenceH srs = OSRNewSpatialReference(wkt.c_str());
  const bool geographic = srs != nullptr && OSRIsGeographic(srs) != 0;
  OSRDestroySpatialReference(srs);
  return geographic;
}

// Writes `raster` as a tiled GeoTIFF (Int32 or Float32) with nodata set to the missing value,
// and the coordinate system `wkt` when it is not empty.
inline bool WriteGeoTiff(const std::string& path, const RasterCells& raster, std::string* error,
                         const std::string& wkt = "") {
  const std::size_t count = static_cast<std::size_t>(raster.rows) * raster.cols;
  if ((raster.cell_type == 1 ? raster.ints.size() : raster.floats.size()) != count) {
    *error = "the cells do not fill the raster's rows and columns";
    return false;
  }
  RegisterGdalOnce();
  GDALDriverH driver = GDALGetDriverByName("GTiff");
  if (driver == nullptr) {
    *error = "GDAL has no GeoTIFF driver";
    return false;
  }
  char** options = nullptr;
  options = CSLSetNameValue(options, "TILED", "YES");
  options = CSLSetNameValue(options, "COMPRESS", "DEFLATE");
  if (static_cast<double>(raster.rows) * raster.cols * 4 > 3.5e9) {
    options = CSLSetNameValue(options, "BIGTIFF", "YES");
  }
  const bool is_int = raster.cell_type == 1;
  GDALDatasetH dataset = GDALCreate(driver, path.c_str(), raster.cols, raster.rows, 1,
                                    is_int ? GDT_Int32 : GDT_Float32, options);
  CSLDestroy(options);
  if (dataset == nullptr) {
    *error = "cannot create " + path + ": " + CPLGetLastErrorMsg();
    return false;
  }
  double gt[6] = {raster.x_ll, raster.cell_size, 0, raster.y_ll + raster.cell_size * raster.rows,
                  0,           -raster.cell_size};
  GDALSetGeoTransform(dataset, gt);
  if (!wkt.empty()) GDALSetProjection(dataset, wkt.c_str());
  GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
  GDALSetRasterNoDataValue(band, is_int ? kMissingInt : static_cast<double>(kMissingFloat));
  void* data = is_int ? const_cast<int32_t*>(raster.ints.data())
                      : static_cast<void*>(const_cast<float*>(raster.floats.data()));
  CPLErr status = GDALRasterIO(band, GF_Write, 0, 0, raster.cols, raster.rows, data, raster.cols,
                               raster.rows, is_int ? GDT_Int32 : GDT_Float32, 0, 0);
  GDALClose(dataset);
  if (status != CE_None) {
    *error = "cannot write " + path + ": " + CPLGetLastErrorMsg();
    return false;
  }
  return true;
}

}  // namespace cli
}  // namespace vantrel
