#include "gridio/library_state.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>

namespace corvane_gridio {

std::recursive_mutex& LibraryLock() {
  static std::recursive_mutex lock;
  return lock;
}

void EnsureSetup() {
  static bool done = false;
  if (done) return;
  done = true;
  // Failures come back to callers as negative results, not as text on standard error.
  CPLSetErrorHandler(CPLQuietErrorHandler);
  // No .aux.xml files next to the grids: statistics are kept by the library itself.
  CPLSetConfigOption("GDAL_PAM_ENABLED", "NO");
  GDALAllRegister();
  GDALSetCacheMax64(static_cast<GIntBig>(256) * 1024 * 1024);
}

}  // namespace corvane_gridio
