// Local raster files through GDAL's C API.
#include "client/geotiff_file.h"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <cmath>

namespace vantrel {
namespace cli {
namespace {

// Decides which of the two cell arrays ReadRaster fills: bands of these types become int32 cells,
// and a band of any other type, Float64 included, becomes float32 cells.
bool IsIntegerType(GDALDataType type) {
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

// Closes a dataset when it goes out of scope.
struct Closer {
  GDALDatasetH h;
  ~Closer() { GDALClose(h); }
};

// The raster's geometry from its geotransform: north-up with square cells, else false with
// `*error` set.
bool ReadGeometry(const std::string& path, GDALDatasetH dataset, RasterCells* raster,
                  std::string* error) {
  // The comma expression stores the message first and then yields false as the returned value; the
  // other refusals here work the same way.
  if (GDALGetRasterCount(dataset) < 1) return *error = path + " has no raster band", false;
  double gt[6];
  if (GDALGetGeoTransform(dataset, gt) != CE_None) {
    return *error = path + " has no georeferencing", false;
  }
  // gt[0] and gt[3] are the outer corner of the north-west cell, gt[1] the cell width, gt[5] the
  // cell height (negative when rows run south), gt[2] and gt[4] the rotation terms. RasterCells
  // has no place for rotation or flipped axes, so such rasters are refused.
  if (gt[2] != 0 || gt[4] != 0 || gt[1] <= 0 || gt[5] >= 0) {
    return *error = path + " is not a north-up raster", false;
  }
  // Width and height have opposite signs, so their sum is the difference in size. The tolerance is
  // relative: for 30 m cells it is 3e-8, so a height of -30.00000001 still passes.
  if (std::fabs(gt[1] + gt[5]) > 1e-9 * gt[1]) {
    return *error = path + " has cells that are not square", false;
  }
  raster->rows = GDALGetRasterYSize(dataset);
  raster->cols = GDALGetRasterXSize(dataset);
  raster->cell_size = gt[1];
  raster->x_ll = gt[0];
  // The origin is the top edge and gt[5] is negative, so this steps down to the bottom edge: top
  // 2000 with 100 rows of 10 gives 2000 - 1000 = 1000.
  raster->y_ll = gt[3] + gt[5] * raster->rows;
  return true;
}

// Band cells as int32; those equal to an integral nodata value become missing.
CPLErr ReadInts(GDALRasterBandH band, RasterCells* raster, std::size_t count) {
  int has_nodata = 0;
  const double nodata = GDALGetRasterNoDataValue(band, &has_nodata);
  raster->ints.resize(count);
  // Only the array that matches cell_type may hold cells, also when the caller passes in a raster
  // used before.
  raster->floats.clear();
  // The buffer has the band's own rows and columns, so nothing is resampled; GDAL converts each
  // cell to int32 and packs the rows without gaps, the northern one first.
  const CPLErr status = GDALRasterIO(band, GF_Read, 0, 0, raster->cols, raster->rows,
                                     raster->ints.data(), raster->cols, raster->rows, GDT_Int32,
                                     0, 0);
  // The range is tested before the cast, which is undefined for a double outside int32. A nodata
  // of -9999 passes; 0.5 or -3.4e38 equals no int32 cell, so no cell is replaced.
  if (has_nodata && std::isfinite(nodata) && std::trunc(nodata) == nodata &&
      nodata >= INT32_MIN && nodata <= INT32_MAX) {
    const int32_t no = static_cast<int32_t>(nodata);
    for (int32_t& cell : raster->ints) {
      if (cell == no) cell = kMissingInt;
    }
  }
  return status;
}

// Band cells as float; NaN cells and those equal to the nodata value become missing.
CPLErr ReadFloats(GDALRasterBandH band, RasterCells* raster, std::size_t count) {
  int has_nodata = 0;
  const double nodata = GDALGetRasterNoDataValue(band, &has_nodata);
  raster->floats.resize(count);
  raster->ints.clear();
  const CPLErr status = GDALRasterIO(band, GF_Read, 0, 0, raster->cols, raster->rows,
                                     raster->floats.data(), raster->cols, raster->rows,
                                     GDT_Float32, 0, 0);
  // A NaN nodata value compares equal to nothing; the isnan test in the loop catches those cells
  // instead.
  const bool use_nodata = has_nodata != 0 && !std::isnan(nodata);
  // Narrowed like the cells themselves, since a nodata of 0.1 held as a double would not equal the
  // same value stored as float32.
  const float no = static_cast<float>(nodata);
  for (float& cell : raster->floats) {
    if (std::isnan(cell) || (use_nodata && cell == no)) cell = kMissingFloat;
  }
  return status;
}

// The creation options of a tiled, compressed GeoTIFF of `raster`'s size.
char** TiffOptions(const RasterCells& raster) {
  // CSLSetNameValue takes null as an empty list and may return a moved one, so its result is kept
  // each time. The caller owns the final list and frees it with CSLDestroy.
  char** options = nullptr;
  options = CSLSetNameValue(options, "TILED", "YES");
  options = CSLSetNameValue(options, "COMPRESS", "DEFLATE");
  // Classic TIFF offsets end at 4 GiB, so the uncompressed size, 4 bytes a cell for both types,
  // decides with some margin: 30000 x 30000 cells make 3.6e9 bytes and get BigTIFF. Computing in
  // double keeps the product from overflowing int32.
  if (static_cast<double>(raster.rows) * raster.cols * 4 > 3.5e9) {
    options = CSLSetNameValue(options, "BIGTIFF", "YES");
  }
  return options;
}

}  // namespace

void RegisterGdalOnce() {
  // A function's static is initialised once even when several threads arrive together, so later
  // calls cost only a check.
  static const bool registered = (GDALAllRegister(), true);
  (void)registered;
}

std::string GdalRelease() { return GDALVersionInfo("RELEASE_NAME"); }

bool ReadRaster(const std::string& path, RasterCells* raster, std::string* error) {
  RegisterGdalOnce();
  GDALDatasetH dataset = GDALOpen(path.c_str(), GA_ReadOnly);
  if (dataset == nullptr) {
    *error = "cannot open " + path + ": " + CPLGetLastErrorMsg();
    return false;
  }
  Closer closer{dataset};
  // Must come before the cells are read: the count and both readers use the rows and columns it
  // fills in.
  if (!ReadGeometry(path, dataset, raster, error)) return false;
  GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
  raster->cell_type = IsIntegerType(GDALGetRasterDataType(band)) ? 1 : 2;
  // Widened before multiplying, as 50000 x 50000 cells exceed int32.
  const std::size_t count = static_cast<std::size_t>(raster->rows) * raster->cols;
  const CPLErr status = raster->cell_type == 1 ? ReadInts(band, raster, count)
                                               : ReadFloats(band, raster, count);
  // The geometry, cell type and array have been changed by now, so a caller must not use `*raster`
  // after false.
  if (status != CE_None) {
    *error = "cannot read " + path + ": " + CPLGetLastErrorMsg();
    return false;
  }
  return true;
}

bool SrsToWkt(const std::string& text, std::string* wkt, std::string* error) {
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  char* out = nullptr;
  CPLErrorReset();
  const bool ok = !text.empty() && OSRSetFromUserInput(srs, text.c_str()) == OGRERR_NONE &&
                  OSRExportToWkt(srs, &out) == OGRERR_NONE;
  // Copied before GDAL's buffer is freed; on failure `*wkt` keeps its old value. When the export
  // was not reached, `out` is still null, which CPLFree accepts.
  if (ok) *wkt = out;
  CPLFree(out);
  OSRDestroySpatialReference(srs);
  if (!ok) *error = "unknown coordinate system '" + text + "'";
  return ok;
}

bool IsGeographicWkt(const std::string& wkt) {
  OGRSpatialReferenceH srs = OSRNewSpatialReference(wkt.c_str());
  // WKT that GDAL cannot parse gives a null handle, and the answer is then false.
  const bool geographic = srs != nullptr && OSRIsGeographic(srs) != 0;
  OSRDestroySpatialReference(srs);
  return geographic;
}

bool WriteGeoTiff(const std::string& path, const RasterCells& raster, std::string* error,
                  const std::string& wkt) {
  const std::size_t count = static_cast<std::size_t>(raster.rows) * raster.cols;
  const bool is_int = raster.cell_type == 1;
  // GDALRasterIO trusts the given rows and columns, so a shorter array would be read past its end.
  if ((is_int ? raster.ints.size() : raster.floats.size()) != count) {
    *error = "the cells do not fill the raster's rows and columns";
    return false;
  }
  RegisterGdalOnce();
  GDALDriverH driver = GDALGetDriverByName("GTiff");
  if (driver == nullptr) return *error = "GDAL has no GeoTIFF driver", false;
  char** options = TiffOptions(raster);
  GDALDatasetH dataset = GDALCreate(driver, path.c_str(), raster.cols, raster.rows, 1,
                                    is_int ? GDT_Int32 : GDT_Float32, options);
  CSLDestroy(options);
  if (dataset == nullptr) {
    *error = "cannot create " + path + ": " + CPLGetLastErrorMsg();
    return false;
  }
  // The inverse of ReadGeometry: the origin is the top edge, so a lower edge of 1000 with 100 rows
  // of 10 gives 2000, and the row step is negative.
  double gt[6] = {raster.x_ll, raster.cell_size, 0, raster.y_ll + raster.cell_size * raster.rows,
                  0,           -raster.cell_size};
  GDALSetGeoTransform(dataset, gt);
  if (!wkt.empty()) GDALSetProjection(dataset, wkt.c_str());
  GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
  GDALSetRasterNoDataValue(band, is_int ? kMissingInt : static_cast<double>(kMissingFloat));
  // GDALRasterIO takes one non-const pointer for both directions; with GF_Write it only reads from
  // it, so the const cells stay unchanged.
  void* data = is_int ? const_cast<int32_t*>(raster.ints.data())
                      : static_cast<void*>(const_cast<float*>(raster.floats.data()));
  CPLErr status = GDALRasterIO(band, GF_Write, 0, 0, raster.cols, raster.rows, data, raster.cols,
                               raster.rows, is_int ? GDT_Int32 : GDT_Float32, 0, 0);
  // Closed before the status is looked at, so that a failed write does not leak the handle.
  GDALClose(dataset);
  if (status != CE_None) {
    *error = "cannot write " + path + ": " + CPLGetLastErrorMsg();
    return false;
  }
  return true;
}

}  // namespace cli
}  // namespace vantrel
