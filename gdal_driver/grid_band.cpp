#include "gdal_driver/grid_band.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "cpl_string.h"

#include "gdal_driver/grid_dataset.h"

namespace vantrel {
namespace gdal_driver {
namespace {

// Blocks fetched together for one read through the cache, at most.
constexpr GIntBig kMostFetched = 64;

}  // namespace

// Reads the cell type and statistics from the dataset, which must therefore set them before it
// makes its band.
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

// Blocks at the right and bottom edges may reach past the raster. With 1000 columns and blocks 256
// wide, block_x 3 starts at column 768 and has min(256, 232) = 232 columns.
void GridBand::Extent(int block_x, int block_y, int* row, int* col, int* rows, int* cols) const {
  *row = block_y * nBlockYSize;
  *col = block_x * nBlockXSize;
  *rows = std::min(nBlockYSize, nRasterYSize - *row);
  *cols = std::min(nBlockXSize, nRasterXSize - *col);
}

CPLErr GridBand::IReadBlock(int block_x, int block_y, void* data) {
  if (!m_Grid->EnsureCreated()) return CE_Failure;
  // Within a read through the cache, the blocks after this one in its row of blocks that the
  // read needs and the cache lacks come with it, in the same BlockLoad.
  std::vector<GDALRasterBlock*> ahead;
  if (m_ReadCols > 0) {
    const int last_x = std::min<GIntBig>((m_ReadX + m_ReadCols - 1) / nBlockXSize,
                                         block_x + kMostFetched - 1);
    for (int bx = block_x + 1; bx <= last_x; ++bx) {
      GDALRasterBlock* cached = TryGetLockedBlockRef(bx, block_y);
      if (cached != nullptr) {
        cached->DropLock();
        break;
      }
      GDALRasterBlock* made = GetLockedBlockRef(bx, block_y, TRUE);
      if (made == nullptr) break;
      ahead.push_back(made);
    }
  }
  int row, col, rows, cols;
  Extent(block_x, block_y, &row, &col, &rows, &cols);
  int end = col + cols;
  if (!ahead.empty()) {
    int last_row, last_col, last_rows, last_cols;
    Extent(block_x + static_cast<int>(ahead.size()), block_y, &last_row, &last_col, &last_rows,
           &last_cols);
    end = last_col + last_cols;
  }
  const int run_cols = end - col;
  const bool whole = ahead.empty() && rows == nBlockYSize && cols == nBlockXSize;
  std::vector<int32_t> part(whole ? 0 : static_cast<std::size_t>(rows) * run_cols);
  const bool read = m_Grid->ReadCells(row, col, rows, run_cols, whole ? data : part.data());
  if (read && !whole) {
    PlaceBlock(part.data(), run_cols, rows, cols, data);
    for (std::size_t i = 0; i < ahead.size(); ++i) {
      int r, c, n, m;
      Extent(block_x + 1 + static_cast<int>(i), block_y, &r, &c, &n, &m);
      PlaceBlock(part.data() + (c - col), run_cols, n, m, ahead[i]->GetDataRef());
    }
  }
  for (std::size_t i = 0; i < ahead.size(); ++i) {
    ahead[i]->DropLock();
    // A block never filled holds no cells: it leaves the cache.
    if (!read) FlushBlock(block_x + 1 + static_cast<int>(i), block_y, FALSE);
  }
  return read ? CE_None : CE_Failure;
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
    if (rw != GF_Read || m_Grid->m_Pending) {
      return GDALRasterBand::IRasterIO(rw, x, y, cols, rows, data, buffer_cols, buffer_rows,
                                       buffer_type, pixel_space, line_space, extra);
    }
    if (!FetchBlocks(x, y, cols, rows)) return CE_Failure;
    // The read's columns, for the blocks IReadBlock reads ahead.
    m_ReadX = x;
    m_ReadCols = cols;
    const CPLErr result =
        GDALRasterBand::IRasterIO(rw, x, y, cols, rows, data, buffer_cols, buffer_rows,
                                  buffer_type, pixel_space, line_space, extra);
    m_ReadCols = 0;
    return result;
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

bool GridBand::FetchBlocks(int x, int y, int cols, int rows) {
  const int first_x = x / nBlockXSize, last_x = (x + cols - 1) / nBlockXSize;
  const int first_y = y / nBlockYSize, last_y = (y + rows - 1) / nBlockYSize;
  if (first_x == last_x && first_y == last_y) return true;
  // The blocks not in the cache yet, each made in the cache (locked) to be filled.
  struct Missing {
    GDALRasterBlock* block;
    int bx, by, row, col, rows, cols;
  };
  // At most a quarter of GDAL's cache is taken at once (the blocks stay locked until they are
  // filled); GDAL reads the rest itself.
  const GIntBig block_bytes = static_cast<GIntBig>(nBlockXSize) * nBlockYSize * 4;
  const GIntBig most = std::min<GIntBig>(kMostFetched, GDALGetCacheMax64() / 4 / block_bytes);
  std::vector<Missing> missing;
  for (int by = first_y; by <= last_y && static_cast<GIntBig>(missing.size()) < most; ++by) {
    for (int bx = first_x; bx <= last_x && static_cast<GIntBig>(missing.size()) < most; ++bx) {
      GDALRasterBlock* cached = TryGetLockedBlockRef(bx, by);
      if (cached != nullptr) {
        cached->DropLock();
        continue;
      }
      Missing m{};
      m.bx = bx;
      m.by = by;
      Extent(bx, by, &m.row, &m.col, &m.rows, &m.cols);
      m.block = GetLockedBlockRef(bx, by, TRUE);
      if (m.block == nullptr) break;  // no memory for it: GDAL reads it itself
      missing.push_back(m);
    }
  }
  const auto release = [this, &missing](bool keep) {
    for (const Missing& m : missing) {
      m.block->DropLock();
      // A block never filled holds no cells: it leaves the cache.
      if (!keep) FlushBlock(m.bx, m.by, FALSE);
    }
  };
  if (missing.size() < 2) {
    release(false);  // nothing to gain: GDAL reads the block itself
    return true;
  }
  // Blocks side by side in a row of blocks go in one BlockLoad: a run.
  struct Run {
    std::size_t first, count;  // its blocks in `missing`
    std::vector<int32_t> cells;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const bool joins = !runs.empty() && missing[i].by == missing[i - 1].by &&
                       missing[i].bx == missing[i - 1].bx + 1;
    if (joins) {
      ++runs.back().count;
    } else {
      runs.push_back({i, 1, {}});
    }
  }
  std::vector<ServerSession::BlockPart> parts;
  for (Run& run : runs) {
    const Missing& first = missing[run.first];
    const Missing& last = missing[run.first + run.count - 1];
    ServerSession::BlockPart part;
    part.row = first.row;
    part.col = first.col;
    part.rows = first.rows;
    part.cols = last.col + last.cols - first.col;
    // One whole block is read straight into its place in the cache.
    if (run.count == 1 && first.rows == nBlockYSize && first.cols == nBlockXSize) {
      part.cells = first.block->GetDataRef();
    } else {
      run.cells.resize(static_cast<std::size_t>(part.rows) * part.cols);
      part.cells = run.cells.data();
    }
    parts.push_back(part);
  }
  const bool read = m_Grid->ReadParts(&parts);
  if (read) {
    for (std::size_t r = 0; r < runs.size(); ++r) {
      if (runs[r].cells.empty()) continue;
      for (std::size_t i = runs[r].first; i < runs[r].first + runs[r].count; ++i) {
        const Missing& m = missing[i];
        PlaceBlock(runs[r].cells.data() + (m.col - parts[r].col), parts[r].cols, m.rows, m.cols,
                   m.block->GetDataRef());
      }
    }
  }
  release(read);
  return read;
}

void GridBand::PlaceBlock(const int32_t* from, int stride, int rows, int cols,
                          void* data) const {
  int32_t* cells = static_cast<int32_t*>(data);
  if (rows < nBlockYSize || cols < nBlockXSize) {
    int32_t missing;
    if (m_Grid->m_CellType == 1) {
      missing = kMissingInt;
    } else {
      std::memcpy(&missing, &kMissingFloat, 4);
    }
    std::fill(cells, cells + static_cast<std::size_t>(nBlockXSize) * nBlockYSize, missing);
  }
  for (int r = 0; r < rows; ++r) {
    std::copy(from + static_cast<std::size_t>(r) * stride,
              from + static_cast<std::size_t>(r) * stride + cols,
              cells + static_cast<std::size_t>(r) * nBlockXSize);
  }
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
  // On failure the base class gives the answer and sets *success anew.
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
