// The `corvane` command-line client: global options, then one subcommand from the table.
#include <gdal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/cli_commands.h"
#include "client/cli_render.h"
#include "client/cli_report.h"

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
    "usage: corvane [--host HOST] [--port PORT] [--timeout SECONDS] [--json] [--quiet]\n"
    "               [--client-text TEXT] COMMAND [ARGS...]\n"
    "       corvane --version | --help | COMMAND --help\n";

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "unknown"
#endif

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
  Fail(kExitUsage, "", why);
  std::cerr << kGlobalUsage;
  return kExitUsage;
}

int PrintVersion() {
  const std::string gdal = GDALVersionInfo("RELEASE_NAME");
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

// "--opt=value" as two arguments, the way the options are parsed.
std::vector<std::string> SplitAssignments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t equals = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos && equals > 2) {
      args.push_back(arg.substr(0, equals));
      args.push_back(arg.substr(equals + 1));
    } else {
      args.push_back(arg);
    }
  }
  return args;
}

const std::set<std::string> kGlobalValued = {"--host", "--port", "--timeout", "--timeout-ms",
                                              "--client-text"};

// The longest deadline an exchange may be given, in milliseconds (a day).
constexpr double kLongestTimeoutMs = 24.0 * 3600 * 1000;

// Bare whole numbers from this on are milliseconds: the option's unit before it took seconds.
constexpr double kOldSpellingFrom = 1000;

// A deadline: seconds with fractions ("2.5", "30s"), or milliseconds ("500ms", and a bare whole
// number of kOldSpellingFrom or more); `in_ms` reads every bare number as milliseconds. False
// unless it is a positive number of at most a day.
bool ParseTimeout(const std::string& text, bool in_ms, int* timeout_ms) {
  std::string number = text;
  const bool whole = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  double scale =
      in_ms || (whole && std::strtod(text.c_str(), nullptr) >= kOldSpellingFrom) ? 1 : 1000;
  auto strip = [&](const std::string& suffix, double to_ms) {
    if (number.size() > suffix.size() &&
        number.compare(number.size() - suffix.size(), suffix.size(), suffix) == 0) {
      number.resize(number.size() - suffix.size());
      scale = to_ms;
      return true;
    }
    return false;
  };
  if (!strip("ms", 1)) strip("s", 1000);
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  if (number.empty() || *end != '\0' || !(value > 0) || value * scale > kLongestTimeoutMs) {
    return false;
  }
  *timeout_ms = std::max(1, static_cast<int>(std::lround(value * scale)));
  return true;
}

// Applies one global option with its value; an empty text when it was understood.
std::string ApplyGlobal(const std::string& option, const std::string& value,
                        CliContext* context) {
  long number = 0;
  if (option == "--host") {
    context->options.host = value;
  } else if (option == "--port") {
    if (!ParseNumber(value, 1, 65535, &number)) return "bad port " + value;
    context->options.port = static_cast<uint16_t>(number);
  } else if (option == "--timeout" || option == "--timeout-ms") {
    if (!ParseTimeout(value, option == "--timeout-ms", &context->options.timeout_ms)) {
      return "bad timeout " + value + " (a positive number of seconds, at most a day)";
    }
  } else {
    context->client_text = value;
  }
  return "";
}

// The environment's defaults for host and port; an empty text when they are usable.
std::string ApplyEnvironment(CliContext* context) {
  const char* host = std::getenv("CORVANE_HOST");
  if (host != nullptr && *host != '\0') context->options.host = host;
  const char* port = std::getenv("CORVANE_PORT");
  long number = 0;
  if (port == nullptr || *port == '\0') return "";
  if (!ParseNumber(port, 1, 65535, &number)) {
    return std::string("CORVANE_PORT=") + port + " is not a port number (1 to 65535)";
  }
  context->options.port = static_cast<uint16_t>(number);
  return "";
}

int Run(int argc, char** argv) {
  CliContext context;
  context.options.port = 7100;
  context.client_text = "corvane";
  const std::vector<std::string> all = SplitAssignments(argc, argv);
  // --json first, so that every outcome below is reported in the form asked for.
  for (const std::string& arg : all) {
    if (arg == "--json") context.json = true;
  }
  SetJsonOutput(context.json);
  const std::string environment_error = ApplyEnvironment(&context);

  // Global options anywhere; everything else, in order, is the command and its arguments.
  std::vector<std::string> rest;
  bool port_given = false, version = false, help = false;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& arg = all[i];
    if (arg == "--json") continue;
    if (arg == "--quiet" || arg == "-q") {
      context.quiet = true;
      continue;
    }
    if (arg == "--version") {
      version = true;
      continue;
    }
    if ((arg == "--help" || arg == "-h") && rest.empty()) {
      help = true;
      continue;
    }
    if (kGlobalValued.count(arg) != 0) {
      if (i + 1 >= all.size()) return Usage(arg + " needs a value");
      const std::string why = ApplyGlobal(arg, all[++i], &context);
      if (!why.empty()) return Usage(why);
      port_given = port_given || arg == "--port";
      continue;
    }
    if (rest.empty() && arg.size() > 1 && arg[0] == '-') return Usage("unknown option " + arg);
    rest.push_back(arg);
  }
  if (help) {
    if (context.json) {
      std::ostringstream text;
      PrintOverview(text);
      EmitResult(JsonObject().Add("help", text.str()));
    } else {
      PrintOverview(std::cout);
    }
    return kExitOk;
  }
  if (version) return PrintVersion();
  if (!environment_error.empty() && !port_given) return Usage(environment_error);
  if (rest.empty()) {
    if (!context.json) PrintOverview(std::cerr);
    return Fail(kExitUsage, "", "no command given");
  }
  const std::string& name = rest.front();
  const std::vector<std::string> args(rest.begin() + 1, rest.end());
  for (const Command& command : Commands()) {
    if (name == command.name) return command.run(context, args);
  }
  return Usage("unknown command " + name);
}

}  // namespace

// Parses the global options and runs the command with the rest; one outcome is reported.
int Main(int argc, char** argv) { return FinishRun(Run(argc, argv)); }

}  // namespace cli
}  // namespace vantrel

int main(int argc, char** argv) { return vantrel::cli::Main(argc, argv); }
