// The entry point run as a program: over stand-in services (every way a run can end) and, once it
// is built, as the real server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/server_process.h"

namespace vantrel {
namespace {

using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;
namespace fs = boost::filesystem;

// The expected texts below are compared character by character with what a child process leaves
// behind: its exit code, standard output, standard error and log file. They are written out here
// rather than taken from the program, so a change to the program's wording has to be repeated
// here. Time stamps are the part that varies between runs, and MaskStamps removes them before a
// comparison.
const std::string kBanner = "Corvane Server v1.1(beta)[build no: <787> on 2011-08-23]";
const std::string kUsage = "Usage: server <port> <root folder>\n";
// The parentheses matter: with braces, 80 and '=' would be taken as a list of two characters
// instead of a count and a fill character.
const std::string kSeparator(80, '=');
// The width equals that of a stamp such as "2011-Aug-23 10:20:30 | ": 11 for the date, 1 space, 8
// for the time and 3 for the bar with its spaces. Continuation lines of an entry therefore line up
// with the text of its first line.
const std::string kIndent(23, ' ');

// A file that cannot be opened gives an empty string, not an error. A comparison with expected
// text then fails as it should, but an empty result does not tell a missing file from an empty
// one, so tests that care about absence call fs::exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Turns "2011-Aug-23 10:20:30 | Server started" into "<T> | Server started". A stamp in any other
// format is left as it is, so the exact comparisons that follow also check the stamp's format. The
// pattern is static because compiling a regex is costly and the tests call this repeatedly.
std::string MaskStamps(const std::string& text) {
  static const std::regex stamp(
      "\\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\\d{2} \\d{2}:\\d{2}:\\d{2} \\| ");
  return std::regex_replace(text, stamp, "<T> | ");
}

std::string FakeServer() { return SHELL_FAKE_SERVER; }
std::string RealServer() { return testing_support::BinDir() + "/corvane-server"; }

// The two programs that share the entry point; the real one may not be built yet.
struct Program {
  const char* label;
  // A function rather than a finished string, so the path is worked out when a test runs and not
  // during static initialisation. The pointer also serves as the program's identity when the suite
  // names its instances.
  std::string (*path)();
};
const Program kPrograms[] = {{"stand-in services", FakeServer}, {"real server", RealServer}};
// GoogleTest finds this overload by argument-dependent lookup and prints the label for a failing
// parameter; without it the raw bytes of the struct would be shown.
void PrintTo(const Program& program, std::ostream* out) { *out << program.label; }

// Each test here runs once per entry of kPrograms, which holds both programs to the same handling
// of arguments and settings. GoogleTest builds a new fixture for every test, so the two folders
// are fresh per test but shared by the cases looped over inside one.
class EntryArgumentsTest : public ::testing::TestWithParam<Program> {
 protected:
  void SetUp() override {
    if (!fs::exists(GetParam().path())) {
      // A skip raised in SetUp also keeps the test body from running, so the body can rely on the
      // program being there.
      GTEST_SKIP() << GetParam().path() << " is not built yet (it needs storage, requests, net)";
    }
  }
  // Runs the program in `m_Cwd` with the last-words file redirected into it.
  RunResult Run(const std::vector<std::string>& args) {
    return RunProgram(GetParam().path(), args, {{"VTR_LAST_WORDS", m_Cwd.Sub("last_words.txt")}},
                      m_Cwd.path(), 20000);
  }
  TempDir m_Root;
  TempDir m_Cwd;
};

TEST_P(EntryArgumentsTest, RejectsAWrongArgumentCountBeforeCreatingAnything) {
  // Counts of 0, 1 and 3 surround the accepted count of 2. The last case has a usable port and
  // root in front, so the extra argument alone must cause the refusal.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"7100"}, {"7100", m_Root.path(), "extra"}};
  for (const auto& args : cases) {
    RunResult run = Run(args);
    EXPECT_EQ(run.exit_code, 1) << args.size() << " arguments";
    EXPECT_EQ(run.out, kBanner + "\n\n");
    EXPECT_EQ(run.err, kUsage);
    // These are the two places a log can appear: the root folder, and the working folder as
    // fallback. Neither is cleaned between cases, so a file left by one case would also fail the
    // next.
    EXPECT_FALSE(fs::exists(m_Root.Sub("kestovan_log.txt")));
    EXPECT_FALSE(fs::exists(m_Cwd.Sub("log.txt")));
    // The at-exit writer is registered only once the argument count is right.
    EXPECT_FALSE(fs::exists(m_Cwd.Sub("last_words.txt")));
  }
}

TEST_P(EntryArgumentsTest, RejectsAPortTheConversionRefuses) {
  // The values cover no digits, trailing text, nothing at all, a leading blank and numbers out of
  // range. 65536 is the first value above 16 bits. "-70000" is refused because its magnitude is
  // too large, not because of its sign: ConvertsThePortLikeTheLexicalConversion shows "-1" being
  // accepted.
  for (const char* port : {"abc", "70000", "65536", "12x", "", " 80", "-70000"}) {
    RunResult run = Run({port, m_Root.path()});
    EXPECT_EQ(run.exit_code, 1) << "port [" << port << "]";
    EXPECT_EQ(run.out, kBanner + "\n\n") << "port [" << port << "]";
    EXPECT_EQ(run.err, kUsage) << "port [" << port << "]";
    EXPECT_FALSE(fs::exists(m_Root.Sub("kestovan_log.txt"))) << "port [" << port << "]";
    // Past the argument count the last words are armed, even for a refused port.
    EXPECT_EQ(ReadFile(m_Cwd.Sub("last_words.txt")), "going down ...");
  }
}

TEST_P(EntryArgumentsTest, RefusesToStartWithoutAnyLogFile) {
  // The root lies under a regular file, so the log cannot be created there; /proc refuses new
  // files even to root, so the fallback cannot be created in the working folder either.
  std::ofstream(m_Root.Sub("file")) << "x";
  const std::string root = m_Root.Sub("file/sub");
  // Tries the very file the child would fall back to, since log.txt relative to the working folder
  // /proc is /proc/log.txt. If the kernel allowed it, the child would find a log after all and the
  // expectations below would not apply.
  if (::open("/proc/log.txt", O_WRONLY | O_CREAT | O_APPEND, 0644) >= 0) {
    GTEST_SKIP() << "/proc accepts new files here; no unwritable working folder available";
  }
  RunResult run = RunProgram(GetParam().path(), {"7100", root},
                             {{"VTR_LAST_WORDS", m_Cwd.Sub("last_words.txt")}}, "/proc", 20000);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, kBanner + "\n\n");
  // Two lines in a fixed order: first the complaint about the root, which by itself does not stop
  // a start, then the failure of both log files, which does. Standard output ends after the
  // banner, so no start entry may be shown before a log is open.
  EXPECT_EQ(run.err, "corvane-server: The root folder " + root + " does not exist\n" +
                         "Cannot open the log file " + root +
                         "/kestovan_log.txt nor log.txt in the working folder.\n");
}

TEST_P(EntryArgumentsTest, HelpAndVersionAnswerWithoutStarting) {
  for (const char* option : {"--help", "--version"}) {
    RunResult run = Run({option});
    EXPECT_EQ(run.exit_code, 0) << option;
    // rfind with start position 0 can match only at the beginning, so comparing its result with 0
    // is a prefix test that does not scan the rest of the text. The same idiom is used throughout
    // these tests.
    EXPECT_EQ(run.out.rfind(kBanner + "\n\n", 0), 0u) << option;
    EXPECT_EQ(run.err, "") << option;
    EXPECT_FALSE(fs::exists(m_Cwd.Sub("log.txt"))) << option;
    // A lone option would otherwise count as a wrong number of arguments. Exit code 0 and no last
    // words show that it must be answered before the count is judged and before the at-exit writer
    // is registered.
    EXPECT_FALSE(fs::exists(m_Cwd.Sub("last_words.txt"))) << option;
  }
  // Both name the program and the package version beside the banner; --help lists every
  // setting.
  const std::string help = Run({"--help"}).out;
  EXPECT_EQ(help.rfind(kBanner + "\n\ncorvane-server 1.0.0\n", 0), 0u) << help;
  // The texts are searched for anywhere in the help, so its layout, order and explanations can
  // change freely as long as these strings stay.
  for (const char* text : {"Usage: corvane-server <port> <root folder>", "VTR_BIND_ADDRESS",
                           "VTR_ALLOW_FROM", "VTR_RETIRE_FROM", "VTR_IO_MODE", "VTR_LOG_DIR",
                           "VTR_IDLE_TIMEOUT_S", "VTR_REQUEST_MIN_RATE", "VTR_SENDERS", "VTR_LOCK_TIMEOUT_S",
                           "VTR_RAM_CEILING_MB", "VTR_ANSWER_BUDGET_MB", "VTR_SYNC_WRITES",
                           "VTR_FARM_NAME", "VTR_GRIDIO_LIB", "VTR_LAST_WORDS", "VTR_TRACE",
                           "/vsis3/BUCKET/PREFIX", "VTR_STORE_FOLDER", "VTR_STORE_CACHE",
                           "VTR_STORE_CACHE_MB", "VTR_STORE_PACK_LIMIT", "VTR_STORE_GC_GRACE_S",
                           "VTR_S3_CONNECT_TIMEOUT", "VTR_S3_STALL_TIMEOUT"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(Run({"--version"}).out, kBanner + "\n\ncorvane-server 1.0.0\n");
}

// A setting whose value is not valid is named with its value on one line of standard error
// before anything starts: exit code 1, no start-up entries, no log file.
TEST_P(EntryArgumentsTest, ASettingThatIsNotValidIsNamedBeforeAnythingStarts) {
  // Each case sets one setting wrongly, with a valid argument count and port, so the message can
  // be blamed on that setting. What is refused depends on the setting: "0" is wrong for
  // VTR_IDLE_TIMEOUT_S, yet ValidSettingsStartTheServer accepts it for VTR_SENDERS and
  // VTR_REQUEST_MIN_RATE. Likewise "1.5" is wrong for VTR_ANSWER_BUDGET_MB, while
  // VTR_LOCK_TIMEOUT_S takes "2.5".
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"VTR_RAM_CEILING_MB", "-5"},     {"VTR_RAM_CEILING_MB", "abc"},
      {"VTR_RAM_CEILING_MB", "0"},      {"VTR_RAM_CEILING_MB", "4294967296"},
      {"VTR_RAM_CEILING_MB", " 64"},    {"VTR_ANSWER_BUDGET_MB", "xyz"},
      {"VTR_ANSWER_BUDGET_MB", "1.5"},  {"VTR_IDLE_TIMEOUT_S", "abc"},
      {"VTR_IDLE_TIMEOUT_S", "0"},      {"VTR_IDLE_TIMEOUT_S", "-3"},
      {"VTR_IDLE_TIMEOUT_S", "5s"},     {"VTR_IDLE_TIMEOUT_S", "1e12"},
      {"VTR_LOCK_TIMEOUT_S", "never"},  {"VTR_LOCK_TIMEOUT_S", "0"},
      {"VTR_REQUEST_MIN_RATE", "-1"},   {"VTR_REQUEST_MIN_RATE", "fast"},
      {"VTR_SYNC_WRITES", "maybe"},     {"VTR_SYNC_WRITES", "2"},
      {"VTR_SENDERS", "65"},            {"VTR_SENDERS", "-1"},
      {"VTR_SENDERS", "all"},           {"VTR_BIND_ADDRESS", "bogus"},    {"VTR_BIND_ADDRESS", "127.0.0.1.5"},
      {"VTR_ALLOW_FROM", "10.0.0.300"}, {"VTR_RETIRE_FROM", "localhost"},
      {"VTR_IO_MODE", "3"},             {"VTR_FARM_NAME", ".hidden"},
      {"VTR_FARM_NAME", "a/b"},         {"VTR_FARM_NAME", "two words"},
      {"VTR_FARM_NAME", std::string(65, 'f')},
      {"VTR_STORE_CACHE_MB", "0"},      {"VTR_STORE_CACHE_MB", "big"},
      {"VTR_STORE_PACK_LIMIT", "0"},    {"VTR_STORE_PACK_LIMIT", "-2"},
      {"VTR_STORE_GC_GRACE_S", "1.5"},  {"VTR_STORE_GC_GRACE_S", "an hour"},
      {"VTR_S3_CONNECT_TIMEOUT", "0"},  {"VTR_S3_STALL_TIMEOUT", "1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    RunResult run = RunProgram(GetParam().path(), {"7100", m_Root.path()},
                               {{c.name, c.value}, {"VTR_LAST_WORDS", m_Cwd.Sub("lw.txt")}},
                               m_Cwd.path(), 5000);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, kBanner + "\n\n");
    // For "5s" the line must start with corvane-server: VTR_IDLE_TIMEOUT_S="5s". The reason that
    // follows is left open, and the newline count below makes sure that nothing else is printed.
    EXPECT_EQ(run.err.rfind("corvane-server: " + std::string(c.name) + "=\"" + c.value + "\"", 0),
              0u)
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(fs::exists(m_Root.Sub("kestovan_log.txt")));
    EXPECT_FALSE(fs::exists(m_Cwd.Sub("log.txt")));
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, EntryArgumentsTest, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the labels, with their blanks and hyphen, cannot be used.
                           // Comparing the function pointers picks the name.
                           return std::string(info.param.path == FakeServer ? "StandIn" : "Real");
                         });

// Over stand-in services: what main asks of them, and what it logs for each way a run ends.
class EntryLifecycleTest : public ::testing::Test {
 protected:
  RunResult Run(const std::string& mode, const std::string& port = "7100") {
    return RunProgram(FakeServer(), {port, m_Root.path()},
                      {{"VTR_FAKE_SERVICES", mode}, {"VTR_LAST_WORDS", m_Cwd.Sub("lw.txt")}},
                      m_Cwd.path(), 20000);
  }
  std::string StartEntries(const std::string& port = "7100") const {
    return "<T> | " + kBanner + "\n<T> | Server started [" + m_Root.path() + "] [port: " + port +
           "]\n";
  }
  // The log file frames the start entries with separator lines. The console shows the same two
  // entries without the frame, after an unstamped banner and before the Ctrl-C hint. The hint is
  // not logged, so the two expectations have to be built separately.
  std::string FileStart(const std::string& port = "7100") const {
    return "\n" + kSeparator + "\n" + StartEntries(port) + kSeparator + "\n";
  }
  // Takes no port, unlike its neighbours, so it matches only runs on the default 7100.
  std::string ConsoleStart() const {
    return kBanner + "\n\n" + StartEntries() + kIndent + "Press Ctrl-C to shutdown server\n\n";
  }
  std::string LogFile() const { return MaskStamps(ReadFile(m_Root.Sub("kestovan_log.txt"))); }
  TempDir m_Root;
  TempDir m_Cwd;
};

TEST_F(EntryLifecycleTest, EachEndOfARunIsLoggedOnConsoleAndFile) {
  struct Case {
    std::string mode;
    std::string end_entry;  // after the start-up entries
    int exit_code;
    std::string why;  // the last line on standard error, for a run that could not serve
  };
  const std::string calls = "CreateGIO\nCreateIO root=[" + m_Root.path() +
                            "] mode=1 log\nCreateServer port=7100 processor\n";
  const Case cases[] = {
      {"retire:laptop-7",
       "<T> | Server shutdown: \n" + kIndent +
           "Operation initiated by remote station: [ laptop-7 ]\n",
       0, ""},
      {"retire:",
       "<T> | Server shutdown: \n" + kIndent + "Operation initiated by remote station: [  ]\n",
       0, ""},
      {"bind",
       "<T> | Server shutting down. Unexpected exception encountered: \n" + kIndent +
           "bind: Address already in use\n",
       1, "corvane-server: cannot serve: bind: Address already in use\n"},
      {"error",
       "<T> | Server shutting down. Unexpected exception encountered: \n" + kIndent +
           "handler failed\n",
       1, "corvane-server: cannot serve: handler failed\n"},
      {"loop-dry", "", 1,
       "corvane-server: stopped: the server accepts no more clients after an accept error\n"},
  };
  for (const Case& c : cases) {
    // The program appends to an existing log, so without this the exact comparison would see the
    // previous case's entries too.
    fs::remove(m_Root.Sub("kestovan_log.txt"));
    RunResult run = Run(c.mode);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.mode;
    // substr throws when its start lies beyond the end. The min turns a standard error that is too
    // short into an empty rest, which fails the next expectation with a readable message.
    const std::string after_calls = run.err.substr(std::min(run.err.size(), calls.size()));
    // In "bind" mode CreateServer reports its call and then throws, so "Run" never appears; in the
    // other modes it comes first, followed by the reason, if there is one.
    EXPECT_EQ(after_calls, (c.mode == "bind" ? "" : "Run\n") + c.why) << c.mode;
    EXPECT_EQ(MaskStamps(run.out), ConsoleStart() + c.end_entry) << c.mode;
    EXPECT_EQ(LogFile(), FileStart() + c.end_entry) << c.mode;
    EXPECT_EQ(ReadFile(m_Cwd.Sub("lw.txt")), "going down ...") << c.mode;
  }
}

TEST_F(EntryLifecycleTest, ServicesAreCreatedInOrderWithRootModeAndLog) {
  RunResult run = Run("retire:x");
  // The whole of standard error is compared, so this also shows that a run ended by a retire
  // request adds no complaint of its own.
  EXPECT_EQ(run.err, "CreateGIO\nCreateIO root=[" + m_Root.path() +
                         "] mode=1 log\nCreateServer port=7100 processor\nRun\n");
}

TEST_F(EntryLifecycleTest, UnreadyServicesEndTheRunWithoutServingAndSayWhy) {
  // Three ways to lack a service: a facade that exists but says it is not ready, no facade, and no
  // processor. Log and console text are the same for all, so only the line on standard error tells
  // them apart.
  const struct {
    const char* mode;
    const char* why;
  } cases[] = {
      {"not-ready", "the raster library is not ready: libfake.so: cannot open shared object file"},
      {"no-gio", "the grid I/O facade could not be created"},
      {"no-io", "the request processor could not be created"},
  };
  for (const auto& c : cases) {
    fs::remove(m_Root.Sub("kestovan_log.txt"));
    RunResult run = Run(c.mode);
    const std::string entry = "<T> | The server cannot initialize the IO subsystem. Shutting down.\n";
    EXPECT_EQ(run.exit_code, 1) << c.mode;
    EXPECT_EQ(MaskStamps(run.out), kBanner + "\n\n" + entry) << c.mode;
    // This entry is the entire log. No separator or start entry may come before it, so a run
    // counts as started only after the services have been obtained.
    EXPECT_EQ(LogFile(), entry) << c.mode;
    EXPECT_EQ(run.err.find("CreateServer"), std::string::npos) << c.mode;
    const std::string line = std::string("corvane-server: cannot serve: ") + c.why + "\n";
    ASSERT_GE(run.err.size(), line.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - line.size()), line) << c.mode;
  }
}

TEST_F(EntryLifecycleTest, IOModeComesFromTheSetting) {
  for (const char* mode : {"1", "2"}) {
    RunResult run = RunProgram(FakeServer(), {"7100", m_Root.path()},
                               {{"VTR_FAKE_SERVICES", "retire:x"}, {"VTR_IO_MODE", mode},
                                {"VTR_LAST_WORDS", m_Cwd.Sub("lw.txt")}},
                               m_Cwd.path(), 20000);
    EXPECT_EQ(run.exit_code, 0) << mode;
    // The bracket in front and " log" behind pin the whole number, and also show that CreateIO was
    // given a log pointer that is not null.
    EXPECT_NE(run.err.find(std::string("] mode=") + mode + " log"), std::string::npos) << run.err;
  }
}

TEST_F(EntryLifecycleTest, LogFolderComesFromTheSetting) {
  TempDir logs;
  RunResult run = RunProgram(FakeServer(), {"7100", m_Root.path()},
                             {{"VTR_FAKE_SERVICES", "retire:x"}, {"VTR_LOG_DIR", logs.path()},
                              {"VTR_LAST_WORDS", m_Cwd.Sub("lw.txt")}},
                             m_Cwd.path(), 20000);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_FALSE(fs::exists(m_Root.Sub("kestovan_log.txt")));
  const std::string log = MaskStamps(ReadFile(logs.Sub("kestovan_log.txt")));
  // The header still names the root folder, though the file now lies in another one: the setting
  // moves the log and leaves the served root alone.
  EXPECT_EQ(log.rfind(FileStart(), 0), 0u) << log;
  EXPECT_NE(log.find("[ x ]"), std::string::npos) << log;
}

// A store root must answer before the server starts, with one line saying why not; once it
// does, the log goes to a folder on this host, never into the store. No credential of the
// environment reaches any output.
TEST_F(EntryLifecycleTest, AStoreRootIsCheckedAtStartAndItsLogStaysOnThisHost) {
  TempDir store;
  std::ofstream(store.Sub("plain")) << "x";
  const std::string secret = "s3cr3t-never-logged";
  // VTR_STORE_FOLDER points the store at a local folder. The first two roots are refused for their
  // form although that folder is usable. The third is well formed, but its folder lies below the
  // regular file "plain" and so cannot exist.
  const struct {
    const char* label;
    std::string root;
    std::string store_folder;  // VTR_STORE_FOLDER
    int exit_code;
    std::string err_start;
  } cases[] = {
      {"no bucket", "/vsis3/", store.path(), 1,
       "corvane-server: the store root /vsis3/ is not valid: the store root names no bucket\n"},
      {"a dot-dot prefix", "/vsis3/bkt/../x", store.path(), 1,
       "corvane-server: the store root /vsis3/bkt/../x is not valid: "},
      {"a store that does not answer", "/vsis3/bkt/pre", store.Sub("plain/sub"), 1,
       "corvane-server: cannot reach the store root /vsis3/bkt/pre: "},
      {"a store that answers", "/vsis3/bkt/pre", store.path(), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, a log folder left by an earlier case could hide whether the current run made
    // one.
    fs::remove_all(m_Cwd.Sub("corvane-logs"));
    RunResult run = RunProgram(FakeServer(), {"7100", c.root},
                               {{"VTR_FAKE_SERVICES", "retire:x"},
                                {"VTR_STORE_FOLDER", c.store_folder},
                                {"AWS_SECRET_ACCESS_KEY", secret},
                                {"VTR_LAST_WORDS", m_Cwd.Sub("lw.txt")}},
                               m_Cwd.path(), 20000);
    EXPECT_EQ(run.exit_code, c.exit_code);
    // The successful case has an empty err_start, which matches any text; its real checks are in
    // the else branch below.
    EXPECT_EQ(run.err.rfind(c.err_start, 0), 0u) << run.err;
    const std::string log = ReadFile(m_Cwd.Sub("corvane-logs/kestovan_log.txt"));
    if (c.exit_code != 0) {
      // One line, and nothing made or started.
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      EXPECT_EQ(run.err.find("CreateGIO"), std::string::npos) << run.err;
      EXPECT_FALSE(fs::exists(m_Cwd.Sub("corvane-logs")));
    } else {
      EXPECT_NE(log.find("Server started [/vsis3/bkt/pre]"), std::string::npos) << log;
      EXPECT_NE(log.find("[ x ]"), std::string::npos) << log;
      EXPECT_FALSE(fs::exists(m_Cwd.Sub("log.txt")));
      // The check for a missing root folder, seen in AMissingFolderIsNamedAndTheLogFallsBack, must
      // not be applied to a store root, which is no path on this host.
      EXPECT_EQ(run.err.find("does not exist"), std::string::npos) << run.err;
    }
    // For a refused root the log is an empty string, because ReadFile found no file, so the same
    // loop serves both outcomes.
    for (const std::string& text : {run.out, run.err, log}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

// A root or log folder that is missing or no folder is named at start; the server still starts,
// its log falling back to log.txt in the working folder.
TEST_F(EntryLifecycleTest, AMissingFolderIsNamedAndTheLogFallsBack) {
  std::ofstream(m_Root.Sub("plain")) << "x";
  const struct {
    const char* variable;  // "" for the root argument
    std::string folder;
    std::string line;
  } cases[] = {
      {"", m_Root.Sub("absent"), "corvane-server: The root folder " + m_Root.Sub("absent") +
                                     " does not exist\n"},
      {"", m_Root.Sub("plain"), "corvane-server: The root folder " + m_Root.Sub("plain") +
                                    " is not a folder\n"},
      {"VTR_LOG_DIR", m_Root.Sub("absent"),
       "corvane-server: The log folder (VTR_LOG_DIR) " + m_Root.Sub("absent") +
           " does not exist\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A log.txt from the previous case already contains "[ x ]" and would satisfy the check below
    // even if this run wrote nothing.
    fs::remove(m_Cwd.Sub("log.txt"));
    std::map<std::string, std::string> env = {{"VTR_FAKE_SERVICES", "retire:x"},
                                              {"VTR_LAST_WORDS", m_Cwd.Sub("lw.txt")}};
    std::string root = c.folder;
    // With a variable named, the bad folder goes into the environment and the root stays valid.
    // The log must then still go to log.txt in the working folder, not to the usable root.
    if (*c.variable != '\0') {
      env[c.variable] = c.folder;
      root = m_Root.path();
    }
    RunResult run = RunProgram(FakeServer(), {"7100", root}, env, m_Cwd.path(), 20000);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err.rfind(c.line, 0), 0u) << run.err;
    EXPECT_NE(ReadFile(m_Cwd.Sub("log.txt")).find("[ x ]"), std::string::npos);
  }
}

TEST_F(EntryLifecycleTest, ConvertsThePortLikeTheLexicalConversion) {
  struct Case {
    const char* argument;
    const char* port;
  };
  // A minus sign wraps around in 16 bits: "-1" gives 65536 - 1 = 65535 and "-65535" gives 65536 -
  // 65535 = 1. A plus sign and leading zeros do not change the value, and 0 is passed on as it is.
  const Case cases[] = {{"0", "0"}, {"65535", "65535"}, {"+80", "80"}, {"-1", "65535"},
                        {"-65535", "1"}, {"007100", "7100"}};
  for (const Case& c : cases) {
    RunResult run = Run("retire:x", c.argument);
    EXPECT_EQ(run.exit_code, 0) << c.argument;
    // The blank after the number keeps a longer port with the same first digits from matching.
    EXPECT_NE(run.err.find(std::string("CreateServer port=") + c.port + " "), std::string::npos)
        << c.argument << ": " << run.err;
    EXPECT_NE(MaskStamps(run.out).find(std::string("[port: ") + c.port + "]"), std::string::npos)
        << c.argument;
  }
}

TEST_F(EntryLifecycleTest, AppendsToTheLogOfAnEarlierRun) {
  // The log is deliberately not removed between these two runs. Their client texts differ so that
  // the order of the entries can be checked.
  Run("retire:one");
  Run("retire:two");
  const std::string log = LogFile();
  const std::size_t first = log.find("[ one ]");
  const std::size_t second = log.find("[ two ]");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_EQ(log.rfind(FileStart(), 0), 0u) << log;
}

TEST_F(EntryLifecycleTest, LastWordsGoToTheDefaultRelativePath) {
  // On this platform "d:" is an ordinary folder name, so the default path is relative and ends up
  // below the working folder.
  fs::create_directories(m_Cwd.Sub("d:/vtr_test"));
  RunProgram(FakeServer(), {"7100", m_Root.path()},
             {{"VTR_FAKE_SERVICES", "loop-dry"}, {"VTR_LAST_WORDS", ""}}, m_Cwd.path(), 20000);
  EXPECT_EQ(ReadFile(m_Cwd.Sub("d:/vtr_test/last_words.txt")), "going down ...");
}

TEST_F(EntryLifecycleTest, ATrailingSlashOnTheRootGivesTheSameLogFile) {
  RunResult run = RunProgram(
      FakeServer(), {"7100", m_Root.path() + "/"},
      {{"VTR_FAKE_SERVICES", "retire:x"}, {"VTR_LAST_WORDS", m_Cwd.Sub("lw.txt")}}, m_Cwd.path());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(fs::exists(m_Root.Sub("kestovan_log.txt")));
  // The root argument is logged unchanged.
  EXPECT_NE(run.out.find("Server started [" + m_Root.path() + "/] "), std::string::npos);
}

// The real server binary, where main meets the real services.
class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(RealServer())) {
      GTEST_SKIP() << RealServer() << " is not built yet (it needs storage, requests, net)";
    }
  }
  // Suits runs that end by themselves, since it returns the exit code. The two settings are
  // assigned after the copy, so they win over the caller's: the server listens on loopback and its
  // last words stay in m_Cwd.
  RunResult Run(uint16_t port, const std::map<std::string, std::string>& extra_env) {
    std::map<std::string, std::string> env = extra_env;
    env["VTR_BIND_ADDRESS"] = "127.0.0.1";
    env["VTR_LAST_WORDS"] = m_Cwd.Sub("lw.txt");
    return RunProgram(RealServer(), {std::to_string(port), m_Root.path()}, env, m_Cwd.path(),
                      20000);
  }
  std::string LogFile() const { return MaskStamps(ReadFile(m_Root.Sub("kestovan_log.txt"))); }
  TempDir m_Root;
  TempDir m_Cwd;
};

// Every setting with a valid value (each alone), and empty ones, which take the default: the
// real server starts and serves.
TEST_F(RealServerTest, ValidSettingsStartTheServer) {
  TempDir logs;
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"VTR_RAM_CEILING_MB", "256"},    {"VTR_RAM_CEILING_MB", ""},
      {"VTR_ANSWER_BUDGET_MB", "64"},   {"VTR_IDLE_TIMEOUT_S", "0.5"},
      {"VTR_IDLE_TIMEOUT_S", "30"},     {"VTR_LOCK_TIMEOUT_S", "2.5"},
      {"VTR_REQUEST_MIN_RATE", "0"},    {"VTR_REQUEST_MIN_RATE", "4096"},
      {"VTR_SYNC_WRITES", "0"},         {"VTR_SYNC_WRITES", "1"},
      {"VTR_SENDERS", "0"},             {"VTR_SENDERS", "3"},
      {"VTR_BIND_ADDRESS", "127.0.0.1"}, {"VTR_ALLOW_FROM", "127.0.0.1, 10.0.0.0/8"},
      {"VTR_RETIRE_FROM", "127.0.0.1"}, {"VTR_IO_MODE", "2"},
      {"VTR_FARM_NAME", "lab-1_a.b"},   {"VTR_LOG_DIR", logs.path()},
      {"VTR_TRACE", ""},                {"VTR_LAST_WORDS", m_Cwd.Sub("words.txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    std::string error;
    // The server is owned by the loop body, so each one is released before the next case starts on
    // the same root. The assertion ends the whole test at the first server that does not come up.
    auto server = testing_support::ServerProcess::Start(m_Root.path(), {{c.name, c.value}},
                                                        &error, m_Cwd.path());
    ASSERT_TRUE(server) << error;
    EXPECT_EQ(server->Err().find("not valid"), std::string::npos) << server->Err();
  }
}

TEST_F(RealServerTest, MissingRasterLibraryEndsTheRunBeforeServing) {
  RunResult run = Run(testing_support::FreeLoopbackPort(),
                      {{"VTR_GRIDIO_LIB", "/nonexistent/lib.so"}});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  // The loader's own message says why.
  EXPECT_EQ(run.err,
            "corvane-server: cannot serve: the raster library is not ready: /nonexistent/lib.so: "
            "cannot open shared object file: No such file or directory\n");
  const std::string log = LogFile();
  EXPECT_NE(log.find("<T> | The server cannot initialize the IO subsystem. Shutting down.\n"),
            std::string::npos)
      << log;
  // The separator is part of the start header, so its absence shows that the run never reached
  // "Server started".
  EXPECT_EQ(log.find(kSeparator), std::string::npos) << log;
  EXPECT_EQ(ReadFile(m_Cwd.Sub("lw.txt")), "going down ...");
}

TEST_F(RealServerTest, PortInUseIsLoggedAsAnUnexpectedException) {
  // Hold the port with a listening socket so that the server's bind fails.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one, in network
  // byte order. The holder has to stay open until the run has ended, or the server could bind
  // after all.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);

  RunResult run = Run(port, {});
  ::close(holder);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.err, "corvane-server: cannot serve: bind: Address already in use\n");
  const std::string log = LogFile();
  // The header is expected even though the bind fails, so the start entries are written before the
  // port is taken.
  const std::string start = "\n" + kSeparator + "\n<T> | " + kBanner +
                            "\n<T> | Server started [" + m_Root.path() + "] [port: " +
                            std::to_string(port) + "]\n" + kSeparator + "\n";
  EXPECT_EQ(log.rfind(start, 0), 0u) << log;
  const std::string entry = "<T> | Server shutting down. Unexpected exception encountered: \n" +
                            kIndent;
  const std::size_t at = log.find(entry);
  ASSERT_NE(at, std::string::npos) << log;
  // Searching only behind the entry's first line ties "bind" to this entry's message rather than
  // to any earlier text in the log.
  const std::string second_line = log.substr(at + entry.size());
  EXPECT_NE(second_line.find("bind"), std::string::npos) << log;
}

}  // namespace
}  // namespace vantrel
