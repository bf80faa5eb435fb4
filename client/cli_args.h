#pragma once
// A subcommand's arguments: split into positionals, valued options and flags, and options that
// take several values taken out first.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vantrel {
namespace cli {

// A subcommand's arguments split into positionals, valued options and flags.
struct ParsedArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // "--type" -> "int"
  std::set<std::string> flags;                // "--help", "--print"
  std::string error;                          // empty when the arguments were understood
  bool Has(const std::string& flag) const { return flags.count(flag) != 0; }
  bool Given(const std::string& option) const { return values.count(option) != 0; }
  std::string Value(const std::string& option, const std::string& fallback = "") const;
};

// Splits `args`; `valued` names the options that take a value, `known_flags` the bare ones.
// "--help" and "-h" are always known. The first option not understood sets `error` and ends
// the split.
ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::set<std::string>& valued,
                     const std::set<std::string>& known_flags = {});

// Takes `option` and the `count` integers after it out of `args` (its first use; a second one
// stays in `args`), `*present` telling whether it was there. False with `*error` set when fewer
// than `count` values follow or one is not an integer; `names` names the values for that message.
bool TakeInts(std::vector<std::string>* args, const std::string& option, int count,
              const char* names, bool* present, int32_t* values, std::string* error);

}  // namespace cli
}  // namespace vantrel
