#pragma once
// A layer's GDAL dataset and its first band, owned: closed when the owner goes, or closed
// explicitly by one who wants to know whether GDAL stored what it was given.

#include <gdal.h>

#include <string>

namespace corvane_gridio {

// The driver a dataset is opened with: the library's own GeoTIFFs (and any other GeoTIFF), or
// an ArcInfo binary grid folder (read-only).
enum class DatasetKind { kGeoTiff, kArcInfo };
// How it is opened. `kReadAlone`: read-only, and GDAL is told the file has no companion files,
// so it does not list the folder to look for them (a layer that writes through the tile
// editor uses no overview or mask).
enum class DatasetMode { kRead, kReadAlone, kUpdate };

class Dataset {
 public:
  Dataset() = default;
  ~Dataset() { Close(); }
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;
  Dataset(Dataset&& other) noexcept;
  Dataset& operator=(Dataset&& other) noexcept;

  // Opens `path`, closing what was open; false (nothing open) when GDAL cannot open it.
  bool Open(const std::string& path, DatasetKind kind, DatasetMode mode);
  bool is_open() const { return m_Dataset != nullptr; }
  GDALDatasetH handle() const { return m_Dataset; }
  GDALRasterBandH band() const { return m_Band; }  // band 1; null while nothing is open
  // Closes it (nothing when nothing is open).
  void Close();
  // Closes it; for one that was `written` through GDAL, false when GDAL failed to store its
  // cells (a full disk, a file-size limit): GDALClose reports nothing, only the error state does.
  bool CloseStored(bool written);

 private:
  GDALDatasetH m_Dataset = nullptr;
  GDALRasterBandH m_Band = nullptr;
};

// Closes `dataset` (may be null) as Dataset::CloseStored does.
bool CloseDataset(GDALDatasetH dataset, bool written);

}  // namespace corvane_gridio
