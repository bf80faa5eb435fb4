#include "gdal_driver/grid_dataset.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpl_string.h"

#include "gdal_driver/dataset_name.h"

namespace vantrel {
namespace gdal_driver {
namespace {

constexpr const char* kNoCrsNote =
    "unknown: the server stores no coordinate system; assign one with the A_SRS open option";
constexpr long long kMaxBlockCells = 16ll << 20;

std::string Coord(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

std::string BoxText(const Window& w) {
  return "x " + Coord(w.x_ll) + " to " + Coord(w.East()) + ", y " + Coord(w.y_ll) + " to " +
         Coord(w.North());
}

std::string WindowText(const Window& w) {
  return std::to_string(w.rows) + " x " + std::to_string(w.cols) + " cells of " +
         Coord(w.cell_size) + " from (" + Coord(w.x_ll) + ", " + Coord(w.y_ll) + ")";
}

}  // namespace

bool TimeoutOption(CSLConstList options, int* timeout_ms) {
  const char* text = CSLFetchNameValueDef(options, "TIMEOUT", "30");
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(seconds > 0) || seconds > 86400) {
    CPLError(CE_Failure, CPLE_IllegalArg,
             "CORVANE: TIMEOUT=%s is not a number of seconds between 0 and 86400", text);
    return false;
  }
  *timeout_ms = std::max(1, static_cast<int>(seconds * 1000));
  return true;
}

namespace {

// BLOCKXSIZE or BLOCKYSIZE (default kDefaultBlockSize), at most `limit`; 0 with CPLError when it
// is not a positive whole number.
int BlockOption(CSLConstList options, const char* key, int limit) {
  const char* text = CSLFetchNameValue(options, key);
  if (text == nullptr) return std::max(1, std::min(kDefaultBlockSize, limit));
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 1 || value > 1 << 20) {
    CPLError(CE_Failure, CPLE_IllegalArg, "CORVANE: %s=%s is not a positive whole number", key,
             text);
    return 0;
  }
  return std::max(1, static_cast<int>(std::min<long>(value, limit)));
}

// The block size of a new band, or false (with CPLError) on a bad option.
bool BlockSize(CSLConstList options, int cols, int rows, int* block_cols, int* block_rows) {
  *block_cols = BlockOption(options, "BLOCKXSIZE", cols);
  *block_rows = BlockOption(options, "BLOCKYSIZE", rows);
  if (*block_cols == 0 || *block_rows == 0) return false;
  if (static_cast<long long>(*block_cols) * *block_rows > kMaxBlockCells) {
    CPLError(CE_Failure, CPLE_IllegalArg, "CORVANE: blocks of %d x %d cells are too large",
             *block_cols, *block_rows);
    return false;
  }
  return true;
}

// The server's cell type for a GDAL data type: 1 integer, 2 float, 0 none. `*lossy` is set when
// some values cannot be kept exactly.
int32_t CellTypeFor(GDALDataType type, bool* lossy) {
  *lossy = false;
  switch (type) {
    case GDT_Byte:
    case GDT_Int16:
    case GDT_UInt16:
    case GDT_Int32:
      return 1;
    case GDT_UInt32:
    case GDT_Int64:
    case GDT_UInt64:
      *lossy = true;
      return 1;
    case GDT_Float32:
      return 2;
    case GDT_Float64:
      *lossy = true;
      return 2;
    default:
      return 0;
  }
}

}  // namespace

GridDataset::~GridDataset() { GridDataset::FlushCache(true); }

GDALDataset* GridDataset::Open(GDALOpenInfo* info) {
  DatasetName name;
  std::string error;
  if (!ParseDatasetName(info->pszFilename, &name, &error)) {
    CPLError(CE_Failure, CPLE_OpenFailed, "CORVANE: %s", error.c_str());
    return nullptr;
  }
  int timeout_ms = 0;
  if (!TimeoutOption(info->papszOpenOptions, &timeout_ms)) return nullptr;
  auto session = std::make_unique<ServerSession>(name.host, name.port, timeout_ms);

  CVtrPk_GridDescribe grid;
  Window window;
  bool have = false;
  if (!session->Describe(name.grid, &grid) || !session->GetWindow(&window, &have) ||
      (!have && !session->SetWindowFromGrid(name.grid, &window))) {
    CPLError(CE_Failure, CPLE_OpenFailed, "CORVANE: %s", session->error().c_str());
    return nullptr;
  }
  const Window own = GeometryOf(grid);
  if (window.rows <= 0 || window.cols <= 0 || !window.Overlaps(own)) {
    CPLError(CE_Failure, CPLE_OpenFailed,
             "CORVANE: grid '%s' on %s:%u (%s) does not overlap the server's access window (%s); "
             "the server reads every grid through that one window, so this grid has no cells "
             "in it. Serve such grids from a server of their own.",
             name.grid.c_str(), name.host.c_str(), name.port, BoxText(own).c_str(),
             BoxText(window).c_str());
    return nullptr;
  }

  auto dataset = std::unique_ptr<GridDataset>(new GridDataset());
  dataset->m_Session = std::move(session);
  dataset->m_Grid = name.grid;
  dataset->m_Window = window;
  dataset->m_CellType = grid.m_GrdCellType == 1 ? 1 : 2;
  dataset->nRasterXSize = window.cols;
  dataset->nRasterYSize = window.rows;
  dataset->eAccess = info->eAccess;
  const double transform[6] = {window.x_ll, window.cell_size, 0, window.North(), 0,
                               -window.cell_size};
  std::copy(transform, transform + 6, dataset->m_Transform);
  dataset->m_Stats[0] = grid.m_StatMin;
  dataset->m_Stats[1] = grid.m_StatMax;
  dataset->m_Stats[2] = grid.m_StatMean;
  dataset->m_Stats[3] = grid.m_StatStdDev;
  dataset->m_StatsKnown = true;

  const char* srs = CSLFetchNameValue(info->papszOpenOptions, "A_SRS");
  if (srs != nullptr) {
    if (dataset->m_Srs.SetFromUserInput(srs) != OGRERR_NONE) {
      CPLError(CE_Failure, CPLE_IllegalArg, "CORVANE: A_SRS=%s is not a coordinate system", srs);
      return nullptr;
    }
    dataset->m_Srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  } else {
    dataset->SetMetadataItem("COORDINATE_SYSTEM", kNoCrsNote);
  }
  dataset->SetMetadataItem("GRID", name.grid.c_str());

  int block_cols = 0, block_rows = 0;
  if (!BlockSize(info->papszOpenOptions, window.cols, window.rows, &block_cols, &block_rows))
    return nullptr;
  dataset->SetBand(1, new GridBand(dataset.get(), block_cols, block_rows));
  dataset->SetDescription(info->pszFilename);
  return dataset.release();
}

GDALDataset* GridDataset::Create(const char* name_text, int cols, int rows, int bands,
                                 GDALDataType type, char** options) {
  DatasetName name;
  std::string error;
  if (!ParseDatasetName(name_text, &name, &error)) {
    CPLError(CE_Failure, CPLE_OpenFailed, "CORVANE: %s", error.c_str());
    return nullptr;
  }
  if (name.grid.empty()) {
    CPLError(CE_Failure, CPLE_IllegalArg, "CORVANE: '%s' names no grid (CORVANE:HOST:PORT:GRID)",
             name_text);
    return nullptr;
  }
  if (bands != 1) {
    CPLError(CE_Failure, CPLE_NotSupported,
             "CORVANE: a server grid holds one band, not %d (choose one with -b)", bands);
    return nullptr;
  }
  bool lossy = false;
  const int32_t cell_type = CellTypeFor(type, &lossy);
  if (cell_type == 0) {
    CPLError(CE_Failure, CPLE_NotSupported,
             "CORVANE: server grids hold 32-bit integer or float cells, not %s",
             GDALGetDataTypeName(type));
    return nullptr;
  }
  if (lossy) {
    CPLError(CE_Warning, CPLE_AppDefined,
             "CORVANE: grid '%s' stores %s cells as %s; values beyond its range or precision "
             "change",
             name.grid.c_str(), GDALGetDataTypeName(type), cell_type == 1 ? "Int32" : "Float32");
  }
  int timeout_ms = 0, block_cols = 0, block_rows = 0;
  if (!TimeoutOption(options, &timeout_ms) ||
      !BlockSize(options, cols, rows, &block_cols, &block_rows))
    return nullptr;

  auto session = std::make_unique<ServerSession>(name.host, name.port, timeout_ms);
  CVtrPk_GridDescribe existing;
  if (session->Describe(name.grid, &existing) || session->code() != ErrGridCannotFind) {
    if (session->code() == ErrNone) {
      CPLError(CE_Failure, CPLE_AppDefined,
               "CORVANE: grid '%s' on %s:%u already exists; remove it first (corvane kill %s)",
               name.grid.c_str(), name.host.c_str(), name.port, name.grid.c_str());
    } else {
      CPLError(CE_Failure, CPLE_AppDefined, "CORVANE: %s", session->error().c_str());
    }
    return nullptr;
  }
  auto dataset = std::unique_ptr<GridDataset>(new GridDataset());
  dataset->m_Session = std::move(session);
  dataset->m_Grid = name.grid;
  dataset->m_CellType = cell_type;
  dataset->m_Pending = true;
  dataset->nRasterXSize = cols;
  dataset->nRasterYSize = rows;
  dataset->eAccess = GA_Update;
  dataset->SetBand(1, new GridBand(dataset.get(), block_cols, block_rows));
  dataset->SetDescription(name_text);
  return dataset.release();
}

GDALDataset* GridDataset::CreateCopy(const char* name, GDALDataset* source, int /*strict*/,
                                     char** options, GDALProgressFunc progress,
                                     void* progress_data) {
  if (source->GetRasterCount() != 1) {
    CPLError(CE_Failure, CPLE_NotSupported,
             "CORVANE: a server grid holds one band; the source has %d (choose one with -b)",
             source->GetRasterCount());
    return nullptr;
  }
  GDALRasterBand* band = source->GetRasterBand(1);
  double transform[6] = {0, 1, 0, 0, 0, -1};
  if (source->GetGeoTransform(transform) != CE_None) {
    CPLError(CE_Failure, CPLE_AppDefined,
             "CORVANE: the source has no geotransform; server grids need a corner and a cell "
             "size (gdal_translate -a_ullr)");
    return nullptr;
  }
  std::unique_ptr<GridDataset> dataset(static_cast<GridDataset*>(
      Create(name, source->GetRasterXSize(), source->GetRasterYSize(), 1,
             band->GetRasterDataType(), options)));
  if (!dataset) return nullptr;
  if (dataset->SetGeoTransform(transform) != CE_None) return nullptr;
  if (source->GetSpatialRef() != nullptr) dataset->SetSpatialRef(source->GetSpatialRef());
  int has_nodata = FALSE;
  const double nodata = band->GetNoDataValue(&has_nodata);
  if (has_nodata) dataset->GetRasterBand(1)->SetNoDataValue(nodata);

  CPLErr result = GDALDatasetCopyWholeRaster(source, dataset.get(), nullptr, progress,
                                             progress_data);
  if (result == CE_None) dataset->FlushCache(false);
  if (result != CE_None || dataset->m_WriteFailed) {
    // A grid half written is worse than none: the one made here goes again.
    dataset->m_Session->Kill(dataset->m_Grid);
    dataset->m_Discarded = true;
    return nullptr;
  }
  return dataset.release();
}

bool GridDataset::EnsureCreated() {
  if (!m_Pending) return true;
  if (m_CreateFailed) return false;
  Window asked;
  asked.rows = nRasterYSize;
  asked.cols = nRasterXSize;
  asked.cell_size = m_Transform[1];
  asked.x_ll = m_Transform[0];
  asked.y_ll = m_Transform[3] + nRasterYSize * m_Transform[5];
  Window window;
  bool have = false;
  bool ok = m_Session->GetWindow(&window, &have) &&
            (have || m_Session->MakeWindow(asked, &window));
  if (ok && !window.SameGeometry(asked)) {
    CPLError(CE_Failure, CPLE_AppDefined,
             "CORVANE: grid '%s' on %s:%u: the raster (%s) does not match the server's access "
             "window (%s); the server gives every grid that one geometry. Warp the raster to "
             "it first (gdalwarp -te/-tr/-ts), or serve it from a server of its own.",
             m_Grid.c_str(), m_Session->host().c_str(), m_Session->port(),
             WindowText(asked).c_str(), WindowText(window).c_str());
    m_CreateFailed = true;
    return false;
  }
  if (!ok || !m_Session->Create(m_Grid, m_CellType)) {
    CPLError(CE_Failure, CPLE_AppDefined, "CORVANE: %s", m_Session->error().c_str());
    m_CreateFailed = true;
    return false;
  }
  m_Window = window;
  m_Pending = false;
  m_StatsStale = true;
  return true;
}

bool GridDataset::RefreshStatistics() {
  CVtrPk_GridDescribe grid;
  if (!m_Session->Describe(m_Grid, &grid)) {
    CPLError(CE_Failure, CPLE_AppDefined, "CORVANE: %s", m_Session->error().c_str());
    return false;
  }
  m_Stats[0] = grid.m_StatMin;
  m_Stats[1] = grid.m_StatMax;
  m_Stats[2] = grid.m_StatMean;
  m_Stats[3] = grid.m_StatStdDev;
  m_StatsKnown = true;
  m_StatsStale = false;
  return true;
}

CPLErr GridDataset::GetGeoTransform(double* transform) {
  std::copy(m_Transform, m_Transform + 6, transform);
  return CE_None;
}

CPLErr GridDataset::SetGeoTransform(double* t) {
  if (!m_Pending) {
    CPLError(CE_Failure, CPLE_NotSupported,
             "CORVANE: grid '%s' has the geometry of the server's access window; it cannot be "
             "changed",
             m_Grid.c_str());
    return CE_Failure;
  }
  if (t[2] != 0 || t[4] != 0 || !(t[1] > 0) || !(t[5] < 0) ||
      std::fabs(t[1] + t[5]) > 1e-9 * t[1]) {
    CPLError(CE_Failure, CPLE_NotSupported,
             "CORVANE: grid '%s': server grids have square cells, north up (pixel size %g x %g, "
             "rotation %g, %g given); warp the raster first (gdalwarp -tr SIZE SIZE)",
             m_Grid.c_str(), t[1], t[5], t[2], t[4]);
    return CE_Failure;
  }
  std::copy(t, t + 6, m_Transform);
  return EnsureCreated() ? CE_None : CE_Failure;
}

const OGRSpatialReference* GridDataset::GetSpatialRef() const {
  return m_Srs.IsEmpty() ? nullptr : &m_Srs;
}

CPLErr GridDataset::SetSpatialRef(const OGRSpatialReference* srs) {
  if (srs == nullptr || srs->IsEmpty()) {
    m_Srs.Clear();
    return CE_None;
  }
  m_Srs = *srs;
  CPLError(CE_Warning, CPLE_AppDefined,
           "CORVANE: the server stores no coordinate system; grid '%s' opens without one "
           "unless the A_SRS open option names it",
           m_Grid.c_str());
  return CE_None;
}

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
  for (int i = 0; i < 4; ++i) SetMetadataItem(keys[i], CPLSPrintf("%.17g", m_Grid->m_Stats[i]));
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
  ServerSession& session = *m_Grid->m_Session;
  const std::size_t block_cells = static_cast<std::size_t>(nBlockXSize) * nBlockYSize;
  const bool whole = rows == nBlockYSize && cols == nBlockXSize;
  std::vector<int32_t> part(whole ? 0 : static_cast<std::size_t>(rows) * cols);
  if (!session.LoadBlock(m_Grid->m_Grid, row, col, rows, cols, m_Grid->m_CellType,
                         whole ? data : part.data())) {
    CPLError(CE_Failure, CPLE_AppDefined, "CORVANE: %s", session.error().c_str());
    return CE_Failure;
  }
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
  const bool whole = rows == nBlockYSize && cols == nBlockXSize;
  const int32_t* cells = static_cast<const int32_t*>(data);
  std::vector<int32_t> part;
  if (!whole || m_MapNoData) {
    part.resize(static_cast<std::size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r) {
      std::copy(cells + static_cast<std::size_t>(r) * nBlockXSize,
                cells + static_cast<std::size_t>(r) * nBlockXSize + cols,
                part.begin() + static_cast<std::size_t>(r) * cols);
    }
    if (m_MapNoData && m_Grid->m_CellType == 1) {
      std::replace(part.begin(), part.end(), static_cast<int32_t>(m_WriteNoData), kMissingInt);
    } else if (m_MapNoData) {
      float* floats = reinterpret_cast<float*>(part.data());
      std::replace(floats, floats + part.size(), static_cast<float>(m_WriteNoData),
                   kMissingFloat);
    }
    cells = part.data();
  }
  ServerSession& session = *m_Grid->m_Session;
  m_Grid->m_StatsStale = true;
  if (!session.WriteBlock(m_Grid->m_Grid, row, col, rows, cols, m_Grid->m_CellType, cells)) {
    CPLError(CE_Failure, CPLE_AppDefined, "CORVANE: %s", session.error().c_str());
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
  const double* s = m_Grid->m_Stats;
  if (min != nullptr) *min = s[0];
  if (max != nullptr) *max = s[1];
  if (mean != nullptr) *mean = s[2];
  if (std_dev != nullptr) *std_dev = s[3];
  return CE_None;
}

}  // namespace gdal_driver
}  // namespace vantrel
