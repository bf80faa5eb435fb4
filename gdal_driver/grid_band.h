#pragma once
// The one band of a server grid: Int32 or Float32 cells whose nodata value is the server's
// missing value. Blocks are read with BlockLoad and, in update mode, written with BlockWrite;
// GDAL's block cache sits on top. Its statistics are the server's for the grid.

#include "gdal_priv.h"

namespace vantrel {
namespace gdal_driver {

class GridDataset;

class GridBand final : public GDALRasterBand {
 public:
  GridBand(GridDataset* dataset, int block_cols, int block_rows);

  CPLErr IReadBlock(int block_x, int block_y, void* data) override;
  CPLErr IWriteBlock(int block_x, int block_y, void* data) override;
  double GetNoDataValue(int* success = nullptr) override;
  // In update mode: cells written later that equal `value` are stored as missing. The band's
  // own nodata value stays the server's missing value.
  CPLErr SetNoDataValue(double value) override;
  double GetMinimum(int* success = nullptr) override;
  double GetMaximum(int* success = nullptr) override;
  CPLErr GetStatistics(int approx_ok, int force, double* min, double* max, double* mean,
                       double* std_dev) override;

 private:
  // The statistics as the band's STATISTICS_* metadata, as GDAL drivers keep them.
  void PublishStatistics();
  // The part of block (block_x, block_y) inside the raster.
  void Extent(int block_x, int block_y, int* row, int* col, int* rows, int* cols) const;

  GridDataset* m_Grid;
  bool m_MapNoData = false;
  double m_WriteNoData = 0;
};

}  // namespace gdal_driver
}  // namespace vantrel
