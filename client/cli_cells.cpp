// window, block, pull, push. Not written yet: each says so and exits with the usage code.
#include <iostream>

#include "client/cli_commands.h"

namespace vantrel {
namespace cli {

static int NotYet(const char* name) {
  std::cerr << "corvane " << name << ": not available in this build yet\n";
  return kExitUsage;
}

int RunWindow(const CliContext&, const std::vector<std::string>&) { return NotYet("window"); }
int RunBlock(const CliContext&, const std::vector<std::string>&) { return NotYet("block"); }
int RunPull(const CliContext&, const std::vector<std::string>&) { return NotYet("pull"); }
int RunPush(const CliContext&, const std::vector<std::string>&) { return NotYet("push"); }

}  // namespace cli
}  // namespace vantrel
