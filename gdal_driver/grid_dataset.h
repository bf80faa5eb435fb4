#pragma once
// A server grid as a GDAL dataset: the grid as seen through the server's access window (its
// rows, columns, corner and cell size) with one band (grid_band.h), and the server's statistics
// as the band's.
//
// A dataset made by Create has no grid on the server until its geometry is known: the grid is
// created when the geotransform is set (DefaultCreateCopy does so at once), else at the first
// block read or write or at the latest when the dataset is closed. Without a geotransform it
// takes the geometry of the window in force (Create refuses rows and columns other than the
// window's), or with no window set a default one (cell size 1, north-west corner at 0, 0).
//
// The dataset keeps the geometry it was opened or made in. Another client of a server in I/O
// mode 2 may set another window meanwhile: every read and write checks that its answers were
// given in the dataset's window (the cell size they carry, and the window the server reports
// once it has answered them: a read asks for it while the cells still arrive), sets the window
// back to the dataset's when it was moved, and reads again; a read or write that
// cannot be had in the dataset's geometry fails with CPLError.

#include <memory>
#include <string>
#include <vector>

#include "gdal_priv.h"
#include "ogr_spatialref.h"

#include "gdal_driver/server_session.h"

namespace vantrel {
namespace gdal_driver {

class GridDataset final : public GDALDataset {
 public:
  ~GridDataset() override;

  // The driver's entry points (see driver.cpp for their registration).
  static GDALDataset* Open(GDALOpenInfo* info);
  static GDALDataset* Create(const char* name, int cols, int rows, int bands, GDALDataType type,
                             char** options);
  // Creates the grid with the source's geometry and copies its first band's cells; cells equal
  // to the source's nodata value become missing. On any failure the new grid is removed again.
  static GDALDataset* CreateCopy(const char* name, GDALDataset* source, int strict,
                                 char** options, GDALProgressFunc progress, void* progress_data);

  CPLErr GetGeoTransform(double* transform) override;
  CPLErr SetGeoTransform(double* transform) override;
  const OGRSpatialReference* GetSpatialRef() const override;
  CPLErr SetSpatialRef(const OGRSpatialReference* srs) override;

 private:
  friend class GridBand;
  GridDataset() = default;

  // Creates the pending grid on the server with the dataset's geometry; true when it exists.
  bool EnsureCreated();
  // Reads `rows` x `cols` cells from (row, col) into `cells` (four bytes a cell, row-major, the
  // grid's cell type): one BlockLoad, or for many cells a few on parallel connections. The
  // cells are those of the dataset's geometry, else false with CPLError.
  bool ReadCells(int row, int col, int rows, int cols, void* cells);
  // Reads every part (a rectangle of the window and where its cells go), at most a few at once
  // on parallel connections, with the same checks.
  bool ReadParts(std::vector<ServerSession::BlockPart>* parts);
  // Writes such a rectangle with one BlockWrite in the dataset's geometry; false with CPLError
  // when it fails or the window moved while it was written.
  bool WriteCells(int row, int col, int rows, int cols, const void* cells);
  // True when the server's window is the dataset's, after setting it back when it was moved
  // (the server lets a client do so in I/O mode 2, or when no window is set); false with
  // CPLError when it stays another.
  bool HoldWindow();
  // `*ours`: the server's window is the dataset's now. False with CPLError when it cannot tell.
  bool WindowIsOurs(bool* ours);
  // True when `cell_size` (carried by an answer) is the dataset's.
  bool OwnCellSize(double cell_size) const;
  // Describes the grid again and keeps its statistics; false (with CPLError) on failure.
  bool RefreshStatistics();

  std::unique_ptr<ServerSession> m_Session;
  std::string m_Grid;
  Window m_Window;
  int32_t m_CellType = 2;  // 1 integer, 2 float
  double m_Transform[6] = {0, 1, 0, 0, 0, -1};
  OGRSpatialReference m_Srs;
  bool m_Pending = false;       // made by Create, not yet on the server
  bool m_CreateFailed = false;  // the pending grid could not be created; no second try
  bool m_WriteFailed = false;   // a block write failed (GDAL's cache flush reports none)
  bool m_Discarded = false;     // a copy failed and its grid was removed
  bool m_StatsKnown = false;  // the server's statistics were read
  // They hold a valid cell: the server reports 0, 0, 0, 0 for a grid without any (and for a
  // grid of zeros, whose statistics GDAL then computes).
  bool m_StatsValid = false;
  bool m_StatsStale = false;  // cells were written since the statistics were read
  double m_Stats[4] = {0, 0, 0, 0};  // minimum, maximum, mean, standard deviation
};

}  // namespace gdal_driver
}  // namespace vantrel
