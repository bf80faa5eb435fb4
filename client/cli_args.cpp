// Splitting a subcommand's arguments.
#include "client/cli_args.h"

#include <algorithm>

#include "client/cli_numbers.h"

namespace vantrel {
namespace cli {

// Returns the text given for a valued option, or `fallback`. An option given with empty text
// returns that empty text; Given tells the two cases apart.
std::string ParsedArgs::Value(const std::string& option, const std::string& fallback) const {
  auto it = values.find(option);
  return it == values.end() ? fallback : it->second;
}

ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::set<std::string>& valued,
                     const std::set<std::string>& known_flags) {
  ParsedArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Both spellings are stored as "--help", and the split goes on after it.
    if (arg == "--help" || arg == "-h") {
      parsed.flags.insert("--help");
    } else if (valued.count(arg) != 0) {
      if (i + 1 >= args.size()) {
        parsed.error = arg + " needs a value";
        return parsed;
      }
      // The next word is taken whatever it looks like, so "--out --print" stores "--print" as the
      // value. A repeated option keeps its last value.
      parsed.values[arg] = args[++i];
    } else if (known_flags.count(arg) != 0) {
      parsed.flags.insert(arg);
    } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      parsed.error = "unknown option " + arg;
      return parsed;
    } else {
      // Words with a single dash land here, so "-5" stays a positional.
      parsed.positional.push_back(arg);
    }
  }
  return parsed;
}

bool TakeInts(std::vector<std::string>* args, const std::string& option, int count,
              const char* names, bool* present, int32_t* values, std::string* error) {
  auto it = std::find(args->begin(), args->end(), option);
  *present = it != args->end();
  if (!*present) return true;
  // The distance counts the option itself: with count 2, "--x 1" gives 2 and fails.
  if (args->end() - it <= count) return *error = option + " needs " + names, false;
  for (int i = 0; i < count; ++i) {
    if (!ParseInt(*(it + 1 + i), &values[i])) {
      return *error = option + " needs " + names + " (integers)", false;
    }
  }
  args->erase(it, it + 1 + count);
  return true;
}

}  // namespace cli
}  // namespace vantrel
