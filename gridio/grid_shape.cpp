#include "gridio/grid_shape.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace corvane_gridio {
namespace {

// The value an integer row cell holds after GDAL converted `v` to Int32 (rounded, clamped).
int AsRowInt(double v) {
  if (!(v == v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(INT_MIN)) return INT_MIN;
  if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(r);
}

}  // namespace

std::optional<GridShape> GridShape::Read(GDALDatasetH dataset) {
  if (GDALGetRasterCount(dataset) < 1) return std::nullopt;
  GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
  GridShape shape;
  shape.m_Width = GDALGetRasterXSize(dataset);
  shape.m_Height = GDALGetRasterYSize(dataset);
  GDALGetGeoTransform(dataset, shape.m_Geo);  // keeps the default on failure
  const double* g = shape.m_Geo;
  if (g[2] != 0.0 || g[4] != 0.0 || !(g[1] > 0.0) || !(g[5] < 0.0)) return std::nullopt;
  const GDALDataType type = GDALGetRasterDataType(band);
  if (GDALDataTypeIsComplex(type)) return std::nullopt;
  shape.m_FloatSource = GDALDataTypeIsFloating(type) != 0;
  int has = 0;
  const double nodata = GDALGetRasterNoDataValue(band, &has);
  // An integer file's cells can only equal a whole nodata value.
  if (has != 0 && !std::isnan(nodata) && (shape.m_FloatSource || nodata == std::round(nodata))) {
    shape.m_Nodata = Nodata{nodata, AsRowInt(nodata), static_cast<float>(nodata)};
  }
  return shape;
}

void GridShape::Box(double* box) const {
  box[0] = m_Geo[0];
  box[1] = m_Geo[3] + m_Height * m_Geo[5];
  box[2] = m_Geo[0] + m_Width * m_Geo[1];
  box[3] = m_Geo[3];
}

std::uint32_t GridShape::FillBits() const {
  if (!m_Nodata) return 0;
  std::uint32_t bits = 0;
  if (cell_type() == 1) {
    std::memcpy(&bits, &m_Nodata->as_int, 4);
  } else {
    std::memcpy(&bits, &m_Nodata->as_float, 4);
  }
  return bits;
}

}  // namespace corvane_gridio
