// The real server as a service manager runs it: stopped by signals with its console output
// through a pipe, admitting and refusing clients by address, and in I/O mode 2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/grid_e2e_helpers.h"

namespace vantrel {
namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kIndent(23, ' ');

std::string MaskStamps(const std::string& text) {
  static const std::regex stamp(
      "\\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\\d{2} \\d{2}:\\d{2}:\\d{2} \\| ");
  return std::regex_replace(text, stamp, "<T> | ");
}

// A TCP connection to 127.0.0.1:`port` from the loopback address `from`; -1 when it fails.
int ConnectFrom(const char* from, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, from, &source.sin_addr);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends on `fd` until it closes the connection (at most 10 s).
std::string ReadToEnd(int fd) {
  std::string bytes;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

bool SendAll(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The packet of one whole frame, or null.
PacketPtr DecodeReply(const std::string& reply) {
  uint32_t size = 0;
  if (reply.size() < kFrameHeaderSize || !ParseFrameHeader(reply.data(), &size) ||
      reply.size() != kFrameHeaderSize + size) {
    return nullptr;
  }
  PacketPtr packet;
  std::string why;
  return DecodePacket(reply.data() + kFrameHeaderSize, size, &packet, &why) ? packet : nullptr;
}

// One exchange from source address `from`; null when the server closes without an answer.
PacketPtr ExchangeFrom(const char* from, uint16_t port, const PacketPtr& request) {
  const int fd = ConnectFrom(from, port);
  if (fd < 0) return nullptr;
  // A refused client may see its connection closed before or while the request is sent.
  SendAll(fd, Frame(EncodePacket(request)));
  const std::string reply = ReadToEnd(fd);
  close(fd);
  return DecodeReply(reply);
}

// A second loopback address as a client's source, when this host lets one be bound.
bool SecondLoopbackUsable() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &source.sin_addr);
  const bool usable = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0;
  if (fd >= 0) close(fd);
  return usable;
}

// The server with its standard output in a pipe, as under a service manager.
class SignalTest : public ServerTest {
 protected:
  void SetUp() override {
    if (!boost::filesystem::exists(testing_support::BinDir() + "/corvane-server")) {
      GTEST_SKIP() << "bin/corvane-server is not built yet";
    }
    m_Root = m_Temp.Sub("root");
    boost::filesystem::create_directories(m_Root);
    StartPiped();
  }
  void StartPiped() {
    testing_support::ChildLimits options;
    options.stdout_through_pipe = true;
    std::string error;
    m_Server = testing_support::ServerProcess::Start(m_Root, {}, options, &error);
    ASSERT_TRUE(m_Server) << error;
    m_Options.port = m_Server->port();
    m_Options.timeout_ms = 10000;
  }
};

TEST_F(SignalTest, EachStopSignalEndsTheRunWithTheShutdownEntryAndNoOutputLost) {
  const struct {
    int number;
    const char* name;
  } signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
  for (const auto& signal : signals) {
    SCOPED_TRACE(signal.name);
    if (!m_Server) StartPiped();
    ASSERT_TRUE(PingAnswered());
    ASSERT_EQ(kill(m_Server->pid(), signal.number), 0);
    EXPECT_EQ(m_Server->Wait(10000), 0) << m_Server->Ending() << "\n" << m_Server->Err();

    const std::string entry = "<T> | Server shutdown: \n" + kIndent +
                              "Operation initiated by signal: [ " + signal.name + " ]\n";
    const std::string out = MaskStamps(m_Server->Out());
    // Every console line is there, from the banner to the shutdown entry, in order.
    EXPECT_EQ(out.rfind("Corvane Server v1.1(beta)", 0), 0u) << out;
    const std::size_t ping = out.find("PingServer");
    EXPECT_NE(ping, std::string::npos) << out;
    EXPECT_NE(out.find("Press Ctrl-C to shutdown server"), std::string::npos) << out;
    ASSERT_GE(out.size(), entry.size()) << out;
    EXPECT_EQ(out.substr(out.size() - entry.size()), entry) << out;
    const std::string log = MaskStamps(LogFile());
    ASSERT_GE(log.size(), entry.size()) << log;
    EXPECT_EQ(log.substr(log.size() - entry.size()), entry) << log;
    m_Server.reset();
  }
}

TEST_F(SignalTest, ARequestInFlightIsAnsweredAndNewClientsAreNotAccepted) {
  // A client that has sent half its request when the signal comes still gets its answer.
  const std::string frame = Frame(EncodePacket(Control(PingServer, "in flight")));
  const int fd = ConnectFrom("127.0.0.1", m_Server->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, frame.substr(0, 5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server is reading it
  ASSERT_EQ(kill(m_Server->pid(), SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server has stopped accepting
  EXPECT_LT(ConnectFrom("127.0.0.1", m_Server->port()), 0) << "a new client was accepted";
  ASSERT_TRUE(SendAll(fd, frame.substr(5)));
  const PacketPtr answer = DecodeReply(ReadToEnd(fd));
  close(fd);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->m_ErrorCode, ErrNone);
  EXPECT_EQ(answer->m_ClientText, "in flight");
  EXPECT_EQ(m_Server->Wait(10000), 0) << m_Server->Ending();
}

TEST_F(SignalTest, ASilentClientHoldsTheStopForAFewSecondsAtMost) {
  const int fd = ConnectFrom("127.0.0.1", m_Server->port());
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto signalled = Clock::now();
  ASSERT_EQ(kill(m_Server->pid(), SIGTERM), 0);
  EXPECT_EQ(m_Server->Wait(15000), 0) << m_Server->Ending();
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(9));
  close(fd);
  EXPECT_NE(LogFile().find("Operation initiated by signal: [ SIGTERM ]"), std::string::npos);
}

// A server whose allow-lists admit only 127.0.0.2; clients come from 127.0.0.1 and 127.0.0.2.
class AllowListTest : public GridServerTest {
 protected:
  std::map<std::string, std::string> Environment() override {
    return {{"VTR_ALLOW_FROM", "127.0.0.2, 127.0.0.1/32"}, {"VTR_RETIRE_FROM", "127.0.0.2"}};
  }
  void SetUp() override {
    if (!SecondLoopbackUsable()) GTEST_SKIP() << "127.0.0.2 cannot be bound as a source here";
    GridServerTest::SetUp();
  }
};

TEST_F(AllowListTest, RetireFromAnAddressNotAllowedIsRefusedAndTheServerStays) {
  const PacketPtr refused =
      ExchangeFrom("127.0.0.1", m_Server->port(), Control(TarvellionRetire, "intruder"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->m_ErrorCode, ErrTarvellionRetireBadIOMode);
  EXPECT_TRUE(WaitForErrLines("Retire request from 127.0.0.1 refused (not in VTR_RETIRE_FROM)", 1));
  EXPECT_TRUE(PingAnswered());
  EXPECT_NE(LogFile().find("intruder | ErrTarvellionRetireBadIOMode"), std::string::npos)
      << LogFile();

  const PacketPtr retired =
      ExchangeFrom("127.0.0.2", m_Server->port(), Control(TarvellionRetire, "operator"));
  ASSERT_TRUE(retired);
  EXPECT_EQ(retired->m_ErrorCode, ErrNone);
  EXPECT_EQ(m_Server->Wait(10000), 0);
  EXPECT_NE(LogFile().find("Operation initiated by remote station: [ operator ]"),
            std::string::npos);
}

class ConnectListTest : public GridServerTest {
 protected:
  std::map<std::string, std::string> Environment() override {
    return {{"VTR_ALLOW_FROM", "127.0.0.2"}};
  }
  void SetUp() override {
    if (!SecondLoopbackUsable()) GTEST_SKIP() << "127.0.0.2 cannot be bound as a source here";
    GridServerTest::SetUp();
  }
};

TEST_F(ConnectListTest, AClientNotAllowedIsClosedUnreadAndAnAllowedOneIsServed) {
  const std::string line = "Connection from 127.0.0.1 refused (not in VTR_ALLOW_FROM)";
  EXPECT_FALSE(ExchangeFrom("127.0.0.1", m_Server->port(), Control(PingServer, "outsider")));
  // The fixture's readiness probe came from 127.0.0.1 as well, and was refused first.
  EXPECT_TRUE(WaitForErrLines(line, 2)) << m_Server->Err();
  // Closed unread: the request never reached the log.
  EXPECT_EQ(LogFile().find("outsider"), std::string::npos) << LogFile();

  const PacketPtr served =
      ExchangeFrom("127.0.0.2", m_Server->port(), Control(PingServer, "insider"));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->m_ErrorCode, ErrNone);
  EXPECT_EQ(served->m_ClientText, "insider");
}

// Settings whose values are not valid stop the start with exit code 1 and a line naming them.
TEST(ServiceSettingsTest, AnInvalidSettingFailsTheStart) {
  if (!boost::filesystem::exists(testing_support::BinDir() + "/corvane-server")) {
    GTEST_SKIP() << "bin/corvane-server is not built yet";
  }
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"VTR_ALLOW_FROM", "10.0.0.300"},  {"VTR_ALLOW_FROM", "127.0.0.1,"},
      {"VTR_ALLOW_FROM", "10.0.0.0/33"}, {"VTR_RETIRE_FROM", "localhost"},
      {"VTR_IO_MODE", "3"},              {"VTR_IO_MODE", "two"},
  };
  testing_support::TempDir root;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    const testing_support::RunResult run = testing_support::RunProgram(
        testing_support::BinDir() + "/corvane-server",
        {std::to_string(testing_support::FreeLoopbackPort()), root.path()},
        {{c.name, c.value}, {"VTR_BIND_ADDRESS", "127.0.0.1"}}, root.path(), 20000);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find(c.name), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.value), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

// I/O mode 2: every window setup replaces the window, and retire is refused.
class ModeTwoTest : public GridServerTest {
 protected:
  std::map<std::string, std::string> Environment() override { return {{"VTR_IO_MODE", "2"}}; }
};

TEST_F(ModeTwoTest, ASecondWindowReplacesTheFirstAndCachedLayersFollowIt) {
  // A 2 x 3 grid of cell size 10, loaded (and so cached) in its own window.
  ASSERT_EQ(MakeWindow(2, 3, 1000, 2000, 10)->m_ErrorCode, ErrNone);
  ASSERT_EQ(WriteFloatGrid("g", {1, 2, 3, 4, 5, 6}, 2, 3), ErrNone);
  auto first = Load("g");
  ASSERT_EQ(first->m_ErrorCode, ErrNone);
  ASSERT_EQ(first->m_GrdDataFLT, (FloatCells{1, 2, 3, 4, 5, 6}));

  // A window of half the cell size over the left two columns: 4 x 4 cells.
  auto second = MakeWindow(4, 4, 1000, 2000, 5);
  ASSERT_EQ(second->m_ErrorCode, ErrNone);
  EXPECT_EQ(second->m_GrdCountY, 4);
  EXPECT_EQ(second->m_GrdCountX, 4);
  EXPECT_EQ(second->m_CellSize, 5);

  auto again = Load("g");
  ASSERT_EQ(again->m_ErrorCode, ErrNone);
  EXPECT_EQ(again->m_GrdCountY, 4);
  EXPECT_EQ(again->m_GrdCountX, 4);
  EXPECT_EQ(again->m_GrdDataFLT,
            (FloatCells{1, 1, 2, 2, 1, 1, 2, 2, 4, 4, 5, 5, 4, 4, 5, 5}));
}

TEST_F(ModeTwoTest, RetireIsRefusedAndTheServerKeepsServing) {
  const PacketPtr response = Send(Control(TarvellionRetire, "analyst"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->m_ErrorCode, ErrTarvellionRetireBadIOMode);
  EXPECT_TRUE(PingAnswered());
  EXPECT_TRUE(m_Server->Running()) << m_Server->Ending();
  EXPECT_EQ(LogFile().find("Server shutdown"), std::string::npos) << LogFile();
}

}  // namespace
}  // namespace e2e
}  // namespace vantrel
