#pragma once
// The names the driver opens: "CORVANE:HOST:PORT:GRID" for one grid and "CORVANE:HOST:PORT" for
// the list of the root's grids. HOST and PORT may be left empty ("CORVANE:::terrain"), and
// "CORVANE:GRID" names a grid on the default server: the defaults come from CORVANE_HOST and
// CORVANE_PORT, else 127.0.0.1 and 7100. Everything after the third colon is the grid's name, so
// a name may itself hold colons.

#include <cstdint>
#include <string>

namespace vantrel {
namespace gdal_driver {

constexpr const char* kPrefix = "CORVANE:";
constexpr uint16_t kDefaultPort = 7100;

struct DatasetName {
  std::string host;
  uint16_t port = kDefaultPort;
  std::string grid;  // empty: the dataset lists the root's grids
};

// True when `name` starts with the prefix (in any letter case).
bool HasPrefix(const std::string& name);

// Splits `name`. `default_host` and `default_port` stand in for an empty host or port (empty or
// null: 127.0.0.1 and 7100). False with `*error` set when the name has no prefix, or its port or
// a default port is not a number from 1 to 65535.
bool ParseDatasetName(const std::string& name, const char* default_host,
                      const char* default_port, DatasetName* parsed, std::string* error);

// The same with the defaults read from CORVANE_HOST and CORVANE_PORT.
bool ParseDatasetName(const std::string& name, DatasetName* parsed, std::string* error);

// "CORVANE:host:port:grid" (or without ":grid" when `grid` is empty).
std::string FormatDatasetName(const std::string& host, uint16_t port, const std::string& grid);

}  // namespace gdal_driver
}  // namespace vantrel
