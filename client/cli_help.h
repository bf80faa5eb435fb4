#pragma once
// Each subcommand's usage line and help text, and how a subcommand answers --help and a usage
// error (exit code kExitUsage, the usage line on standard error, or in the JSON object).

#include <cstddef>
#include <string>

#include "client/cli_args.h"

namespace vantrel {
namespace cli {

// Usage line and help text of one subcommand.
struct Help {
  const char* name;
  const char* usage;  // without the leading "corvane "
  const char* text;
};

// Prints "usage: corvane USAGE" and the help text (or both in the JSON object); kExitOk.
int PrintHelp(const Help& help);

// Reports a usage error with the subcommand's usage line; the usage exit code.
int UsageError(const std::string& name, const std::string& usage, const std::string& why);
inline int UsageError(const Help& help, const std::string& why) {
  return UsageError(help.name, help.usage, why);
}

// The common start of every subcommand: --help, option errors, and between `min` and `max`
// positionals. Returns -1 when the command may go on, otherwise the exit code to end with.
int CheckArgs(const Help& help, const ParsedArgs& parsed, std::size_t min, std::size_t max);

}  // namespace cli
}  // namespace vantrel
