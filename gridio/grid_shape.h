#pragma once
// What a layer's dataset tells of its grid, read once when the dataset opens: size, placement,
// the cell type rows are read and written in, and the file's nodata as each cell type reads it.

#include <gdal.h>

#include <cfloat>
#include <cstdint>
#include <optional>

#include "protocol/typed_cells.h"

namespace corvane_gridio {

// The library's missing values.
constexpr int kMissingInt = -2147483647;
inline float MissingFloat() { return -FLT_MAX; }

// The file's nodata value, and what an integer and a float row cell read of it.
struct Nodata {
  double value = 0.0;
  int as_int = 0;
  float as_float = 0.0f;
};

class GridShape {
 public:
  // The shape of band 1 of `dataset`; none for a layout rows cannot serve (no band, not
  // north-up, complex cells).
  static std::optional<GridShape> Read(GDALDatasetH dataset);

  int width() const { return m_Width; }    // grid columns
  int height() const { return m_Height; }  // grid rows
  const double* geo() const { return m_Geo; }  // GDAL geotransform, north-up
  double cell_size() const { return m_Geo[1]; }
  // West, south, east and north edges of the grid.
  void Box(double* box) const;
  // 1: integer cells, 2: float cells (the cell type of the layer's class).
  int cell_type() const { return m_FloatSource ? 2 : 1; }
  vantrel::CellType type() const { return vantrel::CellTypeOf(cell_type()); }
  // The file holds a floating-point data type (so its cells may be NaN).
  bool float_source() const { return m_FloatSource; }
  // None when the file has no usable nodata (none, NaN, or not whole in an integer file).
  const std::optional<Nodata>& nodata() const { return m_Nodata; }
  // The file's nodata as the 4 raw bytes a sparse tile reads as (0 without one).
  std::uint32_t FillBits() const;

 private:
  int m_Width = 0;
  int m_Height = 0;
  double m_Geo[6] = {0, 1, 0, 0, 0, -1};
  bool m_FloatSource = false;
  std::optional<Nodata> m_Nodata;
};

}  // namespace corvane_gridio
