// `corvane` as GIS users expect a command-line tool to behave, against the real server: one JSON
// object on every outcome, options in every place and form, the environment's defaults,
// messages that name the grid, the window that stays as it was, pull refusing a grid outside
// the window and assigning a coordinate system, push --overwrite, and cells with every digit.
#include <gdal.h>
#include <ogr_srs_api.h>

#include <cstdlib>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "client/geotiff_file.h"
#include "tests/e2e/grid_e2e_helpers.h"

namespace vantrel {
namespace e2e {
namespace {

namespace pt = boost::property_tree;

// Standard output as one strict JSON object (RFC 8259), null where it is not one.
nlohmann::json StrictJson(const std::string& out) {
  try {
    nlohmann::json json = nlohmann::json::parse(out);
    EXPECT_TRUE(json.is_object()) << out;
    return json;
  } catch (const nlohmann::json::exception& e) {
    ADD_FAILURE() << "not JSON: " << e.what() << "\n" << out;
  }
  return nullptr;
}

// Standard output as exactly one JSON object on one line; fails the test otherwise.
pt::ptree OneJsonObject(const std::string& out) {
  pt::ptree tree;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(out.substr(0, 1), "{") << out;
  StrictJson(out);  // the property tree's reader lets some text through that JSON is not
  std::istringstream in(out);
  try {
    pt::read_json(in, tree);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not JSON: " << e.what() << "\n" << out;
  }
  return tree;
}

// Adds the demo grids (terrain, landcover) to the server's root and offers two ways to run the
// tool. Raw passes the arguments untouched, for tests about ports and environment; the inherited
// Corvane serves tests that simply talk to this fixture's server.
class CliE2eTest : public GridServerTest {
 protected:
  void SetUp() override {
    GridServerTest::SetUp();
    // The base set-up may have skipped or failed, and neither stops this override by itself.
    // Without the return, the demo program would run for a test that is already over.
    if (IsSkipped() || HasFatalFailure()) return;
    auto made = testing_support::RunProgram(testing_support::BinDir() + "/corvane-demo-root",
                                            {m_Root});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  // `corvane args...` with no --port added, and `env` on top of the test's environment.
  testing_support::RunResult Raw(const std::vector<std::string>& args,
                                 std::map<std::string, std::string> env = {}) {
    // emplace leaves an existing key alone, so a test's own CORVANE_PORT, even a malformed one,
    // survives these two lines.
    env.emplace("CORVANE_PORT", "");  // whatever the caller's shell holds, unless given
    env.emplace("CORVANE_HOST", "");
    return testing_support::RunProgram(testing_support::BinDir() + "/corvane", args, env, "",
                                       60000);
  }
  std::string Port() const { return std::to_string(m_Options.port); }
};

TEST_F(CliE2eTest, JsonGivesOneObjectOnEveryOutcome) {
  const std::string dead = std::to_string(testing_support::FreeLoopbackPort());
  const std::string out = m_Temp.Sub("out.tif");
  struct Case {
    std::vector<std::string> args;  // after --port PORT
    int exit_code;
    std::string error;  // expected inside "error" (empty: no error)
  };
  const Case cases[] = {
      {{"--json", "describe", "terrain"}, 0, ""},
      {{"describe", "terrain", "--json"}, 0, ""},  // global option after the command
      {{"--json", "describe", "terain"}, 1,
       "grid 'terain' not found under the server's root (ErrGridCannotFind)"},
      {{"--json", "window", "get"}, 1, "no access window"},
      {{"--json", "describe"}, 2, "wrong number of arguments"},
      {{"--json", "describe", "terrain", "--colour", "red"}, 2, "unknown option --colour"},
      {{"--json", "frobnicate"}, 2, "unknown command frobnicate"},
      {{"--json", "--timeout", "soon", "ping"}, 2, "bad timeout"},
      {{"--json", "pull", "terrain", out, "--a_srs", "EPSG:nonsense"}, 2,
       "unknown coordinate system"},
      {{"--json", "push", m_Temp.Sub("absent.tif"), "g"}, 1, "absent.tif"},
      {{"--json", "--port", dead, "ping"}, 3, "127.0.0.1:" + dead},
      {{"--json", "--version"}, 0, ""},
      {{"--json", "--help"}, 0, ""},
      {{"--json", "render", "--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--port", Port()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(Joined(c.args));
    auto run = Raw(args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    const pt::ptree json = OneJsonObject(run.out);
    EXPECT_EQ(json.get<std::string>("ok", "?"), c.exit_code == 0 ? "true" : "false");
    if (c.exit_code != 0) {
      EXPECT_EQ(json.get<int>("exit_code", -1), c.exit_code);
      EXPECT_NE(json.get<std::string>("error", "").find(c.error), std::string::npos) << run.out;
      EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;  // said on stderr too
    }
  }
  EXPECT_FALSE(boost::filesystem::exists(out));
}

// Each row reaches the server by a different route: --port=N or --port N, before or after the
// command, or through the environment. Success is judged by the size of terrain in the output, not
// by the exit code alone.
TEST_F(CliE2eTest, OptionsInEveryFormAndTheEnvironmentsDefaults) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit_code;
  };
  const std::string port = Port();
  const std::string dead = std::to_string(testing_support::FreeLoopbackPort());
  // An option beats its environment variable, and a variable that is overridden is not even
  // checked: "seventy" is harmless beside --port but gives 2 alone. A well-formed port with no
  // listener gives 3 instead. An empty "--port=" counts as bad usage, not as a request for the
  // default.
  const Case cases[] = {
      {{"--port=" + port, "describe", "terrain"}, {}, 0},
      {{"describe", "terrain", "--port", port}, {}, 0},
      {{"describe", "--port=" + port, "--timeout=5000", "terrain"}, {}, 0},
      {{"describe", "terrain"}, {{"CORVANE_PORT", port}}, 0},
      {{"--host", "127.0.0.1", "describe", "terrain"}, {{"CORVANE_PORT", port},
                                                        {"CORVANE_HOST", "192.0.2.1"}}, 0},
      {{"--port", port, "describe", "terrain"}, {{"CORVANE_PORT", dead}}, 0},  // --port wins
      {{"--port", port, "describe", "terrain"}, {{"CORVANE_PORT", "seventy"}}, 0},
      {{"describe", "terrain"}, {{"CORVANE_PORT", "seventy"}}, 2},
      {{"describe", "terrain"}, {{"CORVANE_PORT", dead}}, 3},
      {{"--port=", "describe", "terrain"}, {}, 2},
  };
  for (const Case& c : cases) {
    // The trace holds the environment as well, because several rows share the same arguments and
    // differ just in their variables.
    std::string line = Joined(c.args);
    for (const auto& e : c.env) line += "[" + e.first + "=" + e.second + "] ";
    SCOPED_TRACE(line);
    auto run = Raw(c.args, c.env);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.exit_code == 0) {
      EXPECT_NE(run.out.find("512 rows x 512 columns"), std::string::npos);
    }
  }
}

// The command names are read from the help text itself, so a command added there is tested without
// touching this list. In return, the first word of each non-blank line after "commands:" must be a
// command name; a wrapped description or a closing note would be run as one.
TEST_F(CliE2eTest, EverySubcommandHasHelpAndTheProgramAVersion) {
  auto overview = Raw({"--help"});
  ASSERT_EQ(overview.exit_code, 0);
  // The help must contain "commands:", since substr with the npos of a failed search throws.
  std::istringstream lines(overview.out.substr(overview.out.find("commands:")));
  std::string line;
  // Drops the heading line, which would otherwise be read as a command.
  std::getline(lines, line);
  int commands = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name;
    if (!(words >> name)) continue;
    SCOPED_TRACE(name);
    ++commands;
    auto help = Raw({name, "--help"});
    EXPECT_EQ(help.exit_code, 0) << help.err;
    // rfind with position 0 can match at the very start and nowhere else, so this tests for a
    // prefix without scanning the rest.
    EXPECT_EQ(help.out.rfind("usage: corvane " + name, 0), 0u) << help.out;
  }
  // Without this check an empty list would pass, as the loop body would not run at all.
  EXPECT_GT(commands, 0);
  auto version = Raw({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("corvane ", 0), 0u) << version.out;
}

// One row per message: what the server's code means, naming the grid the command was about.
TEST_F(CliE2eTest, ErrorMessagesNameTheGridAndSayWhatTheCodeMeans) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the whole of standard error's first line
  };
  // These rows depend on the server having no window yet: "create fresh" expects exactly that
  // error. The message for a missing grid also differs by command, since "window set" reports
  // ErrGridNoAccessWindow where describe, copy and kill report ErrGridCannotFind.
  const Case before_window[] = {
      {{"describe", "terain"},
       "corvane describe: grid 'terain' not found under the server's root (ErrGridCannotFind)"},
      {{"create", "fresh"},
       "corvane create: grid 'fresh' cannot be used before the server has an access window; set "
       "one with 'corvane window set GRID' or 'corvane window make ROWS COLS XLL YLL CELLSIZE' "
       "(ErrGridNoAccessWindow)"},
      {{"window", "set", "terain"},
       "corvane window: cannot set the access window from grid 'terain': it is not found under "
       "the server's root, or cannot be read (ErrGridNoAccessWindow)"},
      {{"copy", "terain", "copy"},
       "corvane copy: grid 'terain' not found under the server's root (ErrGridCannotFind)"},
      {{"copy", "terrain", "landcover"},
       "corvane copy: grid 'landcover' already exists (ErrGridAlreadyExists)"},
      {{"list", "nowhere"},
       "corvane list: folder 'nowhere' not found under the server's root, or not a folder "
       "(ErrGridCannotFind)"},
      {{"kill", "terain"},
       "corvane kill: grid 'terain' not found under the server's root (ErrGridCannotFind)"},
      {{"create", "../outside"}, ""},  // checked after the window is set
  };
  for (const Case& c : before_window) {
    // The row for "../outside" has no expected line and is passed over here; its command runs
    // below, once a window exists.
    if (c.line.empty()) continue;
    SCOPED_TRACE(c.args.front());
    auto run = Corvane(c.args);
    EXPECT_EQ(run.exit_code, 1);
    // Compares the whole first line, so a changed word fails. If there is no newline, find gives
    // npos and substr returns the entire text.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.line);
  }
  // With a window in place, create gets past the ErrGridNoAccessWindow answer seen above and
  // reaches the check of the path.
  ASSERT_EQ(Corvane({"window", "set", "terrain"}).exit_code, 0);
  auto run = Corvane({"create", "../outside"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err.substr(0, run.err.find('\n')),
            "corvane create: grid '../outside' cannot be created (outside the server's root, or "
            "its folder cannot be made) (ErrGridCannotCreate)");
}

// In this server's mode the first window is final: later makes and sets exit with 1, even one that
// repeats the same geometry. The 100 x 80 window made by the first row must be the one reported
// throughout.
TEST_F(CliE2eTest, WindowMakeAndSetExitAlikeWhenTheWindowStaysAsItWas) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool kept;
  };
  const Case cases[] = {
      {{"window", "make", "100", "80", "500000", "4100000", "30"}, 0, false},
      {{"window", "make", "10", "10", "0", "0", "1"}, 1, true},
      {{"window", "set", "terrain"}, 1, true},
      {{"window", "make", "100", "80", "500000", "4100000", "30"}, 1, true},  // the same again
      {{"window", "get"}, 0, false},
  };
  // Both rounds use one server, and the text round must come first. The first make succeeds there
  // and is refused in the JSON round, because the window already exists by then.
  for (bool json : {false, true}) {
    for (const Case& c : cases) {
      std::vector<std::string> args = c.args;
      if (json) args.insert(args.begin(), "--json");
      SCOPED_TRACE(Joined(args));
      auto run = Corvane(args);
      // The row is recognised by its address, which works because c is a reference into cases; a
      // copy would not compare equal.
      EXPECT_EQ(run.exit_code, json && &c == &cases[0] ? 1 : c.exit_code) << run.err;
      if (c.kept) {
        EXPECT_NE(run.err.find("stays as it was"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("another server"), std::string::npos) << run.err;
      }
      if (!json) {
        // Refused or not, the text output shows the window in force, so the same size is expected
        // from every row, including the refused 10 x 10 one.
        EXPECT_NE(run.out.find("100 rows x 80 columns"), std::string::npos) << run.out;
        continue;
      }
      const pt::ptree object = OneJsonObject(run.out);
      // The first make of the JSON round is kept too: the text round made the window.
      if (c.kept || &c == &cases[0]) {
        EXPECT_EQ(object.get<std::string>("error_name", ""), "ErrGridAccessWindowExists");
        // The dot is the property tree's path separator: a refusal nests the kept window under
        // "window", while a successful answer has "rows" at the top level, as read below.
        EXPECT_EQ(object.get<int>("window.rows", 0), 100);
      } else {
        EXPECT_EQ(object.get<int>("rows", 0), 100);
      }
    }
  }
}

TEST_F(CliE2eTest, PullRefusesAGridOutsideTheWindowAndAssignsACoordinateSystem) {
  // Window over the north-east corner of the demo grids (500000..515360, 4100000..4115360).
  ASSERT_EQ(Corvane({"window", "make", "20", "20", "515060", "4115060", "30"}).exit_code, 0);
  const std::string corner = m_Temp.Sub("corner.tif");
  auto pulled = Corvane({"pull", "terrain", corner, "--a_srs", "EPSG:32633"});
  ASSERT_EQ(pulled.exit_code, 0) << pulled.err;
  cli::RasterCells cells;
  std::string error;
  ASSERT_TRUE(cli::ReadRaster(corner, &cells, &error)) << error;
  EXPECT_EQ(cells.rows, 20);
  // The window runs 20 x 30 = 600 units from its corner, to 515660 east and 4115660 north. The
  // grids end at 515360 and 4115360, so 300 units, or 10 cells, overlap in each direction. The
  // other 300 of the 400 cells must be missing.
  const auto valid = std::count_if(cells.floats.begin(), cells.floats.end(),
                                   [](float v) { return v != kMissingFloat; });
  EXPECT_EQ(valid, 100);  // the 10 x 10 cells inside the grid
  GDALDatasetH dataset = GDALOpen(corner.c_str(), GA_ReadOnly);
  ASSERT_NE(dataset, nullptr);
  // The projection text belongs to the dataset and the authority code to srs. So srs is built
  // while the dataset is open and destroyed after the comparison has used its string.
  OGRSpatialReferenceH srs = OSRNewSpatialReference(GDALGetProjectionRef(dataset));
  EXPECT_STREQ(OSRGetAuthorityCode(srs, nullptr), "32633");
  OSRDestroySpatialReference(srs);
  GDALClose(dataset);

  // The same pull without --a_srs, to show that the coordinate system above came from the option.
  auto bare = Corvane({"pull", "terrain", m_Temp.Sub("bare.tif")});
  ASSERT_EQ(bare.exit_code, 0);
  dataset = GDALOpen(m_Temp.Sub("bare.tif").c_str(), GA_ReadOnly);
  EXPECT_STREQ(GDALGetProjectionRef(dataset), "");  // none assigned, none invented
  GDALClose(dataset);

  // A grid that only touches the window's northern edge: nothing of it shows through.
  const std::string far = m_Temp.Sub("far.tif");
  // Made by a second server whose window lies there, then moved into this server's root.
  testing_support::TempDir other_root_holder;
  const std::string other_root = other_root_holder.Sub("root");
  boost::filesystem::create_directories(other_root);
  std::string start_error;
  // This server already has its window and refuses another, as the window test above shows, and a
  // grid is created with the window's geometry. A second server is therefore needed to make a grid
  // lying elsewhere.
  auto other = testing_support::ServerProcess::Start(other_root, {}, &start_error);
  ASSERT_TRUE(other) << start_error;
  const std::string other_port = std::to_string(other->port());
  // The grid starts at 4115660 north, exactly where this server's window ends, and spans 515360 to
  // 515420 east, inside the window's range. The two share an edge but no area, which tells a
  // strict overlap test from one that counts touching.
  ASSERT_EQ(Raw({"--port", other_port, "window", "make", "2", "2", "515360", "4115660", "30"})
                .exit_code,
            0);
  ASSERT_EQ(Raw({"--port", other_port, "create", "touching"}).exit_code, 0);
  // A grid is a directory entry under the root, so moving it is enough for the first server to
  // find it. Both roots must be on one file system, because rename does not copy across.
  boost::filesystem::rename(other_root + "/touching", m_Root + "/touching");
  auto refused = Corvane({"--json", "pull", "touching", far});
  EXPECT_EQ(refused.exit_code, 1);
  const pt::ptree json = OneJsonObject(refused.out);
  EXPECT_NE(json.get<std::string>("error", "").find("does not overlap"), std::string::npos);
  EXPECT_NE(refused.err.find("grid 'touching'"), std::string::npos) << refused.err;
  EXPECT_FALSE(boost::filesystem::exists(far));  // no file of missing cells
}

// Float cells printed so that each reads back as the very same float; integers whole.
TEST_F(CliE2eTest, PrintedCellsCarryEveryDigit) {
  // The window must be there before the grids are written; one row of six columns lets a single
  // block load print every value.
  MakeWindow(1, 6);
  // Values that six significant digits would spoil: 16777215 would print as 1.67772e+07 and read
  // back as 16777200. The small and large exponents cover scientific notation.
  const std::vector<float> floats = {1.0f / 3, 1e-7f, 16777215.0f, 123456.789f, -2.5e30f,
                                     0.1f};
  ASSERT_EQ(WriteFloatGrid("f", floats, 1, 6), ErrNone);
  ASSERT_EQ(WriteIntGrid("i", {-2147483646, 2147483647, 0, 7, -1, 123456789}, 1, 6), ErrNone);
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = {"block", "load", "f", "0", "0", "1", "6", "--print"};
    if (json) args.insert(args.begin(), "--json");
    auto run = Corvane(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Skips to the first cell: 9 is the length of "cells":[ with its quotes, and in text form the
    // cells begin after the first line.
    std::string cells = json ? run.out.substr(run.out.find("\"cells\":[") + 9) :
                               run.out.substr(run.out.find('\n') + 1);
    // Turning commas into spaces lets one reading loop serve both forms. In JSON the last word
    // still carries the closing bracket, where strtof simply stops.
    std::replace(cells.begin(), cells.end(), ',', ' ');
    std::istringstream in(cells);
    for (float expected : floats) {
      std::string text;
      in >> text;
      // The equality is exact on purpose, as a tolerance would hide lost digits. A missing cell
      // reads as 0, which is none of the expected values.
      EXPECT_EQ(std::strtof(text.c_str(), nullptr), expected) << text;
    }
  }
  auto ints = Corvane({"block", "load", "i", "0", "0", "1", "6", "--print"});
  ASSERT_EQ(ints.exit_code, 0);
  EXPECT_NE(ints.out.find("-2147483646 2147483647 0 7 -1 123456789"), std::string::npos)
      << ints.out;
}

// A block's summary counts NaN cells as missing and, with no valid cell, gives no minimum or
// maximum: "no valid cells" in text, null in JSON, which a strict JSON reader takes, as it
// takes the null that stands for an infinite cell.
TEST_F(CliE2eTest, BlockSummariesWithoutValidCells) {
  MakeWindow(3, 4);
  ASSERT_EQ(CreateGrid("f", 2), ErrNone);
  auto write = Block("f", 0, 0, 1, 4, 2);
  write->m_BlkDataFLT = {NAN, NAN, NAN, NAN};  // row 1 stays missing from the create
  ASSERT_EQ(Ask(write, BlockWrite)->m_ErrorCode, ErrNone);
  write = Block("f", 1, 0, 1, 4, 2);
  write->m_BlkDataFLT = {NAN, 2.5f, kMissingFloat, -1.25f};
  ASSERT_EQ(Ask(write, BlockWrite)->m_ErrorCode, ErrNone);
  write = Block("f", 2, 0, 1, 4, 2);
  write->m_BlkDataFLT = {INFINITY, 1, -INFINITY, NAN};
  ASSERT_EQ(Ask(write, BlockWrite)->m_ErrorCode, ErrNone);
  struct Case {
    const char* row;
    int missing;
    const char* text;  // expected in the text summary
    nlohmann::json min, max, cells;
  };
  const Case cases[] = {
      {"0", 4, "4 missing, no valid cells", nullptr, nullptr,
       nlohmann::json::parse("[null,null,null,null]")},
      {"1", 2, "2 missing, min -1.25, max 2.5", -1.25, 2.5,
       nlohmann::json::parse("[null,2.5,null,-1.25]")},
      // Infinite cells are cells, but JSON holds no infinity: null in their place.
      {"2", 1, "1 missing, min -inf, max inf", nullptr, nullptr,
       nlohmann::json::parse("[null,1,null,null]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    auto text = Corvane({"block", "load", "f", c.row, "0", "1", "4"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find(c.text), std::string::npos) << text.out;
    auto run = Corvane({"--json", "block", "load", "f", c.row, "0", "1", "4", "--print"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const nlohmann::json json = StrictJson(run.out);
    if (!json.is_object()) continue;
    EXPECT_EQ(json.value("missing", -1), c.missing) << run.out;
    EXPECT_EQ(json["min"], c.min) << run.out;
    EXPECT_EQ(json["max"], c.max) << run.out;
    EXPECT_EQ(json["cells"], c.cells) << run.out;
  }
}

// A server whose window each set or make replaces: the window changes and the exit code is 0,
// unless the window stays as it was, which exits with 1 for set and make alike.
class ReplaceableWindowE2eTest : public CliE2eTest {
 protected:
  // The mode is the sole difference from the parent fixture; the demo grids are still laid down by
  // the inherited set-up.
  std::map<std::string, std::string> Environment() override { return {{"VTR_IO_MODE", "2"}}; }
};

// The rows are one sequence: each starts from the window the row before it left, so reordering
// them changes the expected exit codes.
TEST_F(ReplaceableWindowE2eTest, WindowsChangeAndAnUnchangedOneExitsAlike) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string shown;  // the window in force afterwards, on standard output
  };
  // The fifth row spells out terrain's own geometry, 512 x 512 cells of 30 from 500000, 4100000,
  // so make finds nothing to change just as set does. The last row shows that an unchanged window
  // does not block a later change.
  const Case cases[] = {
      {{"window", "make", "100", "80", "500000", "4100000", "30"}, 0, "100 rows x 80 columns"},
      {{"window", "make", "10", "20", "0", "0", "1"}, 0, "10 rows x 20 columns"},
      {{"window", "set", "terrain"}, 0, "512 rows x 512 columns"},
      {{"window", "set", "landcover"}, 1, "512 rows x 512 columns"},  // the same geometry
      {{"window", "make", "512", "512", "500000", "4100000", "30"}, 1, "512 rows x 512 columns"},
      {{"window", "make", "10", "20", "0", "0", "1"}, 0, "10 rows x 20 columns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    auto run = Corvane(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
    // Ties the message to the exit code in both directions: it must appear with 1 and must be
    // absent with 0.
    EXPECT_EQ(run.err.find("stays as it was") != std::string::npos, c.exit_code == 1) << run.err;
  }
}

// push onto an existing grid: refused without --overwrite (the grid unchanged), replaced with
// it, in one whole-grid write (solid) or through a staging grid block by block (hollow).
class PushOverwriteE2eTest : public GridServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::map<std::string, std::string> Environment() override {
    // The true parameter lowers the memory ceiling so that the test's grid no longer fits in it;
    // false leaves the server's default.
    if (GetParam()) return {{"VTR_RAM_CEILING_MB", "1"}};
    return {};
  }
  // A north-up GeoTIFF of rows x cols cells: value(r, c), nodata -1.
  template <class Value>
  void Write(const std::string& path, GDALDataType type, int rows, int cols, Value value) {
    // GDALGetDriverByName finds a driver only after registration, so this comes first.
    cli::RegisterGdalOnce();
    GDALDatasetH dataset =
        GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), cols, rows, 1, type, nullptr);
    ASSERT_NE(dataset, nullptr);
    // The origin is the upper left corner and the negative cell height makes rows run south. With
    // 700 rows the top is 2000 + 7000 = 9000, which puts the lower edge at 2000 whatever the row
    // count.
    double gt[6] = {1000, 10, 0, 2000 + 10.0 * rows, 0, -10};
    GDALSetGeoTransform(dataset, gt);
    std::vector<double> cells(static_cast<std::size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) cells[static_cast<std::size_t>(r) * cols + c] = value(r, c);
    // GDAL takes columns before rows, the reverse of this function's parameters. The buffer is
    // double for both files; GDAL converts the cells to the band's type as it writes.
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Write, 0, 0, cols, rows,
                           cells.data(), cols, rows, GDT_Float64, 0, 0),
              CE_None);
    // Closing flushes the file to disk, which must happen before corvane opens it.
    GDALClose(dataset);
  }
};

TEST_P(PushOverwriteE2eTest, ReplacesOnlyWhenAsked) {
  // At 4 bytes a cell the grid takes 700 x 650 x 4 = 1,820,000 bytes, more than the 1,048,576 of
  // the ceiling. A smaller grid could fit and the hollow run would then no longer go by blocks.
  const int rows = 700, cols = 650;  // hollow under a 1 MiB ceiling
  const std::string ints = m_Temp.Sub("ints.tif"), floats = m_Temp.Sub("floats.tif");
  Write(ints, GDT_Int32, rows, cols, [](int r, int c) { return r - c; });
  Write(floats, GDT_Float32, rows, cols, [](int r, int c) { return (r * cols + c) / 7.0; });
  // An ASSERT inside Write leaves just that helper, so the test has to stop itself.
  if (HasFatalFailure()) return;
  auto first = Corvane({"--json", "push", ints, "g"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Confirms that the parameter really selected the intended path; otherwise both runs might test
  // the same one.
  EXPECT_NE(first.out.find(GetParam() ? "\"by_blocks\":true" : "\"by_blocks\":false"),
            std::string::npos);

  auto refused = Corvane({"push", floats, "g"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("grid 'g' already exists (ErrGridAlreadyExists); pass --overwrite"),
            std::string::npos)
      << refused.err;
  // The grid is still of the integer type, 1, although the refused file holds floats (type 2, as
  // checked after the replacement).
  EXPECT_EQ(Describe("g")->m_GrdCellType, 1);

  auto replaced = Corvane({"--json", "push", floats, "g", "--overwrite"});
  ASSERT_EQ(replaced.exit_code, 0) << replaced.err;
  EXPECT_NE(replaced.out.find("\"replaced\":true"), std::string::npos) << replaced.out;
  auto pulled = Corvane({"pull", "g", m_Temp.Sub("back.tif")});
  ASSERT_EQ(pulled.exit_code, 0) << pulled.err;
  cli::RasterCells a, b;
  std::string error;
  ASSERT_TRUE(cli::ReadRaster(floats, &a, &error)) << error;
  ASSERT_TRUE(cli::ReadRaster(m_Temp.Sub("back.tif"), &b, &error)) << error;
  EXPECT_EQ(b.cell_type, 2);
  // Both sides come through the same reader, so the comparison covers the trip through the server,
  // cell by cell and without tolerance.
  EXPECT_TRUE(a.floats == b.floats);
  auto listed = Corvane({"list"});
  // The whole listing is compared, which works because this fixture does not add the demo grids.
  EXPECT_EQ(listed.out, "g\n");  // no staging grid left behind
}

// Bool() supplies false and then true, and the lambda turns them into readable test name endings
// in place of numbers.
INSTANTIATE_TEST_SUITE_P(Modes, PushOverwriteE2eTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "hollow" : "solid"; });

}  // namespace
}  // namespace e2e
}  // namespace vantrel
