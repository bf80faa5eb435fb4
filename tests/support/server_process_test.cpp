// The helpers that every end-to-end test relies on: a child's output, exit code, environment and
// working folder arrive intact, a hanging child is killed, and temporary folders go away.
#include "tests/support/server_process.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <fstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace vantrel::testing_support {
namespace {

TEST(RunProgramTest, CapturesOutputsExitCodeEnvironmentAndWorkingFolder) {
  TempDir cwd;
  RunResult run = RunProgram("/bin/sh",
                             {"-c", "echo out-$VTR_PROBE; echo err >&2; pwd; exit 3"},
                             {{"VTR_PROBE", "42"}}, cwd.path());
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, "out-42\n" + boost::filesystem::canonical(cwd.path()).string() + "\n");
  EXPECT_EQ(run.err, "err\n");
}

TEST(RunProgramTest, KillsAChildThatOutlivesItsTimeout) {
  const auto start = std::chrono::steady_clock::now();
  RunResult run = RunProgram("/bin/sleep", {"30"}, {}, "", 200);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.exit_code, -1);
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(RunProgramTest, MissingProgramIsNotReportedAsSuccess) {
  RunResult run = RunProgram("/nonexistent/program", {});
  EXPECT_NE(run.exit_code, 0);
}

TEST(TempDirTest, IsRemovedWithItsContent) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    ASSERT_TRUE(boost::filesystem::is_directory(path));
    boost::filesystem::create_directories(dir.Sub("a/b"));
    EXPECT_EQ(dir.Sub("a"), path + "/a");
  }
  EXPECT_FALSE(boost::filesystem::exists(path));
}

TEST(FreeLoopbackPortTest, GivesAPortThatCanBeBound) {
  uint16_t port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);
}

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!boost::filesystem::exists(BinDir() + "/corvane-server")) {
      GTEST_SKIP() << BinDir() << "/corvane-server is not built yet";
    }
  }
  TempDir m_Root;
};

TEST_F(ServerProcessTest, StartsTheServerAndEndsItOnDestruction) {
  std::string error;
  pid_t pid = -1;
  {
    std::unique_ptr<ServerProcess> server = ServerProcess::Start(m_Root.path(), {}, &error);
    ASSERT_TRUE(server) << error;
    pid = server->pid();
    EXPECT_TRUE(server->Running());
    EXPECT_NE(server->port(), 0);
    EXPECT_EQ(server->Wait(50), -1);  // still serving
  }
  // Reaped: the id no longer names a process of ours.
  EXPECT_EQ(kill(pid, 0), -1);
}

TEST_F(ServerProcessTest, ReportsAServerThatExitsBeforeListening) {
  // The root lies under a regular file and /proc refuses new files, so no log can be opened.
  std::ofstream(m_Root.Sub("file")) << "x";
  std::string error;
  std::unique_ptr<ServerProcess> server =
      ServerProcess::Start(m_Root.Sub("file/sub"), {}, &error, "/proc");
  EXPECT_FALSE(server);
  EXPECT_NE(error.find("exited with code 1"), std::string::npos) << error;
}

}  // namespace
}  // namespace vantrel::testing_support
