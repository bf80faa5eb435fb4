#include "gdal_driver/grid_band.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "cpl_string.h"

#include "gdal_driver/grid_dataset.h"

namespace vantrel {
namespace gdal_driver {

GridBand::GridBand(GridDataset* dataset, int block_cols, int block_rows) : m_Grid(dataset) {
  poDS = dataset;
  nBand = 1;
  eDataType = dataset->m_CellType == 1 ? GDT_Int32 : GDT_Float32;
  nBlockXSize = block_cols;
  nBlockYSize = block_rows;
  if (dataset->m_StatsKnown) PublishStatistics();
}

void GridBand::PublishStatistics() {
  const char* keys[4] = {"STATISTICS_MINIMUM", "STATISTICS_MAXIMUM", "STATISTICS_MEAN",
                         "STATISTICS_STDDEV"};
  for (int i = 0; i < 4; ++i) {
    SetMetadataItem(keys[i],
                    m_Grid->m_StatsValid ? CPLSPrintf("%.17g", m_Grid->m_Stats[i]) : nullptr);
  }
}

void GridBand::Extent(int block_x, int block_y, int* row, int* col, int* rows, int* cols) const {
  *row = block_y * nBlockYSize;
  *col = block_x * nBlockXSize;
  *rows = std::min(nBlockYSize, nRasterYSize - *row);
  *cols = std::min(nBlockXSize, nRasterXSize - *col);
}

CPLErr GridBand::IReadBlock(int block_x, int block_y, void* data) {
  int row, col, rows, cols;
  Extent(block_x, block_y, &row, &col, &rows, &cols);
  if (!m_Grid->EnsureCreated()) return CE_Failure;
  const std::size_t block_cells = static_cast<std::size_t>(nBlockXSize) * nBlockYSize;
  const bool whole = rows == nBlockYSize && cols == nBlockXSize;
  std::vector<int32_t> part(whole ? 0 : static_cast<std::size_t>(rows) * cols);
  if (!m_Grid->ReadCells(row, col, rows, cols, whole ? data : part.data())) return CE_Failure;
  if (whole) return CE_None;
  // An edge block: the cells outside the raster are missing.
  int32_t* cells = static_cast<int32_t*>(data);
  int32_t missing;
  if (m_Grid->m_CellType == 1) {
    missing = kMissingInt;
  } else {
    std::memcpy(&missing, &kMissingFloat, 4);
  }
  std::fill(cells, cells + block_cells, missing);
  for (int r = 0; r < rows; ++r) {
    std::copy(part.begin() + static_cast<std::size_t>(r) * cols,
              part.begin() + static_cast<std::size_t>(r + 1) * cols,
              cells + static_cast<std::size_t>(r) * nBlockXSize);
  }
  return CE_None;
}

CPLErr GridBand::IRasterIO(GDALRWFlag rw, int x, int y, int cols, int rows, void* data,
                           int buffer_cols, int buffer_rows, GDALDataType buffer_type,
                           GSpacing pixel_space, GSpacing line_space,
                           GDALRasterIOExtraArg* extra) {
  // Reads of more than one block at full resolution come straight from the server in one
  // BlockLoad (a few for many cells); the rest go through GDAL's block cache.
  const bool direct = rw == GF_Read && buffer_cols == cols && buffer_rows == rows &&
                      (cols > nBlockXSize || rows > nBlockYSize) && !m_Grid->m_Pending;
  if (!direct) {
    return GDALRasterBand::IRasterIO(rw, x, y, cols, rows, data, buffer_cols, buffer_rows,
                                     buffer_type, pixel_space, line_space, extra);
  }
  // Blocks written but still in the cache go to the server first.
  if (m_Grid->GetAccess() == GA_Update && FlushCache(false) != CE_None) return CE_Failure;
  const GDALDataType own = eDataType;
  const bool in_place = buffer_type == own && pixel_space == 4 && line_space == 4ll * cols;
  std::vector<int32_t> cells(in_place ? 0 : static_cast<std::size_t>(rows) * cols);
  void* into = in_place ? data : cells.data();
  if (!m_Grid->ReadCells(y, x, rows, cols, into)) return CE_Failure;
  if (in_place) return CE_None;
  for (int r = 0; r < rows; ++r) {
    GDALCopyWords64(cells.data() + static_cast<std::size_t>(r) * cols, own, 4,
                    static_cast<GByte*>(data) + r * line_space, buffer_type,
                    static_cast<int>(pixel_space), cols);
  }
  return CE_None;
}

CPLErr GridBand::IWriteBlock(int block_x, int block_y, void* data) {
  if (m_Grid->GetAccess() != GA_Update) {
    CPLError(CE_Failure, CPLE_NoWriteAccess, "CORVANE: grid '%s' was opened read-only",
             m_Grid->m_Grid.c_str());
    return CE_Failure;
  }
  // Blocks left in the cache of a copy that failed (its grid removed) are let go unwritten.
  if (m_Grid->m_Discarded) return CE_None;
  int row, col, rows, cols;
  Extent(block_x, block_y, &row, &col, &rows, &cols);
  if (!m_Grid->EnsureCreated()) {
    m_Grid->m_WriteFailed = true;
    return CE_Failure;
  }
  const bool is_float = m_Grid->m_CellType == 2;
  const bool whole = rows == nBlockYSize && cols == nBlockXSize;
  const int32_t* cells = static_cast<const int32_t*>(data);
  std::vector<int32_t> part;
  // Float cells are always looked at: NaN is stored as a missing cell.
  if (!whole || m_MapNoData || is_float) {
    part.resize(static_cast<std::size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r) {
      std::copy(cells + static_cast<std::size_t>(r) * nBlockXSize,
                cells + static_cast<std::size_t>(r) * nBlockXSize + cols,
                part.begin() + static_cast<std::size_t>(r) * cols);
    }
    if (m_MapNoData && !is_float) {
      std::replace(part.begin(), part.end(), static_cast<int32_t>(m_WriteNoData), kMissingInt);
    } else if (is_float) {
      float* floats = reinterpret_cast<float*>(part.data());
      const float nodata = static_cast<float>(m_WriteNoData);
      std::replace_if(
          floats, floats + part.size(),
          [&](float v) { return std::isnan(v) || (m_MapNoData && v == nodata); }, kMissingFloat);
    }
    cells = part.data();
  }
  m_Grid->m_StatsStale = true;
  if (!m_Grid->WriteCells(row, col, rows, cols, cells)) {
    m_Grid->m_WriteFailed = true;
    return CE_Failure;
  }
  return CE_None;
}

double GridBand::GetNoDataValue(int* success) {
  if (success != nullptr) *success = TRUE;
  return m_Grid->m_CellType == 1 ? static_cast<double>(kMissingInt)
                                 : static_cast<double>(kMissingFloat);
}

CPLErr GridBand::SetNoDataValue(double value) {
  if (value == GetNoDataValue()) {
    m_MapNoData = false;
    return CE_None;
  }
  // NaN cells are always stored as missing ones.
  if (m_Grid->GetAccess() == GA_Update && std::isnan(value) && m_Grid->m_CellType == 2) {
    m_MapNoData = false;
    return CE_None;
  }
  if (m_Grid->GetAccess() != GA_Update || std::isnan(value)) {
    CPLError(CE_Failure, CPLE_NotSupported,
             "CORVANE: grid '%s' marks missing cells with %.9g; its nodata value is fixed",
             m_Grid->m_Grid.c_str(), GetNoDataValue());
    return CE_Failure;
  }
  // Cells written with the caller's nodata value become missing cells on the server.
  const bool representable = m_Grid->m_CellType == 1
                                 ? value >= INT32_MIN && value <= INT32_MAX && value == std::floor(value)
                                 : std::fabs(value) <= 3.4028234663852886e38;
  m_MapNoData = representable;
  m_WriteNoData = value;
  return CE_None;
}

double GridBand::GetMinimum(int* success) {
  double min = 0, max = 0, mean = 0, std_dev = 0;
  const bool ok = GetStatistics(TRUE, FALSE, &min, &max, &mean, &std_dev) == CE_None;
  if (success != nullptr) *success = ok ? TRUE : FALSE;
  return ok ? min : GDALRasterBand::GetMinimum(success);
}

double GridBand::GetMaximum(int* success) {
  double min = 0, max = 0, mean = 0, std_dev = 0;
  const bool ok = GetStatistics(TRUE, FALSE, &min, &max, &mean, &std_dev) == CE_None;
  if (success != nullptr) *success = ok ? TRUE : FALSE;
  return ok ? max : GDALRasterBand::GetMaximum(success);
}

CPLErr GridBand::GetStatistics(int approx_ok, int force, double* min, double* max, double* mean,
                               double* std_dev) {
  if (m_Grid->m_Pending) {
    return GDALRasterBand::GetStatistics(approx_ok, force, min, max, mean, std_dev);
  }
  // Cells still in GDAL's cache go to the server first, so that its statistics count them.
  if (m_Grid->GetAccess() == GA_Update) m_Grid->FlushCache(false);
  if (m_Grid->m_StatsStale || !m_Grid->m_StatsKnown) {
    if (!m_Grid->RefreshStatistics()) return CE_Failure;
    PublishStatistics();
  }
  // No valid cell, or all of them 0: GDAL's own computation tells which (and says that there
  // are no valid cells as it does for any raster).
  if (!m_Grid->m_StatsValid) {
    return GDALRasterBand::GetStatistics(approx_ok, force, min, max, mean, std_dev);
  }
  const double* s = m_Grid->m_Stats;
  if (min != nullptr) *min = s[0];
  if (max != nullptr) *max = s[1];
  if (mean != nullptr) *mean = s[2];
  if (std_dev != nullptr) *std_dev = s[3];
  return CE_None;
}

}  // namespace gdal_driver
}  // namespace vantrel
