// corvane describe, list, create, copy, kill: requests on whole stored grids.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "client/cli_commands.h"
#include "client/cli_exchange.h"
#include "client/cli_help.h"
#include "client/cli_numbers.h"
#include "protocol/packets.h"

namespace vantrel {
namespace cli {
namespace {

// Turns five subcommands into one request and reply each. Every handler follows the same path:
// ParseArgs splits the arguments, CheckArgs ends the run early for help or misuse, a request
// packet is filled in, Exchange sends it, and the reply is printed as a JSON object or as plain
// text. The Help constants feed the early endings. A handler reads the reply only after Exchange
// has returned kExitOk, and passes any other code straight back as its own result.
const Help kDescribe = {
    "describe", "describe GRID",
    "Prints the stored grid's size, corner, cell size, cell type and statistics."};
const Help kList = {"list", "list [ROOT]",
                    "Lists the grids directly inside ROOT (default: the server's root folder)."};
// The default named in this text has to match the fallback that RunCreate passes to Value.
const Help kCreate = {
    "create", "create GRID [--type int|float]",
    "Creates an empty grid (every cell missing) with the access window's geometry.\n"
    "--type  cell type of the new grid (default float)"};
const Help kCopy = {"copy", "copy SRC DST", "Copies grid SRC to DST; DST must not be a grid yet."};
const Help kKill = {"kill", "kill GRID", "Deletes the grid."};

}  // namespace

namespace {

// JSON gets the numbers as they arrived, one key for each. Text goes through CoordText and
// CellText, and the cell type decides how minimum and maximum look. Y counts rows and X counts
// columns, in both forms.
void PrintDescribed(const CVtrPk_GridDescribe& r) {
  if (JsonOutput()) {
    EmitResult(JsonObject()
                   .Add("grid", r.m_GridName)
                   .Add("cell_type", CellTypeText(r.m_GrdCellType))
                   .Add("rows", r.m_GrdCountY)
                   .Add("cols", r.m_GrdCountX)
                   .Add("x_ll", r.m_CoordXLL)
                   .Add("y_ll", r.m_CoordYLL)
                   .Add("cell_size", r.m_CellSize)
                   .Add("min", r.m_StatMin)
                   .Add("max", r.m_StatMax)
                   .Add("mean", r.m_StatMean)
                   .Add("stddev", r.m_StatStdDev));
    return;
  }
  // Minimum and maximum are cells: every digit a float cell carries.
  std::cout << "grid       " << r.m_GridName << "\n"
            << "cell type  " << CellTypeText(r.m_GrdCellType) << "\n"
            << "size       " << r.m_GrdCountY << " rows x " << r.m_GrdCountX << " columns\n"
            << "lower-left " << CoordText(r.m_CoordXLL) << ", " << CoordText(r.m_CoordYLL) << "\n"
            << "cell size  " << CoordText(r.m_CellSize) << "\n"
            << "min / max  " << CellText(r.m_GrdCellType, r.m_StatMin) << " / "
            << CellText(r.m_GrdCellType, r.m_StatMax) << "\n"
            << "mean       " << CoordText(r.m_StatMean) << " (std dev "
            << CoordText(r.m_StatStdDev) << ")\n";
}

}  // namespace

// The empty option set makes every long option except --help a usage error, so what gets past
// CheckArgs is exactly one grid name.
int RunDescribe(const CliContext& context, const std::vector<std::string>& args) {
  const ParsedArgs parsed = ParseArgs(args, {});
  // Printed help ends the run with kExitOk, which is 0, so the test has to be >= 0: only -1 lets
  // the command go on.
  if (int done = CheckArgs(kDescribe, parsed, 1, 1); done >= 0) return done;
  auto request = std::make_shared<CVtrPk_GridDescribe>();
  request->m_GridName = parsed.positional[0];
  std::shared_ptr<CVtrPk_GridDescribe> r;
  // With any code but kExitOk, r may still be unset, so this return has to come before the
  // dereference below.
  if (int code = Exchange(context, "describe", request, GridDescribe, &r); code != kExitOk) {
    return code;
  }
  PrintDescribed(*r);
  return kExitOk;
}

// An empty folder counts as success: the command still returns kExitOk, and in JSON the result
// simply carries an empty list of names.
int RunList(const CliContext& context, const std::vector<std::string>& args) {
  const ParsedArgs parsed = ParseArgs(args, {});
  if (int done = CheckArgs(kList, parsed, 0, 1); done >= 0) return done;
  auto request = std::make_shared<CVtrPk_GridList>();
  // Without ROOT the field keeps the value the packet was constructed with.
  if (!parsed.positional.empty()) request->m_Root = parsed.positional[0];
  std::shared_ptr<CVtrPk_GridList> r;
  if (int code = Exchange(context, "list", request, GridList, &r); code != kExitOk) return code;
  if (context.json) {
    EmitResult(JsonObject().Add("root", r->m_Root).Add("grids", r->m_GridNames));
  } else {
    for (const std::string& name : r->m_GridNames) std::cout << name << "\n";
    // The notice goes to standard error, so a script that reads names from standard output gets no
    // lines instead of a false grid name.
    if (r->m_GridNames.empty()) std::cerr << "no grids found\n";
  }
  return kExitOk;
}

// For "create a/b --type int", the positional is "a/b" and Value gives "int", which becomes cell
// type 1. The request carries only the name and the type, no size or corner.
int RunCreate(const CliContext& context, const std::vector<std::string>& args) {
  const ParsedArgs parsed = ParseArgs(args, {"--type"});
  if (int done = CheckArgs(kCreate, parsed, 1, 1); done >= 0) return done;
  const int32_t type = ParseCellType(parsed.Value("--type", "float"));
  // 0 is ParseCellType's mark for an unknown name. Stopping here reports "--type double" as a
  // usage error before anything is sent.
  if (type == 0) return UsageError(kCreate, "--type is int or float");
  auto request = std::make_shared<CVtrPk_GridCreate>();
  request->m_GridName = parsed.positional[0];
  request->m_GrdCellType = type;
  std::shared_ptr<CVtrPk_GridCreate> r;
  if (int code = Exchange(context, "create", request, GridCreate, &r); code != kExitOk) {
    return code;
  }
  if (context.json) {
    // The name comes from the reply, but the cell type shown is the one that was requested.
    EmitResult(JsonObject().Add("grid", r->m_GridName).Add("cell_type", CellTypeText(type)));
  } else {
    std::cout << "created " << r->m_GridName << " (" << CellTypeText(type) << ")\n";
  }
  return kExitOk;
}

// The order of the positionals matters: the first is the source and the second the destination.
// Whether DST is already a grid is not looked up here, so a refusal arrives as the code from
// Exchange.
int RunCopy(const CliContext& context, const std::vector<std::string>& args) {
  const ParsedArgs parsed = ParseArgs(args, {});
  if (int done = CheckArgs(kCopy, parsed, 2, 2); done >= 0) return done;
  auto request = std::make_shared<CVtrPk_GridCopy>();
  request->m_SrcGridName = parsed.positional[0];
  request->m_DstGridName = parsed.positional[1];
  std::shared_ptr<CVtrPk_GridCopy> r;
  if (int code = Exchange(context, "copy", request, GridCopy, &r); code != kExitOk) return code;
  if (context.json) {
    EmitResult(JsonObject().Add("source", r->m_SrcGridName).Add("destination", r->m_DstGridName));
  } else {
    std::cout << "copied " << r->m_SrcGridName << " to " << r->m_DstGridName << "\n";
  }
  return kExitOk;
}

// The request goes out as soon as the argument count is right, with no question to the user first.
int RunKill(const CliContext& context, const std::vector<std::string>& args) {
  const ParsedArgs parsed = ParseArgs(args, {});
  if (int done = CheckArgs(kKill, parsed, 1, 1); done >= 0) return done;
  auto request = std::make_shared<CVtrPk_GridKill>();
  request->m_GridName = parsed.positional[0];
  std::shared_ptr<CVtrPk_GridKill> r;
  if (int code = Exchange(context, "kill", request, GridKill, &r); code != kExitOk) return code;
  if (context.json) {
    EmitResult(JsonObject().Add("deleted", r->m_GridName));
  } else {
    std::cout << "deleted " << r->m_GridName << "\n";
  }
  return kExitOk;
}

}  // namespace cli
}  // namespace vantrel
