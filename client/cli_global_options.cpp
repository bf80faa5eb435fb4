// The global options of `corvane`.
#include "client/cli_global_options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

namespace vantrel {
namespace cli {
namespace {

const std::set<std::string> kGlobalValued = {"--host", "--port", "--timeout", "--timeout-ms",
                                              "--client-text"};

// The longest deadline an exchange may be given, in milliseconds (a day).
constexpr double kLongestTimeoutMs = 24.0 * 3600 * 1000;

// Bare whole numbers from this on are milliseconds: the option's unit before it took seconds.
constexpr double kOldSpellingFrom = 1000;

bool ParseNumber(const std::string& text, long min, long max, long* value) {
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || number < min || number > max) return false;
  *value = number;
  return true;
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

// Takes the global option at `all[*i]` (and its value) into `*g`; false when `all[*i]` is not
// one. Sets `g->error` when it is one that cannot be applied.
bool TakeGlobal(const std::vector<std::string>& all, std::size_t* i, GlobalOptions* g) {
  const std::string& arg = all[*i];
  if (arg == "--json") return true;
  if (arg == "--quiet" || arg == "-q") return g->context.quiet = true;
  if (arg == "--version") return g->version = true;
  if ((arg == "--help" || arg == "-h") && g->rest.empty()) return g->help = true;
  if (kGlobalValued.count(arg) == 0) return false;
  if (*i + 1 >= all.size()) {
    g->error = arg + " needs a value";
  } else {
    g->error = ApplyGlobal(arg, all[++*i], &g->context);
    g->port_given = g->port_given || arg == "--port";
  }
  return true;
}

}  // namespace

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

GlobalOptions ParseGlobalOptions(int argc, char** argv) {
  GlobalOptions g;
  g.context.options.port = 7100;
  g.context.client_text = "corvane";
  const std::vector<std::string> all = SplitAssignments(argc, argv);
  g.context.json = std::find(all.begin(), all.end(), "--json") != all.end();
  g.environment_error = ApplyEnvironment(&g.context);
  for (std::size_t i = 0; i < all.size() && g.error.empty(); ++i) {
    if (TakeGlobal(all, &i, &g)) continue;
    const std::string& arg = all[i];
    if (g.rest.empty() && arg.size() > 1 && arg[0] == '-') {
      g.error = "unknown option " + arg;
    } else {
      g.rest.push_back(arg);
    }
  }
  return g;
}

}  // namespace cli
}  // namespace vantrel
