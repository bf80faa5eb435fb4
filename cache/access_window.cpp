// The two access-window setups: from explicit geometry and from a stored grid's description.
// Each (unless refused) replaces the root folder, empties the cache, sets the process-wide
// window through the raster library and reruns the memory strategy. In a farm the window is
// the farm's: a setup publishes it for the other servers (the first one wins in mode 1), and
// every request first takes over a window another server published.
#include "cache/cache_state.h"
#include "cache/farm_window.h"
#include "cache/layer_cache.h"
#include "storage/gio.h"

#include <boost/format.hpp>

namespace vantrel {
namespace {

// Clears the current window, lets the library adjust `w` and installs it when it is set.
bool SetWindowFrom(CGridWindow w) {
  try {
    CGridWindow& current = CGIO::AccessWindow();
    current.Clear();
    const double requested[4] = {w.m_Box[0], w.m_Box[1], w.m_Box[2], w.m_Box[3]};
    if (CGIO::AccessWindowSet(requested, w.m_CellSize, w.m_Box) < 0) return false;
    w.m_Rows = CGIO::WindowRows();
    w.m_Cols = CGIO::WindowCols();
    if (!w.IsSet()) return false;
    current = w;
    return true;
  } catch (...) {
    return false;
  }
}

// Replaces the root folder, empties the cache, installs `w` and runs the strategy.
ErrorCode InstallWindow(const std::string& root, const CGridWindow& w) {
  CGIO::RootFolder() = root;
  CLayerCache::ClearCache();
  if (!SetWindowFrom(w)) return ErrGridNoAccessWindow;
  return CLayerCache::RunStrategy();
}

std::string Describe(const CGridWindow& w) {
  return (boost::format("[rows: %d, cols: %d, x-min: %.17g, y-min: %.17g, cell size: %.17g]") %
          w.m_Rows % w.m_Cols % w.m_Box[0] % w.m_Box[1] % w.m_CellSize)
      .str();
}

// What became of a window this server has just set, within its farm.
enum class Shared {
  kOwn,     // the window stands: outside a farm, or published as the farm's
  kTaken,   // another server's first window won; it is installed instead (*code its result)
  kFailed,  // it could not be published; this server has no window now
};

// Publishes the window just set (the first wins when !force), or installs the winner's.
Shared ShareWindow(const std::string& root, bool force, ErrorCode* code) {
  if (!CFarmWindow::InFarm()) return Shared::kOwn;
  CGridWindow winner;
  switch (CFarmWindow::Publish(root, CGIO::AccessWindow(),
                               force ? FarmPublish::kReplace : FarmPublish::kFirstWins, &winner)) {
    case FarmPublishResult::kPublished:
      return Shared::kOwn;
    case FarmPublishResult::kTaken:
      *code = InstallWindow(root, winner);
      return Shared::kTaken;
    case FarmPublishResult::kFailed:
      break;
  }
  CGIO::AccessWindow().Clear();
  return Shared::kFailed;
}

}  // namespace

void CLayerCache::FollowFarmWindow(const std::string& root) {
  if (!CFarmWindow::InFarm()) return;
  CGridWindow farm;
  if (!CFarmWindow::ChangedWindow(root, &farm)) return;
  if (CFarmWindow::SameGeometry(farm, CGIO::AccessWindow())) return;
  const ErrorCode code = InstallWindow(root, farm);
  CacheLog("Access window taken over from the farm " + Describe(farm) +
               (code == ErrNone ? "" : " [failed]"),
           true);
}

ErrorCode CLayerCache::SetAccessWindow(const std::string& root, int32_t rows, int32_t cols,
                                       double y_ll, double x_ll, double cell_size, bool force) {
  FollowFarmWindow(root);
  if (CGIO::AccessWindow().IsSet() && !force) return ErrNone;
  CGIO::RootFolder() = root;
  ClearCache();
  CGridWindow w;
  w.m_CellSize = cell_size;
  w.m_Box[0] = x_ll;
  w.m_Box[1] = y_ll;
  w.m_Box[2] = x_ll + cols * cell_size;
  w.m_Box[3] = y_ll + rows * cell_size;
  if (!SetWindowFrom(w)) return ErrGridNoAccessWindow;
  ErrorCode code = ErrNone;
  switch (ShareWindow(root, force, &code)) {
    case Shared::kOwn:
      return RunStrategy();
    case Shared::kTaken:
      return code;
    case Shared::kFailed:
      break;
  }
  return ErrGridNoAccessWindow;
}

ErrorCode CLayerCache::SetAccessWindowFromGrid(const std::string& root, const std::string& name,
                                               bool force) {
  FollowFarmWindow(root);
  if (CGIO::AccessWindow().IsSet() && !force) return ErrGridAccessWindowExists;
  CGIO::RootFolder() = root;
  ClearCache();
  const std::string path = CGIO::GridPath(name);
  if (CGIO::GridExists(path) == 0) {
    CacheLog("Access window setup error: cannot find grid " + path, false);
    return ErrGridNoAccessWindow;
  }
  CGridInfo info;
  if (!CGIO::DescribeGrid(path, &info)) return ErrGridNoAccessWindow;
  CGridWindow w;
  w.m_CellSize = info.m_CellSize;
  for (int i = 0; i < 4; ++i) w.m_Box[i] = info.m_Box[i];
  if (!SetWindowFrom(w)) return ErrGridNoAccessWindow;
  ErrorCode code = ErrNone;
  switch (ShareWindow(root, force, &code)) {
    case Shared::kOwn:
      return RunStrategy();
    case Shared::kTaken:
      return code == ErrNone ? ErrGridAccessWindowExists : code;
    case Shared::kFailed:
      break;
  }
  return ErrGridNoAccessWindow;
}

}  // namespace vantrel
