// The `corvane` command-line client: global options, then one subcommand from the table.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "client/cli_commands.h"
#include "client/cli_render.h"

namespace vantrel {
namespace cli {

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"ping", "ask whether the server is alive and speaks this protocol", RunPing},
      {"retire", "stop the server after it has answered", RunRetire},
      {"describe", "describe a stored grid: size, corner, cell size, type, statistics", RunDescribe},
      {"list", "list the grids of a folder under the server's root", RunList},
      {"create", "create an empty grid with the access window's geometry", RunCreate},
      {"copy", "copy a grid", RunCopy},
      {"kill", "delete a grid", RunKill},
      {"window", "get, set or make the access window", RunWindow},
      {"block", "load or write a block of cells", RunBlock},
      {"pull", "load a whole grid into a local GeoTIFF", RunPull},
      {"push", "write a local raster file into a grid", RunPush},
      {"render", "draw a grid or a block as a PNG, missing cells transparent", RunRender},
  };
  return commands;
}

namespace {

const char* const kGlobalUsage =
    "usage: corvane [--host HOST] [--port PORT] [--timeout MS] [--json] [--client-text TEXT]\n"
    "               COMMAND [ARGS...]\n";

void PrintOverview(std::ostream& out) {
  out << kGlobalUsage << "\n"
      << "global options:\n"
      << "  --host HOST         server address (default 127.0.0.1)\n"
      << "  --port PORT         server port (default 7100)\n"
      << "  --timeout MS        deadline of each exchange in milliseconds (default 30000)\n"
      << "  --json              machine-readable output\n"
      << "  --client-text TEXT  text the server shows in its log (default corvane)\n"
      << "  --help              this overview; COMMAND --help shows a command's usage\n\n"
      << "commands:\n";
  for (const Command& command : Commands()) {
    std::string name = command.name;
    name.resize(10, ' ');
    out << "  " << name << command.synopsis << "\n";
  }
}

bool ParseNumber(const std::string& text, long min, long max, long* value) {
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || number < min || number > max) return false;
  *value = number;
  return true;
}

int Usage(const std::string& why) {
  std::cerr << "corvane: " << why << "\n" << kGlobalUsage;
  return kExitUsage;
}

}  // namespace

// Parses the global options up to the command name and runs the command with the rest.
int Main(int argc, char** argv) {
  CliContext context;
  context.options.port = 7100;
  context.client_text = "corvane";
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.empty() || arg[0] != '-') break;
    if (arg == "--help" || arg == "-h") {
      PrintOverview(std::cout);
      return kExitOk;
    }
    if (arg == "--json") {
      context.json = true;
      continue;
    }
    if (i + 1 >= argc) return Usage(arg + " needs a value");
    const std::string value = argv[++i];
    long number = 0;
    if (arg == "--host") {
      context.options.host = value;
    } else if (arg == "--port") {
      if (!ParseNumber(value, 1, 65535, &number)) return Usage("bad port " + value);
      context.options.port = static_cast<uint16_t>(number);
    } else if (arg == "--timeout") {
      if (!ParseNumber(value, 1, 24L * 3600 * 1000, &number)) return Usage("bad timeout " + value);
      context.options.timeout_ms = static_cast<int>(number);
    } else if (arg == "--client-text") {
      context.client_text = value;
    } else {
      return Usage("unknown option " + arg);
    }
  }
  if (i >= argc) {
    PrintOverview(std::cerr);
    return kExitUsage;
  }
  const std::string name = argv[i];
  const std::vector<std::string> args(argv + i + 1, argv + argc);
  for (const Command& command : Commands()) {
    if (name == command.name) return command.run(context, args);
  }
  return Usage("unknown command " + name);
}

}  // namespace cli
}  // namespace vantrel

int main(int argc, char** argv) { return vantrel::cli::Main(argc, argv); }
