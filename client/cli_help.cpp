// --help and usage errors of the subcommands.
#include "client/cli_help.h"

#include <iostream>

#include "client/cli_commands.h"
#include "client/cli_report.h"

namespace vantrel {
namespace cli {

// Decides whether a subcommand may go on, and otherwise ends it with a message and an exit code.
// CheckArgs is the gate: it hands over to PrintHelp, or to UsageError through the overload that
// unpacks a Help. UsageError puts the usage line into the JSON fields and also writes it to
// standard error.
int UsageError(const std::string& name, const std::string& usage, const std::string& why) {
  Fail(kExitUsage, name, why, JsonObject().Add("usage", "corvane " + usage));
  std::cerr << "usage: corvane " << usage << "\n";
  return kExitUsage;
}

int PrintHelp(const Help& help) {
  const std::string usage = std::string("usage: corvane ") + help.usage;
  if (JsonOutput()) {
    EmitResult(JsonObject().Add("command", help.name).Add("usage", usage).Add("help", help.text));
  } else {
    std::cout << usage << "\n" << help.text << "\n";
  }
  return kExitOk;
}

int CheckArgs(const Help& help, const ParsedArgs& parsed, std::size_t min, std::size_t max) {
  // Help is tested before the count, so "copy --help" succeeds without SRC and DST.
  if (parsed.Has("--help")) return PrintHelp(help);
  if (!parsed.error.empty()) return UsageError(help, parsed.error);
  if (parsed.positional.size() < min || parsed.positional.size() > max) {
    return UsageError(help, "wrong number of arguments");
  }
  // No exit code is negative, so -1 cannot be mistaken for a finished outcome.
  return -1;
}

}  // namespace cli
}  // namespace vantrel
