// describe, list, create, copy, kill. Not written yet: each says so and exits with the usage code.
#include <iostream>

#include "client/cli_commands.h"

namespace vantrel {
namespace cli {

static int NotYet(const char* name) {
  std::cerr << "corvane " << name << ": not available in this build yet\n";
  return kExitUsage;
}

int RunDescribe(const CliContext&, const std::vector<std::string>&) { return NotYet("describe"); }
int RunList(const CliContext&, const std::vector<std::string>&) { return NotYet("list"); }
int RunCreate(const CliContext&, const std::vector<std::string>&) { return NotYet("create"); }
int RunCopy(const CliContext&, const std::vector<std::string>&) { return NotYet("copy"); }
int RunKill(const CliContext&, const std::vector<std::string>&) { return NotYet("kill"); }

}  // namespace cli
}  // namespace vantrel
