#pragma once
// Shared by the subcommands of `corvane`: argument splitting, one exchange with the server
// turned into an exit code and a message that names the grid, and a progress bar that shows
// only on a terminal. Header-only: every function is inline.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/cli_commands.h"
#include "client/cli_report.h"
#include "client/client.h"
#include "client/grid_geometry.h"
#include "protocol/packets.h"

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

// Reports a usage error with the subcommand's usage line; the usage exit code.
inline int UsageError(const std::string& name, const std::string& usage, const std::string& why) {
  Fail(kExitUsage, name, why, JsonObject().Add("usage", "corvane " + usage));
  std::cerr << "usage: corvane " << usage << "\n";
  return kExitUsage;
}

// Usage line and help text of one subcommand.
struct Help {
  const char* name;
  const char* usage;
  const char* text;
};

inline int PrintHelp(const Help& help) {
  const std::string usage = std::string("usage: corvane ") + help.usage;
  if (JsonOutput()) {
    EmitResult(JsonObject().Add("command", help.name).Add("usage", usage).Add("help", help.text));
  } else {
    std::cout << usage << "\n" << help.text << "\n";
  }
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

// A float cell for people and for JSON: the fewest digits that read back as the same float.
inline std::string CellText(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return text;
}
// A cell of `cell_type` held in a double: integers whole, floats as CellText.
inline std::string CellText(int32_t cell_type, double value) {
  if (cell_type != 1) return CellText(static_cast<float>(value));
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

// The same cell as a JSON number that prints as CellText does: integers as integers, floats
// with the digits that give the very same float back.
inline Json CellJson(int32_t cell_type, double value) {
  if (cell_type == 1) return Json(static_cast<int64_t>(value));
  return Number(std::strtod(CellText(static_cast<float>(value)).c_str(), nullptr));
}

// The grids a request names, for messages.
inline Subject SubjectOf(const CVtrPacket&) { return {}; }
inline Subject SubjectOf(const CVtrPk_GridDescribe& p) { return {p.m_GridName, "", false}; }
inline Subject SubjectOf(const CVtrPk_GridCreate& p) { return {p.m_GridName, "", false}; }
inline Subject SubjectOf(const CVtrPk_BlockOp& p) { return {p.m_GridName, "", false}; }
inline Subject SubjectOf(const CVtrPk_AccWndSet& p) { return {p.m_GridName, "", false}; }
inline Subject SubjectOf(const CVtrPk_GridList& p) { return {p.m_Root, "", true}; }
inline Subject SubjectOf(const CVtrPk_GridCopy& p) {
  return {p.m_SrcGridName, p.m_DstGridName, false};
}

// The JSON fields that go with a server's refusal.
inline JsonObject RefusalFields(int32_t code, const Subject& subject) {
  JsonObject fields;
  fields.Add("error_code", code).Add("error_name", ErrorText(code));
  if (!subject.grid.empty()) fields.Add(subject.folder ? "root" : "grid", subject.grid);
  if (!subject.dst.empty()) fields.Add("destination", subject.dst);
  return fields;
}

// Rows x columns of a window: the cells a GridLoad through it answers.
inline std::size_t WindowCells(const GridGeometry& w) {
  return static_cast<std::size_t>(std::max(0, w.rows)) *
         static_cast<std::size_t>(std::max(0, w.cols));
}

// What one exchange of the CLI is told beyond its request.
struct ExchangeHow {
  // The access window's rows x columns: what bounds a GridLoad's answer.
  std::optional<std::size_t> window_cells;
  ExchangeProgress progress;  // may be empty
};

// Sends `request` (stamped as a request of `id` with the signature and client text) and casts
// the answer to T. Returns kExitOk with `*response` set when the server answered ErrNone, or
// when it answered one of the `accepted` codes; otherwise prints why on standard error and
// returns kExitConnection or kExitServerError (`*response` is still set for a server error).
// An answer larger than any that can answer the request is refused unread (kExitConnection).
template <class T>
int Exchange(const CliContext& context, const char* name, std::shared_ptr<T> request, ActionID id,
             std::shared_ptr<T>* response, const std::set<int32_t>& accepted = {},
             const ExchangeHow& how = {}) {
  request->m_Signature = g_Signature;
  request->m_ClientText = context.client_text.empty() ? "corvane" : context.client_text;
  request->m_ActionID = id;
  request->m_ActionType = atRequest;
  CVtrClient client(context.options);
  PacketPtr answer;
  std::string error;
  ExchangeLimits limits;
  limits.largest_answer = LargestAnswer(*request, how.window_cells);
  limits.progress = how.progress;
  if (!client.Exchange(*request, &answer, &error, limits)) {
    return Fail(kExitConnection, name, error,
                JsonObject().Add("server", context.options.host + ":" +
                                               std::to_string(context.options.port)));
  }
  const Subject subject = SubjectOf(*request);
  *response = std::dynamic_pointer_cast<T>(answer);
  if (!*response) {
    const int32_t code = answer ? answer->m_ErrorCode : ErrUnknown;
    return Fail(kExitServerError, name,
                "the server answered with an unexpected packet: " +
                    RefusalText(id, code, subject),
                RefusalFields(code, subject));
  }
  const int32_t code = (*response)->m_ErrorCode;
  if (code == ErrNone || accepted.count(code) != 0) return kExitOk;
  return Fail(kExitServerError, name, RefusalText(id, code, subject),
              RefusalFields(code, subject));
}

// A progress bar on standard error, drawn only when standard error is a terminal and the
// user did not ask for quiet (--quiet).
class Progress {
 public:
  Progress(const CliContext& context, std::string label)
      : m_Label(std::move(label)), m_Shown(!context.quiet && isatty(STDERR_FILENO) == 1) {}
  ~Progress() {
    if (m_Shown && m_Drawn) std::cerr << "\n";
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // `done` of `total` (rows, bytes, anything); redrawn only when the percentage changes.
  void Update(long long done, long long total) {
    if (!m_Shown || total <= 0) return;
    const int percent = static_cast<int>(100 * std::min(done, total) / total);
    if (percent == m_Percent) return;
    m_Percent = percent;
    const int width = 40;
    const int filled = width * percent / 100;
    std::cerr << "\r" << m_Label << " [" << std::string(filled, '#')
              << std::string(width - filled, ' ') << "] " << percent << "%" << std::flush;
    m_Drawn = true;
  }
  // The progress of one exchange's transfer in the direction that carries the cells.
  ExchangeProgress Of(bool receiving) {
    if (!m_Shown) return {};
    return [this, receiving](bool in, std::size_t done, std::size_t total) {
      if (in == receiving) Update(static_cast<long long>(done), static_cast<long long>(total));
    };
  }

 private:
  std::string m_Label;
  bool m_Shown;
  bool m_Drawn = false;
  int m_Percent = -1;
};

}  // namespace cli
}  // namespace vantrel
