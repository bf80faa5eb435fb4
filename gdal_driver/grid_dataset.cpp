/*
 * Presents a server grid as a GDAL dataset with one band and keeps its cells tied to one geometry.
 * A server shows its grids through a single access window, so opening takes raster size and
 * transform from that window, and m_Window remembers it for later comparison. A created dataset
 * stays pending until EnsureCreated makes its grid; m_Window is filled only then, so cells can be
 * read or written only after it has succeeded. Reads go from ReadCells to ReadParts, which checks
 * the window afterwards and repeats the read when it moved. WriteCells checks the window before
 * and after, and does not repeat.
 */
#include "gdal_driver/grid_dataset.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "cpl_string.h"

#include "gdal_driver/dataset_name.h"
#include "gdal_driver/grid_band.h"
#include "gdal_driver/options.h"

namespace vantrel {
namespace gdal_driver {
namespace {

constexpr const char* kNoCrsNote =
    "unknown: the server stores no coordinate system; assign one with the A_SRS open option";

// Up to 15 significant digits without trailing zeros: 30 prints as 30 and 0.1 as 0.1, where
// std::to_string would give 30.000000 and 0.100000.
std::string Coord(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

std::string BoxText(const Window& w) {
  return "x " + Coord(w.x_ll) + " to " + Coord(w.East()) + ", y " + Coord(w.y_ll) + " to " +
         Coord(w.North());
}

// Rows come before columns, unlike GDAL's usual width by height: a raster 200 wide and 100 high
// reads as 100 x 200 cells.
std::string WindowText(const Window& w) {
  return std::to_string(w.rows) + " x " + std::to_string(w.cols) + " cells of " +
         Coord(w.cell_size) + " from (" + Coord(w.x_ll) + ", " + Coord(w.y_ll) + ")";
}

// A read of many cells goes out in parts of at least kMinPartCells, at most kMaxParts at once,
// none above kMaxPartCells: the server answers one request at a time, but the client decodes
// one part while the server sends the next.
constexpr long long kMinPartCells = 512 * 1024;
// At four bytes a cell this is 16 MiB.
constexpr long long kMaxPartCells = 4 * 1024 * 1024;
// Used twice: ReadCells aims for no more parts than this until the upper size calls for more, and
// ReadParts sends this many in one wave.
constexpr int kMaxParts = 4;
// Reads that find the window moved set it back and read again, this many times in all.
constexpr int kReadAttempts = 3;

// The statistics the server reports for a grid without a valid cell.
bool AllZero(const double* stats) {
  // The comparison is exact, so one figure other than zero is enough for the statistics to count
  // as valid.
  return stats[0] == 0 && stats[1] == 0 && stats[2] == 0 && stats[3] == 0;
}

}  // namespace

GridDataset::~GridDataset() {
  // Flushed first, because blocks still in GDAL's cache are written through m_Session, which no
  // longer exists once the base class destructor runs.
  GridDataset::FlushCache(true);
  // A dataset made by Create and closed before any cell was written still leaves its grid.
  if (m_Pending && !m_CreateFailed && !m_Discarded) EnsureCreated();
}

// The raster is the whole window, not the grid's own extent: the geometry in the grid's
// description serves only for the overlap test. Until the dataset is released at the end, each
// early return also frees the session.
GDALDataset* GridDataset::Open(GDALOpenInfo* info) {
  DatasetName name;
  std::string error;
  if (!ParseDatasetName(info->pszFilename, &name, &error)) {
    CPLError(CE_Failure, CPLE_OpenFailed, "CORVANE: %s", error.c_str());
    return nullptr;
  }
  int timeout_ms = 0;
  // TimeoutOption has already reported a bad value through CPLError, so nothing is added here;
  // BlockSize below works the same way.
  if (!TimeoutOption(info->papszOpenOptions, &timeout_ms)) return nullptr;
  auto session = std::make_unique<ServerSession>(name.host, name.port, timeout_ms);

  // The grid's description and the window in force are asked for at once.
  CVtrPk_GridDescribe grid;
  Window window;
  bool have = false;
  // A window in force is taken as it is. Only when the server answers that it has none does this
  // grid set it. SetWindowFromGrid also succeeds when another client set a window in between, and
  // then returns what the answer holds, so the overlap test below is needed on both paths.
  if (!session->DescribeWithWindow(name.grid, &grid, &window, &have) ||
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
  // The code here tests the cell type for 1 and treats the rest as float, so the value is narrowed
  // to those two once.
  dataset->m_CellType = grid.m_GrdCellType == 1 ? 1 : 2;
  dataset->nRasterXSize = window.cols;
  dataset->nRasterYSize = window.rows;
  dataset->eAccess = info->eAccess;
  // GDAL's order is west edge, cell width, rotation, north edge, rotation, negative cell height.
  // With x_ll 100, North() 250 and cell size 5 this gives 100, 5, 0, 250, 0, -5, and the second
  // row starts at y 245.
  const double transform[6] = {window.x_ll, window.cell_size, 0, window.North(), 0,
                               -window.cell_size};
  std::copy(transform, transform + 6, dataset->m_Transform);
  dataset->m_Stats[0] = grid.m_StatMin;
  dataset->m_Stats[1] = grid.m_StatMax;
  dataset->m_Stats[2] = grid.m_StatMean;
  dataset->m_Stats[3] = grid.m_StatStdDev;
  // Known and valid are kept apart: four zeros were read from the server, yet they say nothing
  // usable about the cells.
  dataset->m_StatsKnown = true;
  dataset->m_StatsValid = !AllZero(dataset->m_Stats);

  const char* srs = CSLFetchNameValue(info->papszOpenOptions, "A_SRS");
  if (srs != nullptr) {
    if (dataset->m_Srs.SetFromUserInput(srs) != OGRERR_NONE) {
      CPLError(CE_Failure, CPLE_IllegalArg, "CORVANE: A_SRS=%s is not a coordinate system", srs);
      return nullptr;
    }
    // Without this GDAL follows the axis order of the coordinate system's definition, which is
    // latitude first for EPSG:4326, while the transform above has x as its first coordinate.
    dataset->m_Srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  } else {
    dataset->SetMetadataItem("COORDINATE_SYSTEM", kNoCrsNote);
  }
  dataset->SetMetadataItem("GRID", name.grid.c_str());

  int block_cols = 0, block_rows = 0;
  if (!BlockSize(info->papszOpenOptions, window.cols, window.rows, &block_cols, &block_rows))
    return nullptr;
  // SetBand hands the band over to the dataset, which deletes it; the band's pointer back to the
  // dataset owns nothing.
  dataset->SetBand(1, new GridBand(dataset.get(), block_cols, block_rows));
  dataset->SetDescription(info->pszFilename);
  return dataset.release();
}

// Checks what can be checked without a geometry, local matters first and then two questions to the
// server. Nothing is changed on the server here.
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
  // A refusal is the wanted answer here: only ErrGridCannotFind lets the creation go on.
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
  // Under a window, the raster takes its geometry: it must have its rows and columns.
  Window window;
  bool have = false;
  if (!session->GetWindow(&window, &have)) {
    CPLError(CE_Failure, CPLE_AppDefined, "CORVANE: %s", session->error().c_str());
    return nullptr;
  }
  // Only rows and columns can be compared now. The corner and cell size arrive later with
  // SetGeoTransform, and EnsureCreated compares the full geometry then.
  if (have && (window.rows != rows || window.cols != cols)) {
    CPLError(CE_Failure, CPLE_AppDefined,
             "CORVANE: grid '%s' on %s:%u: the raster (%d x %d cells) does not match the "
             "server's access window (%s); the server gives every grid that one geometry. Warp "
             "the raster to it first (gdalwarp -te/-tr/-ts), or serve it from a server of its "
             "own.",
             name.grid.c_str(), name.host.c_str(), name.port, rows, cols,
             WindowText(window).c_str());
    return nullptr;
  }
  auto dataset = std::unique_ptr<GridDataset>(new GridDataset());
  // Starting from the window's transform lets a dataset whose geotransform is never set pass the
  // comparison in EnsureCreated. With no window the default 0, 1, 0, 0, 0, -1 stays.
  if (have) {
    const double transform[6] = {window.x_ll, window.cell_size, 0, window.North(), 0,
                                 -window.cell_size};
    std::copy(transform, transform + 6, dataset->m_Transform);
  }
  dataset->m_Session = std::move(session);
  dataset->m_Grid = name.grid;
  dataset->m_CellType = cell_type;
  // From here until EnsureCreated clears it, m_Window holds no window of the server.
  dataset->m_Pending = true;
  dataset->nRasterXSize = cols;
  dataset->nRasterYSize = rows;
  dataset->eAccess = GA_Update;
  dataset->SetBand(1, new GridBand(dataset.get(), block_cols, block_rows));
  dataset->SetDescription(name_text);
  return dataset.release();
}

// The order matters: setting the transform creates the grid on the server, the nodata value must
// be in place before the first cell is written, and the copy comes last. A failure in the last two
// steps therefore has a grid to remove.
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
  // GDAL fills in a default transform even when the source has none, so the return value decides,
  // not the numbers.
  if (source->GetGeoTransform(transform) != CE_None) {
    CPLError(CE_Failure, CPLE_AppDefined,
             "CORVANE: the source has no geotransform; server grids need a corner and a cell "
             "size (gdal_translate -a_ullr)");
    return nullptr;
  }
  // The cast holds because Create returns either a GridDataset or null. The unique_ptr closes the
  // dataset on each early return below.
  std::unique_ptr<GridDataset> dataset(static_cast<GridDataset*>(
      Create(name, source->GetRasterXSize(), source->GetRasterYSize(), 1,
             band->GetRasterDataType(), options)));
  if (!dataset) return nullptr;
  if (dataset->SetGeoTransform(transform) != CE_None) return nullptr;
  if (source->GetSpatialRef() != nullptr) dataset->SetSpatialRef(source->GetSpatialRef());
  int has_nodata = FALSE;
  const double nodata = band->GetNoDataValue(&has_nodata);
  // Cells are mapped to missing as they are written, so a value set after the copy would leave
  // those already stored unchanged.
  if (has_nodata && dataset->GetRasterBand(1)->SetNoDataValue(nodata) != CE_None) {
    // The result of Kill is not looked at: the caller gets the failure that led here either way.
    dataset->m_Session->Kill(dataset->m_Grid);
    dataset->m_Discarded = true;
    return nullptr;
  }

  CPLErr result = GDALDatasetCopyWholeRaster(source, dataset.get(), nullptr, progress,
                                             progress_data);
  // The copy can leave its last blocks in GDAL's cache. Writing them now brings a failure to light
  // while the grid can still be removed, instead of when the dataset is closed.
  if (result == CE_None) dataset->FlushCache(false);
  // A copy cancelled through the progress function also ends here, since GDAL returns an error for
  // it.
  if (result != CE_None || dataset->m_WriteFailed) {
    // A grid half written is worse than none: the one made here goes again.
    dataset->m_Session->Kill(dataset->m_Grid);
    dataset->m_Discarded = true;
    return nullptr;
  }
  return dataset.release();
}

// Finds or makes a window, compares it with the raster's geometry, and only then creates the grid.
// The outcome sticks: after a success later calls return true at once, and after a failure they
// return false without a second message or request.
bool GridDataset::EnsureCreated() {
  if (!m_Pending) return true;
  if (m_CreateFailed) return false;
  Window asked;
  asked.rows = nRasterYSize;
  asked.cols = nRasterXSize;
  asked.cell_size = m_Transform[1];
  asked.x_ll = m_Transform[0];
  // The window counts from its lower-left corner, the transform from the upper left. With north
  // edge 250, 10 rows and cell height -5, y_ll is 250 - 50 = 200.
  asked.y_ll = m_Transform[3] + nRasterYSize * m_Transform[5];
  Window window;
  bool have = false;
  // A window is made only when none is in force. MakeWindow also succeeds when another client was
  // quicker, so the comparison below is needed for a window just asked for as well.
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
  // When ok is false, Create is not called, so the session's error is still the one from GetWindow
  // or MakeWindow.
  if (!ok || !m_Session->Create(m_Grid, m_CellType)) {
    CPLError(CE_Failure, CPLE_AppDefined, "CORVANE: %s", m_Session->error().c_str());
    m_CreateFailed = true;
    return false;
  }
  // The server's window is kept, not the one asked for, because later answers are compared with
  // it.
  m_Window = window;
  m_Pending = false;
  // No statistics have been read for the new grid, so those in m_Stats do not describe it.
  m_StatsStale = true;
  return true;
}

// On failure the earlier figures and all three flags stay as they were, so a stale set remains
// marked stale.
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
  m_StatsValid = !AllZero(m_Stats);
  m_StatsStale = false;
  return true;
}

// The tolerance is relative to the dataset's cell size, so it suits metres and degrees alike: for
// cells of 30 it allows a difference of 0.00000003.
bool GridDataset::OwnCellSize(double cell_size) const {
  return std::fabs(cell_size - m_Window.cell_size) <= 1e-9 * std::fabs(m_Window.cell_size);
}

// The return value tells whether the server answered, not whether the window matches. With no
// window set, the result is true and *ours is false. Unlike HoldWindow, this leaves the server's
// window alone.
bool GridDataset::WindowIsOurs(bool* ours) {
  Window window;
  bool have = false;
  if (!m_Session->GetWindow(&window, &have)) {
    CPLError(CE_Failure, CPLE_AppDefined, "CORVANE: %s", m_Session->error().c_str());
    return false;
  }
  *ours = have && window.SameGeometry(m_Window);
  return true;
}

bool GridDataset::HoldWindow() {
  Window window;
  bool have = false;
  if (!m_Session->GetWindow(&window, &have)) {
    CPLError(CE_Failure, CPLE_AppDefined, "CORVANE: %s", m_Session->error().c_str());
    return false;
  }
  if (have && window.SameGeometry(m_Window)) return true;
  // A server in I/O mode 2 takes the dataset's window again; one in mode 1 keeps its own.
  Window now;
  // Success does not mean that the window was set: the server may answer that one exists already.
  // Only the geometry in the answer shows which window is in force.
  if (!m_Session->MakeWindow(m_Window, &now)) {
    CPLError(CE_Failure, CPLE_AppDefined, "CORVANE: %s", m_Session->error().c_str());
    return false;
  }
  if (!now.SameGeometry(m_Window)) {
    CPLError(CE_Failure, CPLE_AppDefined,
             "CORVANE: grid '%s' on %s:%u was opened in the access window %s, but the server's "
             "window is now %s and cannot be set back; open the grid again",
             m_Grid.c_str(), m_Session->host().c_str(), m_Session->port(),
             WindowText(m_Window).c_str(), WindowText(now).c_str());
    return false;
  }
  // The warning is for a window that was replaced. Where there was none, setting it disturbs no
  // other client's window and passes silently.
  if (have) {
    CPLError(CE_Warning, CPLE_AppDefined,
             "CORVANE: another client had set the server's access window to %s; it is set back "
             "to grid '%s''s %s",
             WindowText(window).c_str(), m_Grid.c_str(), WindowText(m_Window).c_str());
  }
  return true;
}

bool GridDataset::ReadCells(int row, int col, int rows, int cols, void* cells) {
  // Strips of whole rows of the rectangle.
  const long long total = static_cast<long long>(rows) * cols;
  // 1000 x 1000 cells hold one minimum part, so they go in one request. 4000 x 4000 would allow 30
  // such parts and are held to 4. 10000 x 10000 also start at 4, but the next line raises this to
  // 24 to keep the parts near the upper size, and they go out in six waves.
  long long count = std::min<long long>(kMaxParts, std::max<long long>(1, total / kMinPartCells));
  count = std::max(count, (total + kMaxPartCells - 1) / kMaxPartCells);
  // With no more parts than rows, no part is left without a row.
  count = std::min<long long>(count, rows);
  std::vector<ServerSession::BlockPart> parts;
  for (long long i = 0; i < count; ++i) {
    // Each strip ends where the next begins, so rounding leaves no gap: 10 rows in 3 parts start
    // at 0, 3 and 6. The counter's type makes the product 64 bits wide.
    const int first = static_cast<int>(rows * i / count);
    const int end = static_cast<int>(rows * (i + 1) / count);
    ServerSession::BlockPart part;
    part.row = row + first;
    part.col = col;
    part.rows = end - first;
    part.cols = cols;
    part.cells = static_cast<char*>(cells) + static_cast<std::size_t>(first) * cols * 4;
    parts.push_back(part);
  }
  return ReadParts(&parts);
}

// Needs at least one part, since the window is asked for along with the last wave. Whatever the
// outcome, the memory of the parts may have been written to, so its content counts only when the
// result is true.
bool GridDataset::ReadParts(std::vector<ServerSession::BlockPart>* parts_in) {
  std::vector<ServerSession::BlockPart>& parts = *parts_in;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    // The first round starts without asking for the window, which saves a request in the usual
    // case; the check afterwards covers it. Each later round reads all parts again, because a
    // window that moved midway leaves no way to tell which parts came before.
    if (attempt > 0 && !HoldWindow()) return false;
    // The window is asked for once the server has answered the last wave's parts: answers
    // carry their cell size, but only the window tells that its corner stayed.
    bool loaded = true;
    Window after;
    bool have = false;
    for (std::size_t begin = 0; begin < parts.size() && loaded; begin += kMaxParts) {
      const std::size_t end = std::min(parts.size(), begin + kMaxParts);
      std::vector<ServerSession::BlockPart> wave(parts.begin() + begin, parts.begin() + end);
      const bool last = end == parts.size();
      loaded = m_Session->LoadBlocks(m_Grid, m_CellType, &wave, last ? &after : nullptr,
                                     last ? &have : nullptr);
      for (std::size_t i = 0; loaded && i < wave.size(); ++i) {
        // The wave is a copy of the parts, so the cell size must be carried back. The cells need
        // no copying, as both point to the same memory.
        parts[begin + i].cell_size = wave[i].cell_size;
      }
    }
    if (!loaded) {
      // A window gone (a server started again) is set again; any other failure is final.
      if (m_Session->code() == ErrGridNoAccessWindow) continue;
      CPLError(CE_Failure, CPLE_AppDefined, "CORVANE: %s", m_Session->error().c_str());
      return false;
    }
    // The window asked for at the end shows the corner and size, while the cell sizes speak for
    // the moment each part was answered. Either one differing makes the whole read count as moved.
    const bool ours = have && after.SameGeometry(m_Window) &&
                      std::all_of(parts.begin(), parts.end(),
                                  [this](const auto& p) { return OwnCellSize(p.cell_size); });
    if (ours) return true;
  }
  CPLError(CE_Failure, CPLE_AppDefined,
           "CORVANE: grid '%s' on %s:%u: the server's access window kept changing away from "
           "the dataset's (%s) while cells were read; another client sets windows on this "
           "server",
           m_Grid.c_str(), m_Session->host().c_str(), m_Session->port(),
           WindowText(m_Window).c_str());
  return false;
}

bool GridDataset::WriteCells(int row, int col, int rows, int cols, const void* cells) {
  // Written only in the dataset's window: cells written in another would land elsewhere.
  if (!HoldWindow()) return false;
  double cell_size = 0;
  if (!m_Session->WriteBlock(m_Grid, row, col, rows, cols, m_CellType, cells, &cell_size)) {
    CPLError(CE_Failure, CPLE_AppDefined, "CORVANE: %s", m_Session->error().c_str());
    return false;
  }
  bool ours = OwnCellSize(cell_size);
  // A cell size that differs settles the matter already, so the window is asked for only when it
  // matches.
  if (ours && !WindowIsOurs(&ours)) return false;
  // There is no second try as there is for reads: the cells may already have changed the grid in
  // the other geometry.
  if (!ours) {
    CPLError(CE_Failure, CPLE_AppDefined,
             "CORVANE: grid '%s' on %s:%u: another client changed the server's access window "
             "while the block of %d x %d cells at row %d, column %d was written; it may have "
             "been written in the other window's geometry",
             m_Grid.c_str(), m_Session->host().c_str(), m_Session->port(), rows, cols, row, col);
    return false;
  }
  return true;
}

CPLErr GridDataset::GetGeoTransform(double* transform) {
  std::copy(m_Transform, m_Transform + 6, transform);
  return CE_None;
}

// Takes effect only while the grid is pending, and creates it at once, so the first accepted
// transform is final.
CPLErr GridDataset::SetGeoTransform(double* t) {
  if (!m_Pending) {
    CPLError(CE_Failure, CPLE_NotSupported,
             "CORVANE: grid '%s' has the geometry of the server's access window; it cannot be "
             "changed",
             m_Grid.c_str());
    return CE_Failure;
  }
  // The negated comparisons also refuse NaN. Cells are square when width and height cancel out: 30
  // and -30 add up to 0, while 30 and -30.1 leave 0.1, far above the 0.00000003 allowed.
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
  // A null pointer is how GDAL drivers say that no coordinate system is known.
  return m_Srs.IsEmpty() ? nullptr : &m_Srs;
}

// The coordinate system lives in this object alone and is lost when it is closed. The call still
// returns CE_None with a warning, so that a program which sets one as a matter of course can go on
// writing.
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
}  // namespace gdal_driver
}  // namespace vantrel
