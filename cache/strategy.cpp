// The memory strategy: from the size of one window-sized grid and the free physical memory it
// decides whether new layers are solid or hollow and how many the cache may hold, and fills the
// cache with filler layers that take the memory of the whole solid capacity up front.
#include <sys/sysinfo.h>

#include <boost/format.hpp>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>

#include "cache/cache_state.h"
#include "cache/layer_cache.h"
#include "memgrid/mem_grid_solid.h"
#include "storage/gio.h"

namespace vantrel {
namespace {

constexpr uint32_t kDefaultRamCeilingMB = 400;
constexpr uint64_t kBytesPerCell = 4;
constexpr uint64_t kLayerOverheadBytes = 88;
constexpr uint32_t kRequiredCap = 7;
constexpr uint32_t kKeptBackCap = 4;
constexpr uint32_t kHollowCacheMax = 50;
constexpr double kBytesPerMB = 1048576.0;

// MemAvailable of /proc/meminfo in bytes; false when it cannot be read.
bool MemAvailableBytes(uint64_t* bytes) {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    if (line.compare(0, 13, "MemAvailable:") != 0) continue;
    std::istringstream fields(line.substr(13));
    uint64_t kib = 0;
    if (!(fields >> kib)) return false;
    *bytes = kib * 1024;
    return true;
  }
  return false;
}

}  // namespace

uint32_t SettingMB(const char* variable, uint32_t fallback) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0' || value == 0 || value > std::numeric_limits<uint32_t>::max()) return fallback;
  return static_cast<uint32_t>(value);
}

uint32_t RamCeilingMB() { return SettingMB("VTR_RAM_CEILING_MB", kDefaultRamCeilingMB); }

uint32_t CLayerCache::AvailableRamMB() {
  if (CacheState().ram_source) return CacheState().ram_source();
  uint64_t bytes = 0;
  if (!MemAvailableBytes(&bytes)) {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return 0;
    bytes = static_cast<uint64_t>(info.freeram) * info.mem_unit;
  }
  const uint64_t mb = bytes / 1048576;
  return mb > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                   : static_cast<uint32_t>(mb);
}

ErrorCode CLayerCache::RunStrategy() {
  CLayerCacheState& state = CacheState();
  const CGridWindow& window = CGIO::AccessWindow();
  const uint64_t cells = static_cast<uint64_t>(window.m_Rows > 0 ? window.m_Rows : 0) *
                         static_cast<uint64_t>(window.m_Cols > 0 ? window.m_Cols : 0);
  const uint32_t available_ram = AvailableRamMB();
  // Formed in 64 bits; a grid beyond the 32-bit byte count is always hollow.
  const uint64_t grid_bytes = kBytesPerCell * cells + kLayerOverheadBytes;
  const bool fits_32_bits = grid_bytes <= std::numeric_limits<uint32_t>::max();
  const uint64_t grid_size = static_cast<uint64_t>(std::ceil(grid_bytes / kBytesPerMB));
  const uint32_t usable_ram = std::min(available_ram, RamCeilingMB());
  const uint64_t available_cap = fits_32_bits ? usable_ram / grid_size : 0;

  CacheLog((boost::format("Strategy [available_ram: %d, grid_size: %d, usable_ram: %d, "
                          "available_cap: %d, required_cap: %d]") %
            available_ram % grid_size % usable_ram % available_cap % kRequiredCap)
               .str(),
           true);

  if (available_cap < kRequiredCap) {
    state.cache_max = kHollowCacheMax;
    state.strategy_mode = 2;
    return ErrNone;
  }
  state.cache_max = static_cast<uint32_t>(available_cap - kKeptBackCap);
  state.strategy_mode = 1;
  try {
    for (uint32_t i = 0; i < state.cache_max; ++i) {
      const std::string name = (boost::format("f_i_l_l_e_r__g_r_i_d_%d") % i).str();
      state.cache[name] =
          std::make_shared<CVtrMemGrid_Solid>(name, CGIO::Log(), static_cast<size_t>(cells));
    }
  } catch (const std::bad_alloc&) {
    return ErrGridMemAlloc;  // the fillers made so far stay
  }
  return ErrNone;
}

}  // namespace vantrel
