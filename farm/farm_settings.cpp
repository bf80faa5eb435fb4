/*
 * Turns the two command line arguments and the environment into one checked FarmSettings.
 * ReadSettings takes the values in turn and stops at the first bad one with the reason in *error,
 * so after a false the struct may be partly filled and is not to be used. HaproxyConfig pastes the
 * address and the allowed entries into its text without checking them again, so it relies on the
 * checks made here.
 */
#include "farm/farm_settings.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "net/address_filter.h"
#include "shell/farm_name.h"

namespace vantrel {
namespace farm {
namespace {

constexpr int kMostDefaultServers = 8;
// The error text for VTR_FARM_SERVERS below and the help text in main.cpp spell this limit out as
// 64; change them together.
constexpr int kMostServers = 64;

// An unset variable and an empty one both come back as "", so either gives the default.
std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A whole number from `low` to `high`; false for anything else.
bool ParseNumber(const std::string& text, long low, long high, long* value) {
  // Nine digits at most, so strtol cannot overflow even a 32-bit long; "000000080" still reads as
  // 80.
  if (text.empty() || text.size() > 9) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *value = std::strtol(text.c_str(), nullptr, 10);
  return *value >= low && *value <= high;
}

}  // namespace

bool ReadSettings(const std::string& port, const std::string& root, FarmSettings* settings,
                  std::string* error) {
  long number = 0;
  if (!ParseNumber(port, 1, 65535, &number)) {
    *error = "PORT must be a number from 1 to 65535, not \"" + port + "\"";
    return false;
  }
  settings->port = static_cast<uint16_t>(number);
  if (root.empty()) {
    *error = "ROOT must name a folder";
    return false;
  }
  settings->root = root;

  settings->bind_address = Setting("VTR_BIND_ADDRESS");
  if (settings->bind_address.empty()) settings->bind_address = "0.0.0.0";
  in_addr parsed;
  // Only the verdict counts; `parsed` is not used. Host names and IPv6 addresses fail here.
  if (inet_pton(AF_INET, settings->bind_address.c_str(), &parsed) != 1) {
    *error = "VTR_BIND_ADDRESS must be an IPv4 address, not \"" + settings->bind_address + "\"";
    return false;
  }

  // Checked as the server checks it; only entries that passed are written into the front's
  // configuration.
  const std::string allow = Setting("VTR_ALLOW_FROM");
  CAddressFilter filter;
  std::string why;
  if (!CAddressFilter::Parse(allow, &filter, &why)) {
    *error = "VTR_ALLOW_FROM: " + why;
    return false;
  }
  settings->allow.clear();
  // An empty list makes HaproxyConfig write no reject rule at all, so it must stay empty only when
  // the filter admits everyone.
  if (!filter.AdmitsAll()) {
    std::vector<std::string> entries;
    boost::algorithm::split(entries, allow, [](char c) { return c == ','; });
    for (std::string& entry : entries) {
      boost::algorithm::trim(entry);
      if (!entry.empty()) settings->allow.push_back(entry);
    }
  }

  const std::string servers = Setting("VTR_FARM_SERVERS");
  if (servers.empty()) {
    // hardware_concurrency may return 0 when the count is unknown; that becomes one server, while
    // 16 cores give 8.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    settings->servers = std::min(cores, kMostDefaultServers);
  } else if (ParseNumber(servers, 1, kMostServers, &number)) {
    settings->servers = static_cast<int>(number);
  } else {
    *error = "VTR_FARM_SERVERS must be a number from 1 to 64, not \"" + servers + "\"";
    return false;
  }

  settings->name = FarmNameSetting();
  if (settings->name.empty()) settings->name = "default";
  if (!IsFarmName(settings->name)) {
    *error = "VTR_FARM_NAME must be 1 to 64 letters, digits, '-', '_' or '.' (not first), not \"" +
             settings->name + "\"";
    return false;
  }

  // Seconds, fractions allowed; the servers check the value themselves and refuse one that is
  // not valid, so here one that cannot be read leaves the default.
  const std::string idle = Setting("VTR_IDLE_TIMEOUT_S");
  char* end = nullptr;
  const double idle_s = idle.empty() ? 0 : std::strtod(idle.c_str(), &end);
  if (!idle.empty() && *end == '\0' && idle_s > 0 && idle_s <= 1e9) {
    // Rounding up keeps the front's wait from falling below the servers': 0.2 becomes 1, not 0.
    // The 1e9 limit lets the result, and the 30 s HaproxyConfig adds, fit an int.
    settings->idle_timeout_s = static_cast<int>(std::ceil(idle_s));
  }
  return true;
}

}  // namespace farm
}  // namespace vantrel
