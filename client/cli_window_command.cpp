// corvane window: get, set from a grid, or make the server's access window.
#include <iostream>
#include <string>
#include <vector>

#include "client/cli_commands.h"
#include "client/cli_exchange.h"
#include "client/cli_help.h"
#include "client/cli_numbers.h"
#include "client/cli_window.h"
#include "protocol/packets.h"

namespace vantrel {
namespace cli {
namespace {

const Help kWindow = {
    "window", "window get | set GRID | make ROWS COLS XLL YLL CELLSIZE",
    "Reports, sets from a grid, or makes the server's access window, through which every\n"
    "grid is read and written. The window is shared by every client. A server keeps the\n"
    "first window it is given: a set or make while a window is in force exits with 1 and\n"
    "shows that window, which stays as it was. To work with another geometry, use another\n"
    "server, or a server started with VTR_IO_MODE=2, in which each set or make replaces\n"
    "the window (one that leaves it as it was exits with 1 there too)."};

void PrintWindow(std::ostream& out, const Window& w) {
  out << "size       " << w.rows << " rows x " << w.cols << " columns\n"
      << "lower-left " << CoordText(w.x_ll) << ", " << CoordText(w.y_ll) << "\n"
      << "cell size  " << CoordText(w.cell_size) << "\n"
      << "mode       " << (w.block_only ? "blocks only" : "whole grids and blocks") << "\n";
}

// The window stayed as it was although another was asked for: the same failure for set and
// make, with the window in force and how to work with another geometry.
int WindowKept(const Window& window, const std::string& asked) {
  if (!JsonOutput()) {
    std::cout << "the access window in force (it stays as it was):\n";
    PrintWindow(std::cout, window);
  }
  return Fail(kExitServerError, "window",
              "the server already has an access window; it stays as it was, and " + asked +
                  " was not applied (ErrGridAccessWindowExists). " + kFixedWindowHelp,
              JsonObject()
                  .Add("error_code", static_cast<int32_t>(ErrGridAccessWindowExists))
                  .Add("error_name", ErrorText(ErrGridAccessWindowExists))
                  .Add("kept", true)
                  .Add("window", WindowFields(window)));
}

// What `window` is asked: "get", "set" with a grid, or "make" with a geometry.
struct WindowArgs {
  std::string verb;
  std::string grid;
  Window asked;
};

// -1 to go on, else the exit code to end with.
int Parse(const std::vector<std::string>& args, WindowArgs* a) {
  const ParsedArgs parsed = ParseArgs(args, {});
  if (int done = CheckArgs(kWindow, parsed, 1, 6); done >= 0) return done;
  const auto& p = parsed.positional;
  a->verb = p[0];
  if (p.size() == 1 && p[0] == "get") return -1;
  if (p.size() == 2 && p[0] == "set") return a->grid = p[1], -1;
  if (p.size() == 6 && p[0] == "make") {
    Window& w = a->asked;
    if (!ParseInt(p[1], &w.rows) || !ParseInt(p[2], &w.cols) || !ParseDouble(p[3], &w.x_ll) ||
        !ParseDouble(p[4], &w.y_ll) || !ParseDouble(p[5], &w.cell_size)) {
      return UsageError(kWindow, "make needs ROWS COLS (integers) XLL YLL CELLSIZE");
    }
    return -1;
  }
  return UsageError(kWindow, "expected get, set GRID or make ROWS COLS XLL YLL CELLSIZE");
}

// The window in force; none is a failure.
int Get(const CliContext& context, Window* window) {
  bool have = false;
  if (int code = GetWindow(context, "window", window, &have); code != kExitOk) return code;
  if (have) return kExitOk;
  return Fail(kExitServerError, "window", RefusalText(AccWndGet, ErrGridNoAccessWindow, Subject()),
              RefusalFields(ErrGridNoAccessWindow, Subject()));
}

// Sets or makes the window; one that stayed as it was is a failure.
int Change(const CliContext& context, const WindowArgs& a, Window* window) {
  // The server answers a make on a window in force with that window and no error code, and
  // one that replaces windows (VTR_IO_MODE=2) answers a set with none either: asking first
  // tells a window that stayed as it was from one just set, the same way for both.
  Window before;
  bool had = false, kept = false;
  int code = GetWindow(context, "window", &before, &had);
  if (code != kExitOk) return code;
  const bool set = a.verb == "set";
  code = set ? SetWindowFromGrid(context, "window", a.grid, window, &kept)
             : MakeWindow(context, "window", a.asked, window);
  if (code != kExitOk) return code;
  if (!kept && !(had && window->SameGeometry(before))) return kExitOk;
  return WindowKept(*window, set ? "the window of grid '" + a.grid + "'"
                                 : std::string("the window asked for"));
}

}  // namespace

int RunWindow(const CliContext& context, const std::vector<std::string>& args) {
  WindowArgs a;
  if (int done = Parse(args, &a); done >= 0) return done;
  Window window;
  const int code = a.verb == "get" ? Get(context, &window) : Change(context, a, &window);
  if (code != kExitOk) return code;
  EmitResult(WindowFields(window));
  if (!context.json) PrintWindow(std::cout, window);
  return kExitOk;
}

}  // namespace cli
}  // namespace vantrel
