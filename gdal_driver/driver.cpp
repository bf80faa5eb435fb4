// Registration of the CORVANE driver, found by GDAL as the plugin gdal_CORVANE.so, and the
// dataset that lists the grids of a server's root as subdatasets ("CORVANE:HOST:PORT").
#include <memory>
#include <string>
#include <vector>

#include "cpl_string.h"
#include "gdal_priv.h"

#include "gdal_driver/dataset_name.h"
#include "gdal_driver/grid_dataset.h"
#include "gdal_driver/options.h"
#include "gdal_driver/server_session.h"

namespace vantrel {
namespace gdal_driver {
namespace {

// Delete gets no option list and so no TIMEOUT; this equals the 30 seconds that the option lists
// name as default.
constexpr int kDeleteTimeoutMs = 30000;

// The option lists; %d stands for the default block size.
constexpr const char* kOpenOptions =
    "<OpenOptionList>"
    "  <Option name='TIMEOUT' type='float' default='30' "
    "description='Seconds one request to the server may take'/>"
    "  <Option name='A_SRS' type='string' "
    "description='Coordinate system to assign (the server stores none)'/>"
    "  <Option name='BLOCKXSIZE' type='int' default='%d' "
    "description='Columns of the blocks read from the server'/>"
    "  <Option name='BLOCKYSIZE' type='int' default='%d' "
    "description='Rows of the blocks read from the server'/>"
    "</OpenOptionList>";

// Like the open options, this is a printf format with exactly two %d, filled in by
// GDALRegister_CORVANE. Another directive, or a bare percent sign in a description, would need a
// matching change there.
constexpr const char* kCreationOptions =
    "<CreationOptionList>"
    "  <Option name='TIMEOUT' type='float' default='30' "
    "description='Seconds one request to the server may take'/>"
    "  <Option name='BLOCKXSIZE' type='int' default='%d' "
    "description='Columns of the blocks written to the server'/>"
    "  <Option name='BLOCKYSIZE' type='int' default='%d' "
    "description='Rows of the blocks written to the server'/>"
    "</CreationOptionList>";

// "CORVANE:HOST:PORT": no raster of its own, the root's grids as subdatasets.
class GridListDataset final : public GDALDataset {
 public:
  // The session lives only for this call: the grid names are copied into metadata, so the dataset
  // is a snapshot and needs no server afterwards.
  static GDALDataset* Open(const DatasetName& name, int timeout_ms) {
    ServerSession session(name.host, name.port, timeout_ms);
    std::vector<std::string> grids;
    if (!session.List(&grids)) {
      CPLError(CE_Failure, CPLE_OpenFailed, "CORVANE: %s", session.error().c_str());
      return nullptr;
    }
    auto dataset = std::make_unique<GridListDataset>();
    dataset->nRasterXSize = 0;
    dataset->nRasterYSize = 0;
    CPLStringList list;
    // GDAL numbers subdatasets from 1. With "dem" as the first grid on h:7100, the entries are
    // SUBDATASET_1_NAME=CORVANE:h:7100:dem and SUBDATASET_1_DESC=grid dem on h:7100.
    for (std::size_t i = 0; i < grids.size(); ++i) {
      const std::string key = "SUBDATASET_" + std::to_string(i + 1);
      list.SetNameValue((key + "_NAME").c_str(),
                        FormatDatasetName(name.host, name.port, grids[i]).c_str());
      list.SetNameValue((key + "_DESC").c_str(),
                        ("grid " + grids[i] + " on " + name.host + ":" +
                         std::to_string(name.port))
                            .c_str());
    }
    dataset->SetMetadata(list.List(), "SUBDATASETS");
    // Kept in the default metadata domain, so that a server without grids still shows a count of
    // 0.
    dataset->SetMetadataItem("GRID_COUNT", std::to_string(grids.size()).c_str());
    return dataset.release();
  }
};

// Looks at the name alone and does not contact the server, since GDAL may ask this of a driver for
// names that belong to other drivers.
int Identify(GDALOpenInfo* info) { return HasPrefix(info->pszFilename) ? TRUE : FALSE; }

GDALDataset* Open(GDALOpenInfo* info) {
  // A foreign name is turned down without an error so that GDAL can go on to other drivers. Once
  // the prefix matches, the name is ours and failures are reported.
  if (!HasPrefix(info->pszFilename)) return nullptr;
  DatasetName name;
  std::string error;
  if (!ParseDatasetName(info->pszFilename, &name, &error)) {
    CPLError(CE_Failure, CPLE_OpenFailed, "CORVANE: %s", error.c_str());
    return nullptr;
  }
  // Both "CORVANE:" and "CORVANE:h:7200" end up here, as neither names a grid.
  if (name.grid.empty()) {
    if (info->eAccess == GA_Update) {
      CPLError(CE_Failure, CPLE_NotSupported,
               "CORVANE: the list of a server's grids opens read-only");
      return nullptr;
    }
    int timeout_ms = 0;
    if (!TimeoutOption(info->papszOpenOptions, &timeout_ms)) return nullptr;
    return GridListDataset::Open(name, timeout_ms);
  }
  // GridDataset::Open parses the name and reads TIMEOUT again from info, so nothing parsed here
  // has to be handed over.
  return GridDataset::Open(info);
}

// GDAL deletes an output before CreateCopy writes it. Grids on a server are not removed behind
// the user's back: a missing grid is nothing to delete, an existing one is refused.
CPLErr Delete(const char* name_text) {
  DatasetName name;
  std::string error;
  // A name that does not parse or names no grid has nothing to delete; Create reports such names
  // itself.
  if (!ParseDatasetName(name_text, &name, &error) || name.grid.empty()) return CE_None;
  ServerSession session(name.host, name.port, kDeleteTimeoutMs);
  CVtrPk_GridDescribe grid;
  // The code is looked at only after Describe has failed, and ErrGridCannotFind is the one code
  // that lets the deletion count as done.
  if (!session.Describe(name.grid, &grid) && session.code() == ErrGridCannotFind) return CE_None;
  CPLError(CE_Failure, CPLE_NotSupported,
           "CORVANE: grid '%s' on %s:%u exists; the driver does not remove grids (remove it "
           "with `corvane kill %s` first)",
           name.grid.c_str(), name.host.c_str(), name.port, name.grid.c_str());
  return CE_Failure;
}

}  // namespace
}  // namespace gdal_driver
}  // namespace vantrel

// The one symbol the plugin exports.
extern "C" __attribute__((visibility("default"))) void GDALRegister_CORVANE() {
  // Keeps a plugin built against another GDAL version from registering.
  if (!GDAL_CHECK_VERSION("CORVANE")) return;
  // Makes a second call harmless: the driver already registered stays in place.
  if (GDALGetDriverByName("CORVANE") != nullptr) return;
  auto* driver = new GDALDriver();
  driver->SetDescription("CORVANE");
  driver->SetMetadataItem(GDAL_DCAP_RASTER, "YES");
  driver->SetMetadataItem(GDAL_DMD_LONGNAME, "Corvane Server grids");
  driver->SetMetadataItem(GDAL_DMD_CONNECTION_PREFIX, vantrel::gdal_driver::kPrefix);
  driver->SetMetadataItem(GDAL_DMD_SUBDATASETS, "YES");
  driver->SetMetadataItem(GDAL_DMD_CREATIONDATATYPES, "Byte Int16 UInt16 Int32 Float32");
  using vantrel::gdal_driver::kDefaultBlockSize;
  // CPLSPrintf returns a short-lived shared buffer; that is enough here because SetMetadataItem
  // keeps its own copy.
  driver->SetMetadataItem(GDAL_DMD_OPENOPTIONLIST,
                          CPLSPrintf(vantrel::gdal_driver::kOpenOptions, kDefaultBlockSize,
                                     kDefaultBlockSize));
  driver->SetMetadataItem(GDAL_DMD_CREATIONOPTIONLIST,
                          CPLSPrintf(vantrel::gdal_driver::kCreationOptions, kDefaultBlockSize,
                                     kDefaultBlockSize));
  driver->pfnIdentify = vantrel::gdal_driver::Identify;
  driver->pfnOpen = vantrel::gdal_driver::Open;
  driver->pfnCreate = vantrel::gdal_driver::GridDataset::Create;
  driver->pfnCreateCopy = vantrel::gdal_driver::GridDataset::CreateCopy;
  driver->pfnDelete = vantrel::gdal_driver::Delete;
  // Registration comes last, when the metadata and callbacks are complete. From here on the driver
  // manager owns the driver.
  GetGDALDriverManager()->RegisterDriver(driver);
}
