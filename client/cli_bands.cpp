// Whole grids in bands of rows through BlockLoad and BlockWrite.
#include "client/cli_bands.h"

#include <algorithm>
#include <memory>

#include "client/cli_exchange.h"
#include "client/cli_progress.h"

namespace vantrel {
namespace cli {
namespace {

constexpr std::size_t kBandCells = 8u << 20;  // cells per block request when moving whole grids

// Rows per band so that one block request stays near kBandCells cells.
int32_t BandRows(int32_t cols) {
  return static_cast<int32_t>(std::clamp<std::size_t>(kBandCells / std::max(cols, 1), 1, 4096));
}

// Room for every cell of `raster` in the cell type the first band brought.
void HoldCells(int32_t grid_type, RasterCells* raster) {
  raster->cell_type = grid_type == 1 ? 1 : 2;
  const std::size_t count = static_cast<std::size_t>(raster->cols) * raster->rows;
  if (raster->cell_type == 1)
    raster->ints.resize(count);
  else
    raster->floats.resize(count);
}

}  // namespace

int PullBands(const CliContext& context, const std::string& grid, const Window& w,
              RasterCells* raster) {
  raster->rows = w.rows;
  raster->cols = w.cols;
  const int32_t band = BandRows(w.cols);
  int32_t type = 0;  // the first band settles the grid's own cell type
  Progress progress(context, "pull");
  for (int32_t row = 0; row < w.rows; row += band) {
    const int32_t rows = std::min(band, w.rows - row);
    std::shared_ptr<CVtrPk_BlockOp> r;
    int code =
        Exchange(context, "pull", BlockRequest(grid, row, 0, rows, w.cols, type), BlockLoad, &r);
    if (code != kExitOk) return code;
    if (type == 0) HoldCells(r->m_GrdCellType, raster), type = raster->cell_type;
    code = CheckCells(context, "pull",
                      type == 1 ? r->m_BlkDataINT.size() : r->m_BlkDataFLT.size(), rows, w.cols);
    if (code != kExitOk) return code;
    const std::size_t offset = static_cast<std::size_t>(row) * static_cast<std::size_t>(w.cols);
    if (type == 1)
      std::copy(r->m_BlkDataINT.begin(), r->m_BlkDataINT.end(), raster->ints.begin() + offset);
    else
      std::copy(r->m_BlkDataFLT.begin(), r->m_BlkDataFLT.end(), raster->floats.begin() + offset);
    progress.Update(row + rows, w.rows);
  }
  return kExitOk;
}

int PushBands(const CliContext& context, const std::string& grid, const RasterCells& raster) {
  const std::size_t width = static_cast<std::size_t>(raster.cols);
  const int32_t band = BandRows(raster.cols);
  Progress progress(context, "push");
  for (int32_t row = 0; row < raster.rows; row += band) {
    const int32_t rows = std::min(band, raster.rows - row);
    auto request = BlockRequest(grid, row, 0, rows, raster.cols, raster.cell_type);
    const std::size_t begin = static_cast<std::size_t>(row) * width;
    const std::size_t end = begin + static_cast<std::size_t>(rows) * width;
    if (raster.cell_type == 1)
      request->m_BlkDataINT.assign(raster.ints.begin() + begin, raster.ints.begin() + end);
    else
      request->m_BlkDataFLT.assign(raster.floats.begin() + begin, raster.floats.begin() + end);
    std::shared_ptr<CVtrPk_BlockOp> r;
    int code = Exchange(context, "push", request, BlockWrite, &r);
    if (code != kExitOk) return code;
    progress.Update(row + rows, raster.rows);
  }
  return kExitOk;
}

}  // namespace cli
}  // namespace vantrel
