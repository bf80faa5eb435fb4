#pragma once
// The `corvane` command-line client: global options, and one function per subcommand family.
// Each subcommand function parses its own arguments, prints a human answer (or JSON with
// --json) on standard output, errors on standard error, and returns the process exit code
// (0 success, 1 the server answered an error, 2 usage error, 3 connection failure).

#include <iosfwd>
#include <string>
#include <vector>

#include "client/client.h"

namespace vantrel {
namespace cli {

struct CliContext {
  ClientOptions options;    // --host, --port, --timeout
  bool json = false;        // --json: machine-readable output
  bool quiet = false;       // --quiet: no progress bars
  std::string client_text;  // --client-text: the packet's client text (default "corvane")
};

// One subcommand: its name, a one-line synopsis for the overview, and its function.
using CommandFunction = int (*)(const CliContext& context, const std::vector<std::string>& args);
struct Command {
  const char* name;
  const char* synopsis;
  CommandFunction run;
};

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitServerError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitConnection = 3;

// Control: ping, retire.
int RunPing(const CliContext& context, const std::vector<std::string>& args);
int RunRetire(const CliContext& context, const std::vector<std::string>& args);
// Grids: describe, list, create, copy, kill.
int RunDescribe(const CliContext& context, const std::vector<std::string>& args);
int RunList(const CliContext& context, const std::vector<std::string>& args);
int RunCreate(const CliContext& context, const std::vector<std::string>& args);
int RunCopy(const CliContext& context, const std::vector<std::string>& args);
int RunKill(const CliContext& context, const std::vector<std::string>& args);
// Access window: window get | set GRID | make ROWS COLS XLL YLL CELLSIZE.
int RunWindow(const CliContext& context, const std::vector<std::string>& args);
// Blocks: block load | write.
int RunBlock(const CliContext& context, const std::vector<std::string>& args);
// Whole grids to and from local raster files: pull GRID FILE.tif, push FILE.tif GRID.
int RunPull(const CliContext& context, const std::vector<std::string>& args);
int RunPush(const CliContext& context, const std::vector<std::string>& args);

// The table of every subcommand, in the order the overview lists them.
const std::vector<Command>& Commands();

}  // namespace cli
}  // namespace vantrel
