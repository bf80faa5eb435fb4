// The two access-window setups: from explicit geometry and from a stored grid's description.
// Each (unless refused) replaces the root folder, empties the cache, sets the process-wide
// window through the raster library and reruns the memory strategy.
#include "cache/cache_state.h"
#include "cache/layer_cache.h"
#include "storage/gio.h"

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

}  // namespace

ErrorCode CLayerCache::SetAccessWindow(const std::string& root, int32_t rows, int32_t cols,
                                       double y_ll, double x_ll, double cell_size, bool force) {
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
  return RunStrategy();
}

ErrorCode CLayerCache::SetAccessWindowFromGrid(const std::string& root, const std::string& name,
                                               bool force) {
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
  return RunStrategy();
}

}  // namespace vantrel
