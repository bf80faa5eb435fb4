/*
 * Keeps a GDAL handle and its first band as a pair that is moved and cleared together, so a closed
 * or moved-from object holds two nulls and closes nothing again. Opening closes what was held
 * first, and closing after writes reads GDAL's error state for the result.
 */
#include "gridio/layer_dataset.h"

#include <cpl_error.h>

#include <utility>

namespace corvane_gridio {

Dataset::Dataset(Dataset&& other) noexcept
    : m_Dataset(std::exchange(other.m_Dataset, nullptr)),
      m_Band(std::exchange(other.m_Band, nullptr)) {}

Dataset& Dataset::operator=(Dataset&& other) noexcept {
  // Without this test, a self-move would close the dataset being kept.
  if (this != &other) {
    Close();
    m_Dataset = std::exchange(other.m_Dataset, nullptr);
    m_Band = std::exchange(other.m_Band, nullptr);
  }
  return *this;
}

bool Dataset::Open(const std::string& path, DatasetKind kind, DatasetMode mode) {
  Close();
  const char* const tiff_driver[] = {"GTiff", nullptr};
  const char* const arc_driver[] = {"AIG", nullptr};
  // An empty list tells GDAL there are no siblings; a null one lets it look for them.
  const char* const no_siblings[] = {nullptr};
  const unsigned flags =
      GDAL_OF_RASTER | (mode == DatasetMode::kUpdate ? GDAL_OF_UPDATE : GDAL_OF_READONLY);
  m_Dataset = GDALOpenEx(path.c_str(), flags,
                         kind == DatasetKind::kGeoTiff ? tiff_driver : arc_driver, nullptr,
                         mode == DatasetMode::kReadAlone ? no_siblings : nullptr);
  // A dataset without bands still counts as open, with a null band.
  if (m_Dataset != nullptr && GDALGetRasterCount(m_Dataset) >= 1) {
    m_Band = GDALGetRasterBand(m_Dataset, 1);
  }
  return m_Dataset != nullptr;
}

void Dataset::Close() {
  if (m_Dataset != nullptr) GDALClose(m_Dataset);
  m_Dataset = nullptr;
  m_Band = nullptr;
}

bool Dataset::CloseStored(bool written) {
  GDALDatasetH dataset = std::exchange(m_Dataset, nullptr);
  m_Band = nullptr;
  return CloseDataset(dataset, written);
}

bool CloseDataset(GDALDatasetH dataset, bool written) {
  if (dataset == nullptr) return true;
  if (!written) {
    GDALClose(dataset);
    return true;
  }
  // An error left from earlier calls would otherwise count as a failed store.
  CPLErrorReset();
  GDALFlushCache(dataset);
  bool stored = CPLGetLastErrorType() != CE_Failure && CPLGetLastErrorType() != CE_Fatal;
  // The flush's outcome is already in `stored`, so the close is judged on its own errors.
  CPLErrorReset();
  GDALClose(dataset);
  stored = stored && CPLGetLastErrorType() != CE_Failure && CPLGetLastErrorType() != CE_Fatal;
  return stored;
}

}  // namespace corvane_gridio
