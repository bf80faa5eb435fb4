// The `corvane` command-line client: global options, then one subcommand from the table.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "client/cli_commands.h"
#include "client/cli_global_options.h"
#include "client/cli_render.h"
#include "client/cli_report.h"
#include "client/geotiff_file.h"

namespace vantrel {
namespace cli {

// Picks one subcommand from the command line and runs it. Main calls Run, which parses the global
// options, settles the output form, deals with errors, help and version, and then looks the
// command up in this table; FinishRun receives the resulting exit code. The same table supplies
// the command list in the help overview, so a new entry here is both runnable and listed. It is
// built on first use and shared from then on.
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

// Printed alone after a usage error, and as the head of the full overview.
const char* const kGlobalUsage =
    "usage: corvane [--host HOST] [--port PORT] [--timeout SECONDS] [--json] [--quiet]\n"
    "               [--client-text TEXT] COMMAND [ARGS...]\n"
    "       corvane --version | --help | COMMAND --help\n";

#ifndef CORVANE_VERSION
// Applies only when the build does not define the macro itself.
#define CORVANE_VERSION "unknown"
#endif

// The stream is a parameter because the text goes to standard output for --help, to standard error
// when no command was given, and into a string for JSON. The defaults and exit codes quoted here
// are plain text and must be kept in step with the code by hand.
void PrintOverview(std::ostream& out) {
  out << kGlobalUsage << "\n"
      << "global options (before or after the command; --opt=value works too):\n"
      << "  --host HOST         server address (default $CORVANE_HOST, else 127.0.0.1)\n"
      << "  --port PORT         server port (default $CORVANE_PORT, else 7100)\n"
      << "  --timeout SECONDS   deadline of each exchange in seconds, fractions allowed\n"
      << "                      (default 30; 2.5, 30s, or 500ms for milliseconds). A bare\n"
      << "                      whole number of 1000 or more is read in milliseconds, as\n"
      << "                      this option once was: write 1200s for that many seconds\n"
      << "  --timeout-ms MS     the same deadline in milliseconds\n"
      << "  --json              print one JSON object on every outcome, errors included\n"
      << "  --quiet             no progress bar (pull and push draw one on a terminal)\n"
      << "  --client-text TEXT  text the server shows in its log (default corvane)\n"
      << "  --version           the program's and the protocol's versions\n"
      << "  --help              this overview; COMMAND --help shows a command's usage\n\n"
      << "exit codes: 0 success, 1 the server refused (or a local file failed), 2 usage error,\n"
      << "            3 no answer from the server\n\n"
      << "commands:\n";
  for (const Command& command : Commands()) {
    std::string name = command.name;
    // Pads names to one column: "describe" has 8 letters and gets 2 spaces. A name longer than 10
    // would be cut, and one of exactly 10 would touch its synopsis.
    name.resize(10, ' ');
    out << "  " << name << command.synopsis << "\n";
  }
}

// For errors that belong to no subcommand, hence the empty name given to Fail.
int Usage(const std::string& why) {
  Fail(kExitUsage, "", why);
  std::cerr << kGlobalUsage;
  return kExitUsage;
}

int PrintVersion() {
  const std::string gdal = GdalRelease();
  if (JsonOutput()) {
    EmitResult(JsonObject()
                   .Add("version", CORVANE_VERSION)
                   .Add("protocol", g_Signature)
                   .Add("gdal", gdal));
  } else {
    std::cout << "corvane " << CORVANE_VERSION << " (protocol " << g_Signature << ", GDAL "
              << gdal << ")\n";
  }
  return kExitOk;
}

// The overview, with --json inside the object.
int PrintGlobalHelp() {
  if (JsonOutput()) {
    // The overview is collected in memory first because it has to become a single string value of
    // the JSON object.
    std::ostringstream text;
    PrintOverview(text);
    EmitResult(JsonObject().Add("help", text.str()));
  } else {
    PrintOverview(std::cout);
  }
  return kExitOk;
}

// The order of the checks decides which outcome wins when several apply, and each of them ends the
// run.
int Run(int argc, char** argv) {
  const GlobalOptions g = ParseGlobalOptions(argc, argv);
  // Every outcome from here on is reported in the form asked for.
  SetJsonOutput(g.context.json);
  // An option that was not understood comes before help and version, so a mistyped option is
  // reported even next to --help.
  if (!g.error.empty()) return Usage(g.error);
  if (g.help) return PrintGlobalHelp();
  if (g.version) return PrintVersion();
  // Tested after help and version, so both still work with a bad CORVANE_PORT. An explicit --port
  // replaces the variable, and its error is then ignored.
  if (!g.environment_error.empty() && !g.port_given) return Usage(g.environment_error);
  // This check also guards front() and begin() + 1 below, which need at least one element.
  if (g.rest.empty()) {
    // Left out with --json, where the outcome should be one object without the long text around
    // it.
    if (!g.context.json) PrintOverview(std::cerr);
    return Fail(kExitUsage, "", "no command given");
  }
  const std::string& name = g.rest.front();
  // For "corvane list demo", rest is {"list", "demo"} and the handler gets {"demo"}, without its
  // own name.
  const std::vector<std::string> args(g.rest.begin() + 1, g.rest.end());
  for (const Command& command : Commands()) {
    // Names must match in full; "desc" does not select "describe".
    if (name == command.name) return command.run(g.context, args);
  }
  return Usage("unknown command " + name);
}

}  // namespace

// Parses the global options and runs the command with the rest; one outcome is reported.
int Main(int argc, char** argv) { return FinishRun(Run(argc, argv)); }

}  // namespace cli
}  // namespace vantrel

int main(int argc, char** argv) { return vantrel::cli::Main(argc, argv); }
