#pragma once
// Shared by the grid and cell subcommands of `corvane`: argument splitting, one exchange with the
// server turned into an exit code, small JSON objects, and a progress bar that shows only on a
// terminal. Header-only: every function is inline.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/cli_commands.h"
#include "client/client.h"
#include "protocol/packet.h"

namespace vantrel {
namespace cli {

// A subcommand's arguments split into positionals, valued options and flags.
struct ParsedArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // "--type" -> "int"
  std::set<std::string> flags;                // "--help", "--print"
  std::string error;                          // empty when the arguments were understood
  bool Has(const std::string& flag) const { return flags.count(flag) != 0; }
  std::string Value(const std::string& option, const std::string& fallback = "") const {
    auto it = values.find(option);
    return it == values.end() ? fallback : it->second;
  }
};

// Splits `args`; `valued` names the options that take a value, `known_flags` the bare ones.
// "--help" and "-h" are always known.
inline ParsedArgs ParseArgs(const std::vector<std::string>& args,
                            const std::set<std::string>& valued,
                            const std::set<std::string>& known_flags = {}) {
  ParsedArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.flags.insert("--help");
    } else if (valued.count(arg) != 0) {
      if (i + 1 >= args.size()) {
        parsed.error = arg + " needs a value";
        return parsed;
      }
      parsed.values[arg] = args[++i];
    } else if (known_flags.count(arg) != 0) {
      parsed.flags.insert(arg);
    } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      parsed.error = "unknown option " + arg;
      return parsed;
    } else {
      parsed.positional.push_back(arg);
    }
  }
  return parsed;
}

// Prints a usage error with the subcommand's usage line; the usage exit code.
inline int UsageError(const std::string& name, const std::string& usage, const std::string& why) {
  std::cerr << "corvane " << name << ": " << why << "\nusage: corvane " << usage << "\n";
  return kExitUsage;
}

// Usage line and help text of one subcommand.
struct Help {
  const char* name;
  const char* usage;
  const char* text;
};

inline int PrintHelp(const Help& help) {
  std::cout << "usage: corvane " << help.usage << "\n" << help.text << "\n";
  return kExitOk;
}

// The common start of every subcommand: --help, option errors, and between `min` and `max`
// positionals. Returns -1 when the command may go on, otherwise the exit code to end with.
inline int CheckArgs(const Help& help, const ParsedArgs& parsed, std::size_t min,
                     std::size_t max) {
  if (parsed.Has("--help")) return PrintHelp(help);
  if (!parsed.error.empty()) return UsageError(help.name, help.usage, parsed.error);
  if (parsed.positional.size() < min || parsed.positional.size() > max) {
    return UsageError(help.name, help.usage, "wrong number of arguments");
  }
  return -1;
}

// Parses an int32 or a double from the whole of `text`.
inline bool ParseInt(const std::string& text, int32_t* value) {
  try {
    std::size_t used = 0;
    long long v = std::stoll(text, &used);
    if (used != text.size() || v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int32_t>(v);
    return true;
  } catch (...) {
    return false;
  }
}
inline bool ParseDouble(const std::string& text, double* value) {
  try {
    std::size_t used = 0;
    *value = std::stod(text, &used);
    return used == text.size() && std::isfinite(*value);
  } catch (...) {
    return false;
  }
}

// "int" -> 1, "float" -> 2; 0 for anything else.
inline int32_t ParseCellType(const std::string& text) {
  if (text == "int") return 1;
  if (text == "float") return 2;
  return 0;
}
inline const char* CellTypeText(int32_t type) { return type == 1 ? "int" : "float"; }

// A map coordinate or cell size for people: every significant digit a double carries, no
// exponent for ordinary coordinates (4100000, not 4.1e+06).
inline std::string CoordText(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// The error code's name without its padding.
inline std::string ErrorText(int32_t code) {
  std::string name = ErrorCodeName(code);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

// Sends `request` (stamped as a request of `id` with the signature and client text) and casts
// the answer to T. Returns kExitOk with `*response` set when the server answered ErrNone, or
// when it answered one of the `accepted` codes; otherwise prints why on standard error and
// returns kExitConnection or kExitServerError (`*response` is still set for a server error).
template <class T>
int Exchange(const CliContext& context, const char* name, std::shared_ptr<T> request, ActionID id,
             std::shared_ptr<T>* response, const std::set<int32_t>& accepted = {}) {
  request->m_Signature = g_Signature;
  request->m_ClientText = context.client_text.empty() ? "corvane" : context.client_text;
  request->m_ActionID = id;
  request->m_ActionType = atRequest;
  CVtrClient client(context.options);
  PacketPtr answer;
  std::string error;
  if (!client.Exchange(*request, &answer, &error)) {
    std::cerr << "corvane " << name << ": " << error << "\n";
    return kExitConnection;
  }
  *response = std::dynamic_pointer_cast<T>(answer);
  if (!*response) {
    std::cerr << "corvane " << name << ": the server answered with an unexpected packet ("
              << ErrorText(answer ? answer->m_ErrorCode : ErrUnknown) << ")\n";
    return kExitServerError;
  }
  const int32_t code = (*response)->m_ErrorCode;
  if (code == ErrNone || accepted.count(code) != 0) return kExitOk;
  std::cerr << "corvane " << name << ": " << ErrorText(code) << " (" << code << ")\n";
  return kExitServerError;
}

// A flat JSON object written field by field.
class JsonObject {
 public:
  JsonObject& Add(const std::string& key, const std::string& value) {
    return Raw(key, Quote(value));
  }
  JsonObject& Add(const std::string& key, const char* value) {
    return Add(key, std::string(value));
  }
  JsonObject& Add(const std::string& key, double value) {
    if (!std::isfinite(value)) return Raw(key, "null");
    std::ostringstream os;
    os.precision(17);
    os << value;
    return Raw(key, os.str());
  }
  JsonObject& Add(const std::string& key, int32_t value) { return Raw(key, std::to_string(value)); }
  JsonObject& Add(const std::string& key, bool value) { return Raw(key, value ? "true" : "false"); }
  JsonObject& Add(const std::string& key, const std::vector<std::string>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + Quote(values[i]);
    return Raw(key, text + "]");
  }
  // `json` is inserted as it is (an array or object already written).
  JsonObject& Raw(const std::string& key, const std::string& json) {
    m_Text += (m_Text.empty() ? "" : ",") + Quote(key) + ":" + json;
    return *this;
  }
  std::string str() const { return "{" + m_Text + "}"; }

  static std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }

 private:
  std::string m_Text;
};

// A progress bar on standard error, drawn only when standard error is a terminal.
class Progress {
 public:
  Progress(std::string label, long long total)
      : m_Label(std::move(label)), m_Total(total), m_Shown(isatty(STDERR_FILENO) == 1) {}
  ~Progress() {
    if (m_Shown && m_Drawn) std::cerr << "\n";
  }
  void Update(long long done) {
    if (!m_Shown || m_Total <= 0) return;
    const int width = 40;
    const int filled = static_cast<int>(width * done / m_Total);
    std::cerr << "\r" << m_Label << " [" << std::string(filled, '#')
              << std::string(width - filled, ' ') << "] " << (100 * done / m_Total) << "%"
              << std::flush;
    m_Drawn = true;
  }

 private:
  std::string m_Label;
  long long m_Total;
  bool m_Shown;
  bool m_Drawn = false;
};

}  // namespace cli
}  // namespace vantrel
