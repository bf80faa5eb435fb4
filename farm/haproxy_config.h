#pragma once
// The front's configuration: HAProxy in TCP mode before the farm's servers on loopback ports.
// Made only from checked settings and the ports the farm chose; nothing a client sends goes in.

#include <cstdint>
#include <string>
#include <vector>

#include "farm/farm_settings.h"

namespace vantrel {
namespace farm {

// The configuration text for a front on settings.bind_address:settings.port before servers on
// 127.0.0.1:`ports`: least connections first, a connection whose server fails to connect is
// tried again and then sent to another server, a health check every 500 ms, 256 KiB buffers
// (large answers pass in fewer, larger pieces), connections admitted only from settings.allow
// when it is not empty, and a soft stop bounded in time.
std::string HaproxyConfig(const FarmSettings& settings, const std::vector<uint16_t>& ports);

}  // namespace farm
}  // namespace vantrel
