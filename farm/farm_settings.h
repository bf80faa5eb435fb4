#pragma once
// The farm's command line and settings: what it serves, how many servers, under which farm
// name, and what the front admits. Every value is checked before anything is started, so that
// nothing unchecked reaches the front's configuration or the servers.

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {
namespace farm {

struct FarmSettings {
  uint16_t port = 0;                // the front's port
  std::string root;                 // the servers' root folder
  std::string bind_address;         // the front's address (VTR_BIND_ADDRESS, default 0.0.0.0)
  std::vector<std::string> allow;   // VTR_ALLOW_FROM entries (a.b.c.d or a.b.c.d/n); empty: any
  int servers = 1;                  // VTR_FARM_SERVERS, default the cores, at most 8
  std::string name;                 // VTR_FARM_NAME, default "default"
  int idle_timeout_s = 120;         // VTR_IDLE_TIMEOUT_S (the servers' own), rounded up
};

// Fills *settings from the arguments PORT ROOT and the environment; false with the reason
// (naming the argument or setting) in *error.
bool ReadSettings(const std::string& port, const std::string& root, FarmSettings* settings,
                  std::string* error);

}  // namespace farm
}  // namespace vantrel
