#pragma once
// The one band of a server grid: Int32 or Float32 cells whose nodata value is the server's
// missing value. Blocks are read with BlockLoad and, in update mode, written with BlockWrite;
// GDAL's block cache sits on top. A read of more than one block at full resolution bypasses
// the cache: one BlockLoad (a few, on parallel connections, for many cells); the blocks another
// read spans (at another resolution) are fetched together on parallel connections, and a block
// GDAL reads later in such a read brings the blocks after it in its row of blocks along. Written NaN cells
// are stored as missing. Its statistics are the server's for the grid, except for a grid the
// server reports 0, 0, 0, 0 for (one without a valid cell, or of zeros): GDAL computes those.

#include <cstdint>
#include <vector>

#include "gdal_priv.h"

namespace vantrel {
namespace gdal_driver {

class GridDataset;

class GridBand final : public GDALRasterBand {
 public:
  GridBand(GridDataset* dataset, int block_cols, int block_rows);

  CPLErr IReadBlock(int block_x, int block_y, void* data) override;
  CPLErr IWriteBlock(int block_x, int block_y, void* data) override;
  CPLErr IRasterIO(GDALRWFlag rw, int x, int y, int cols, int rows, void* data, int buffer_cols,
                   int buffer_rows, GDALDataType buffer_type, GSpacing pixel_space,
                   GSpacing line_space, GDALRasterIOExtraArg* extra) override;
  double GetNoDataValue(int* success = nullptr) override;
  // In update mode: cells written later that equal `value` are stored as missing (NaN always
  // is). The band's own nodata value stays the server's missing value.
  CPLErr SetNoDataValue(double value) override;
  double GetMinimum(int* success = nullptr) override;
  double GetMaximum(int* success = nullptr) override;
  CPLErr GetStatistics(int approx_ok, int force, double* min, double* max, double* mean,
                       double* std_dev) override;

 private:
  // The statistics as the band's STATISTICS_* metadata, as GDAL drivers keep them.
  void PublishStatistics();
  // Before GDAL reads the window (x, y, cols, rows) through its block cache: the blocks it
  // needs that the cache lacks, when there are several, are read together (blocks side by side
  // in one BlockLoad, the rest at once on parallel connections) and put into the cache. False
  // (with CPLError) when their read fails.
  bool FetchBlocks(int x, int y, int cols, int rows);
  // Fills a block's `data` with `rows` x `cols` cells from `from` (rows `stride` cells apart);
  // the cells of an edge block beyond the raster are missing.
  void PlaceBlock(const int32_t* from, int stride, int rows, int cols, void* data) const;
  // The part of block (block_x, block_y) inside the raster.
  void Extent(int block_x, int block_y, int* row, int* col, int* rows, int* cols) const;

  GridDataset* m_Grid;
  // The columns of the read through the cache under way (none: 0 columns).
  int m_ReadX = 0;
  int m_ReadCols = 0;
  bool m_MapNoData = false;
  double m_WriteNoData = 0;
};

}  // namespace gdal_driver
}  // namespace vantrel
