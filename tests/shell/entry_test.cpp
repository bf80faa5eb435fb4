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

const std::string kBanner = "Corvane Server v1.1(beta)[build no: <787> on 2011-08-23]";
const std::string kUsage = "Usage: server <port> <root folder>\n";
const std::string kSeparator(80, '=');
const std::string kIndent(23, ' ');

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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
  std::string (*path)();
};
const Program kPrograms[] = {{"stand-in services", FakeServer}, {"real server", RealServer}};
void PrintTo(const Program& program, std::ostream* out) { *out << program.label; }

class EntryArgumentsTest : public ::testing::TestWithParam<Program> {
 protected:
  void SetUp() override {
    if (!fs::exists(GetParam().path())) {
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
  const std::vector<std::vector<std::string>> cases = {
      {}, {"7100"}, {"7100", m_Root.path(), "extra"}};
  for (const auto& args : cases) {
    RunResult run = Run(args);
    EXPECT_EQ(run.exit_code, 1) << args.size() << " arguments";
    EXPECT_EQ(run.out, kBanner + "\n\n");
    EXPECT_EQ(run.err, kUsage);
    EXPECT_FALSE(fs::exists(m_Root.Sub("kestovan_log.txt")));
    EXPECT_FALSE(fs::exists(m_Cwd.Sub("log.txt")));
    // The at-exit writer is registered only once the argument count is right.
    EXPECT_FALSE(fs::exists(m_Cwd.Sub("last_words.txt")));
  }
}

TEST_P(EntryArgumentsTest, RejectsAPortTheConversionRefuses) {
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
  if (::open("/proc/log.txt", O_WRONLY | O_CREAT | O_APPEND, 0644) >= 0) {
    GTEST_SKIP() << "/proc accepts new files here; no unwritable working folder available";
  }
  RunResult run = RunProgram(GetParam().path(), {"7100", root},
                             {{"VTR_LAST_WORDS", m_Cwd.Sub("last_words.txt")}}, "/proc", 20000);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, kBanner + "\n\n");
  EXPECT_NE(run.err.find(root + "/kestovan_log.txt"), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Programs, EntryArgumentsTest, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) {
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
  std::string FileStart(const std::string& port = "7100") const {
    return "\n" + kSeparator + "\n" + StartEntries(port) + kSeparator + "\n";
  }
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
  };
  const Case cases[] = {
      {"retire:laptop-7", "<T> | Server shutdown: \n" + kIndent +
                              "Operation initiated by remote station: [ laptop-7 ]\n"},
      {"retire:", "<T> | Server shutdown: \n" + kIndent +
                      "Operation initiated by remote station: [  ]\n"},
      {"bind", "<T> | Server shutting down. Unexpected exception encountered: \n" + kIndent +
                   "bind: Address already in use\n"},
      {"error", "<T> | Server shutting down. Unexpected exception encountered: \n" + kIndent +
                    "handler failed\n"},
      {"loop-dry", ""},
  };
  for (const Case& c : cases) {
    fs::remove(m_Root.Sub("kestovan_log.txt"));
    RunResult run = Run(c.mode);
    EXPECT_EQ(run.exit_code, 0) << c.mode;
    EXPECT_EQ(MaskStamps(run.out), ConsoleStart() + c.end_entry) << c.mode;
    EXPECT_EQ(LogFile(), FileStart() + c.end_entry) << c.mode;
    EXPECT_EQ(ReadFile(m_Cwd.Sub("lw.txt")), "going down ...") << c.mode;
  }
}

TEST_F(EntryLifecycleTest, ServicesAreCreatedInOrderWithRootModeAndLog) {
  RunResult run = Run("loop-dry");
  EXPECT_EQ(run.err, "CreateGIO\nCreateIO root=[" + m_Root.path() +
                         "] mode=1 log\nCreateServer port=7100 processor\nRun\n");
}

TEST_F(EntryLifecycleTest, UnreadyServicesEndTheRunWithoutServing) {
  for (const char* mode : {"not-ready", "no-gio", "no-io"}) {
    fs::remove(m_Root.Sub("kestovan_log.txt"));
    RunResult run = Run(mode);
    const std::string entry = "<T> | The server cannot initialize the IO subsystem. Shutting down.\n";
    EXPECT_EQ(run.exit_code, 0) << mode;
    EXPECT_EQ(MaskStamps(run.out), kBanner + "\n\n" + entry) << mode;
    EXPECT_EQ(LogFile(), entry) << mode;
    EXPECT_EQ(run.err.find("CreateServer"), std::string::npos) << mode;
  }
}

TEST_F(EntryLifecycleTest, ConvertsThePortLikeTheLexicalConversion) {
  struct Case {
    const char* argument;
    const char* port;
  };
  const Case cases[] = {{"0", "0"}, {"65535", "65535"}, {"+80", "80"}, {"-1", "65535"},
                        {"-65535", "1"}, {"007100", "7100"}};
  for (const Case& c : cases) {
    RunResult run = Run("loop-dry", c.argument);
    EXPECT_EQ(run.exit_code, 0) << c.argument;
    EXPECT_NE(run.err.find(std::string("CreateServer port=") + c.port + " "), std::string::npos)
        << c.argument << ": " << run.err;
    EXPECT_NE(MaskStamps(run.out).find(std::string("[port: ") + c.port + "]"), std::string::npos)
        << c.argument;
  }
}

TEST_F(EntryLifecycleTest, AppendsToTheLogOfAnEarlierRun) {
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
  fs::create_directories(m_Cwd.Sub("d:/vtr_test"));
  RunProgram(FakeServer(), {"7100", m_Root.path()},
             {{"VTR_FAKE_SERVICES", "loop-dry"}, {"VTR_LAST_WORDS", ""}}, m_Cwd.path(), 20000);
  EXPECT_EQ(ReadFile(m_Cwd.Sub("d:/vtr_test/last_words.txt")), "going down ...");
}

TEST_F(EntryLifecycleTest, ATrailingSlashOnTheRootGivesTheSameLogFile) {
  RunResult run = RunProgram(
      FakeServer(), {"7100", m_Root.path() + "/"},
      {{"VTR_FAKE_SERVICES", "loop-dry"}, {"VTR_LAST_WORDS", m_Cwd.Sub("lw.txt")}}, m_Cwd.path());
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

TEST_F(RealServerTest, MissingRasterLibraryEndsTheRunBeforeServing) {
  RunResult run = Run(testing_support::FreeLoopbackPort(),
                      {{"VTR_GRIDIO_LIB", "/nonexistent/lib.so"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string log = LogFile();
  EXPECT_NE(log.find("<T> | The server cannot initialize the IO subsystem. Shutting down.\n"),
            std::string::npos)
      << log;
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
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);

  RunResult run = Run(port, {});
  ::close(holder);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string log = LogFile();
  const std::string start = "\n" + kSeparator + "\n<T> | " + kBanner +
                            "\n<T> | Server started [" + m_Root.path() + "] [port: " +
                            std::to_string(port) + "]\n" + kSeparator + "\n";
  EXPECT_EQ(log.rfind(start, 0), 0u) << log;
  const std::string entry = "<T> | Server shutting down. Unexpected exception encountered: \n" +
                            kIndent;
  const std::size_t at = log.find(entry);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string second_line = log.substr(at + entry.size());
  EXPECT_NE(second_line.find("bind"), std::string::npos) << log;
}

}  // namespace
}  // namespace vantrel
