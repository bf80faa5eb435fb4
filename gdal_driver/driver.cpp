// Registration of the CORVANE driver, found by GDAL as the plugin gdal_CORVANE.so, and the
// dataset that lists the grids of a server's root as subdatasets ("CORVANE:HOST:PORT").
#include <dlfcn.h>
#include <execinfo.h>

#include <cstring>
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
    // Built in one pass: setting the items one by one looks each key up, which takes time
    // growing with the square of a long list.
    CPLStringList list;
    const std::string server = name.host + ":" + std::to_string(name.port);
    for (std::size_t i = 0; i < grids.size(); ++i) {
      const std::string key = "SUBDATASET_" + std::to_string(i + 1);
      list.AddString((key + "_NAME=" + FormatDatasetName(name.host, name.port, grids[i])).c_str());
      list.AddString((key + "_DESC=grid " + grids[i] + " on " + server).c_str());
    }
    dataset->SetMetadata(list.List(), "SUBDATASETS");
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

// True when GDAL's QuietDelete is among the callers: GDAL removes an output of the same name
// that way before Create and CreateCopy make it.
bool CalledByQuietDelete() {
  void* frames[16];
  const int count = backtrace(frames, 16);
  for (int i = 0; i < count; ++i) {
    Dl_info symbol;
    if (dladdr(frames[i], &symbol) != 0 && symbol.dli_sname != nullptr &&
        std::strstr(symbol.dli_sname, "QuietDelete") != nullptr) {
      return true;
    }
  }
  return false;
}

// Removes the grid (GridKill). The removal GDAL makes of an output before creating it is
// skipped: an existing grid is never replaced by a copy or a new dataset, whose creation then
// fails and says so.
CPLErr Delete(const char* name_text) {
  DatasetName name;
  std::string error;
  const bool parsed = ParseDatasetName(name_text, &name, &error);
  if (CalledByQuietDelete()) return CE_None;
  if (!parsed) {
    CPLError(CE_Failure, CPLE_IllegalArg, "CORVANE: %s", error.c_str());
    return CE_Failure;
  }
  if (name.grid.empty()) {
    CPLError(CE_Failure, CPLE_NotSupported,
             "CORVANE: '%s' names a server, not a grid; grids are removed one at a time",
             name_text);
    return CE_Failure;
  }
  ServerSession session(name.host, name.port, kDeleteTimeoutMs);
  if (!session.Kill(name.grid)) {
    CPLError(CE_Failure, CPLE_AppDefined, "CORVANE: %s", session.error().c_str());
    return CE_Failure;
  }
  return CE_None;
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
