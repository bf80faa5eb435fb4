/*
 * Checks farm names, reads the configured one and builds the window file's path from a name it
 * takes unchecked.
 */
#include "shell/farm_name.h"

#include <cstdlib>

#include "shell/paths.h"

namespace vantrel {

bool IsFarmName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (const char c : name) {
    // Explicit ranges keep the test independent of the locale and reject non-ASCII bytes.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

std::string FarmNameSetting() {
  const char* value = std::getenv("VTR_FARM_NAME");
  return value == nullptr ? std::string() : std::string(value);
}

std::string FarmWindowFile(const std::string& root, const std::string& farm) {
  // Root "/r" and farm "a" give "/r/farm\a.window", directly in the root, as POSIX does not split
  // at backslashes.
  return MakeFilePath(root, "farm\\" + farm + ".window");
}

}  // namespace vantrel
