/*
 * Turns dataset names into host, port and grid, and builds such names from their parts. The parser
 * fills a local result and assigns it to the caller's struct only on success, so a failed parse
 * leaves *parsed as it was. The short overload passes the environment's values to the full one as
 * its defaults.
 */
#include "gdal_driver/dataset_name.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace vantrel {
namespace gdal_driver {
namespace {

// Digits are checked first because strtol would also take a sign or leading blanks. "07100" gives
// 7100, while "0" and "65536" fail the range test; *port is written only on success.
bool ParsePort(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value < 1 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

bool HasPrefix(const std::string& name) {
  const std::size_t length = std::strlen(kPrefix);
  return name.size() >= length && strncasecmp(name.c_str(), kPrefix, length) == 0;
}

bool ParseDatasetName(const std::string& name, const char* default_host,
                      const char* default_port, DatasetName* parsed, std::string* error) {
  if (!HasPrefix(name)) {
    *error = "'" + name + "' does not start with " + kPrefix;
    return false;
  }
  DatasetName result;
  result.host = default_host != nullptr && *default_host != '\0' ? default_host : "127.0.0.1";
  // The default port is checked even if the name brings its own, so a bad one also rejects
  // "CORVANE:h:7200:dem".
  if (default_port != nullptr && *default_port != '\0' && !ParsePort(default_port, &result.port)) {
    *error = std::string("the default port '") + default_port +
             "' (CORVANE_PORT) is not a number from 1 to 65535";
    return false;
  }
  const std::string rest = name.substr(std::strlen(kPrefix));
  // For "CORVANE:h:7200:a:b" the rest is "h:7200:a:b": first is 1, second is 6, and the grid
  // becomes "a:b".
  const std::size_t first = rest.find(':');
  if (first == std::string::npos) {
    // "CORVANE:GRID" on the default server; "CORVANE:" alone lists its root.
    result.grid = rest;
    *parsed = result;
    return true;
  }
  const std::size_t second = rest.find(':', first + 1);
  const std::string host = rest.substr(0, first);
  const std::string port =
      rest.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  if (!host.empty()) result.host = host;
  if (!port.empty() && !ParsePort(port, &result.port)) {
    *error = "the port '" + port + "' in '" + name + "' is not a number from 1 to 65535";
    return false;
  }
  if (second != std::string::npos) result.grid = rest.substr(second + 1);
  *parsed = result;
  return true;
}

bool ParseDatasetName(const std::string& name, DatasetName* parsed, std::string* error) {
  return ParseDatasetName(name, std::getenv("CORVANE_HOST"), std::getenv("CORVANE_PORT"), parsed,
                          error);
}

std::string FormatDatasetName(const std::string& host, uint16_t port, const std::string& grid) {
  std::string name = kPrefix + host + ":" + std::to_string(port);
  if (!grid.empty()) name += ":" + grid;
  return name;
}

}  // namespace gdal_driver
}  // namespace vantrel
