#pragma once
// The process-wide state of the layer cache (internal to cache/): the cached layers by name,
// the limit and the mode the strategy chose, the free-memory source used by tests, and the
// root folder's names that layer keys are made from.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "memgrid/mem_grid.h"

namespace vantrel {

struct CLayerCacheState {
  // Ordered by byte-wise comparison of the names (std::char_traits<char> compares as unsigned).
  std::map<std::string, std::shared_ptr<CVtrMemGrid>> cache;
  uint32_t cache_max = 0;        // most layers the cache may hold
  int32_t strategy_mode = 0;     // 0 none yet, 1 solid, 2 hollow
  std::function<uint32_t()> ram_source;  // replaces /proc/meminfo when set
  // LayerKey's look-up of the root folder, made once per root: the root it was made for, its
  // real path, and its own text resolved (without a trailing slash).
  struct CRootNames {
    std::string root, real, text;
  } root_names;
};

CLayerCacheState& CacheState();

// The environment variable `variable` when it holds a positive whole number (of MiB), else
// `fallback`.
uint32_t SettingMB(const char* variable, uint32_t fallback);
// VTR_RAM_CEILING_MB, else 400.
uint32_t RamCeilingMB();

// Logs `text` with time stamp and newline on the facade's log, if there is one.
void CacheLog(const std::string& text, bool flush);

}  // namespace vantrel
