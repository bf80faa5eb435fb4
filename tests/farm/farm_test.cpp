// The farm end to end: the real corvane-farm with its servers and HAProxy front, spoken to
// through the client library, at the front and at each server directly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/filesystem.hpp>

#include "net/frame.h"
#include "objstore/dir_store.h"
#include "protocol/archive.h"
#include "shell/farm_name.h"
#include "tests/farm/farm_fixture.h"
#include "tests/support/request_packets.h"

namespace vantrel {
namespace farm_test {
namespace {

namespace fs = boost::filesystem;
using testing_support::RunProgram;
using testing_support::TempDir;

constexpr int32_t kMissingInt = -2147483647;
constexpr float kMissingFloat = -3.40282347e+38f;

const Geometry kFirst{64, 128, 1000, 2000, 10};
const Geometry kSecond{50, 40, 0, 0, 1};

class FarmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(FarmProgram()) || !fs::exists(testing_support::BinDir() + "/corvane-server")) {
      GTEST_SKIP() << "bin/corvane-farm or bin/corvane-server is not built";
    }
    if (!fs::exists("/usr/sbin/haproxy") &&
        RunProgram("/bin/sh", {"-c", "command -v haproxy"}).exit_code != 0) {
      GTEST_SKIP() << "HAProxy is not installed (scripts/common.sh installs it)";
    }
    m_Root = m_Temp.Sub("root");
    fs::create_directories(m_Root);
  }

  std::unique_ptr<FarmProcess> StartFarm(std::map<std::string, std::string> env) {
    std::string error;
    std::unique_ptr<FarmProcess> farm = FarmProcess::Start(m_Root, env, &error);
    EXPECT_TRUE(farm) << error;
    return farm;
  }

  // Every server of `farm`, asked directly, reports `expected`.
  void ExpectEveryServerReports(const FarmProcess& farm, const Geometry& expected) {
    for (const auto& [number, server] : farm.Servers()) {
      Geometry reported{};
      EXPECT_EQ(GetWindow(server.second, &reported), ErrNone) << "server " << number;
      EXPECT_EQ(reported, expected) << "server " << number;
    }
  }

  TempDir m_Temp;
  std::string m_Root;
};

std::shared_ptr<CVtrPk_BlockOp> Block(const std::string& grid, int rows, int cols) {
  return testing_support::BlockPacket(grid, 1, 0, 0, rows, cols, kMissingInt, kMissingFloat);
}

ErrorCode CreateIntGrid(uint16_t port, const std::string& name) {
  auto create = std::make_shared<CVtrPk_GridCreate>();
  create->m_GridName = name;
  create->m_GrdCellType = 1;
  auto answer = Ask(port, create, GridCreate);
  return answer ? answer->m_ErrorCode : ErrUnknown;
}

// A window made through the front holds for every server, by the rules of the mode in force:
// in mode 1 the first stays (a later one reports it), in mode 2 each replaces it.
TEST_F(FarmTest, AWindowMadeThroughTheFrontHoldsForEveryServer) {
  struct Case {
    const char* mode;
    Geometry after_second;
  };
  for (const Case& c : {Case{"1", kFirst}, Case{"2", kSecond}}) {
    SCOPED_TRACE(std::string("VTR_IO_MODE=") + c.mode);
    TempDir root;
    m_Root = root.path();
    auto farm = StartFarm({{"VTR_FARM_SERVERS", "3"}, {"VTR_IO_MODE", c.mode}});
    ASSERT_TRUE(farm);
    ASSERT_EQ(farm->Servers().size(), 3u);
    Geometry reported{};
    ASSERT_EQ(MakeWindow(farm->port(), kFirst, &reported), ErrNone);
    EXPECT_EQ(reported, kFirst);
    // Through the front: whichever server takes each request.
    for (int i = 0; i < 6; ++i) {
      ASSERT_EQ(GetWindow(farm->port(), &reported), ErrNone) << i;
      EXPECT_EQ(reported, kFirst) << i;
    }
    ExpectEveryServerReports(*farm, kFirst);
    ASSERT_EQ(MakeWindow(farm->port(), kSecond, &reported), ErrNone);
    EXPECT_EQ(reported, c.after_second);
    ExpectEveryServerReports(*farm, c.after_second);
    for (int i = 0; i < 6; ++i) {
      ASSERT_EQ(GetWindow(farm->port(), &reported), ErrNone) << i;
      EXPECT_EQ(reported, c.after_second) << i;
    }
  }
}

// In mode 1, windows made on every server at once: one of them wins, and every answer and every
// server reports that one.
TEST_F(FarmTest, TheFirstWindowWinsWhenServersRace) {
  auto farm = StartFarm({{"VTR_FARM_SERVERS", "4"}});
  ASSERT_TRUE(farm);
  const auto servers = farm->Servers();
  ASSERT_EQ(servers.size(), 4u);
  std::vector<Geometry> asked, answered(servers.size());
  std::vector<ErrorCode> codes(servers.size(), ErrUnknown);
  for (size_t i = 0; i < servers.size(); ++i) asked.push_back({10 + int(i), 20, 0, 0, 1.0 + i});
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  size_t index = 0;
  for (const auto& [number, server] : servers) {
    const uint16_t port = server.second;
    threads.emplace_back([&, index, port] {
      ++ready;
      while (ready.load() < int(asked.size())) std::this_thread::yield();
      codes[index] = MakeWindow(port, asked[index], &answered[index]);
    });
    ++index;
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(codes[i], ErrNone) << i;
    EXPECT_EQ(answered[i], answered[0]) << i;
  }
  EXPECT_NE(std::find(asked.begin(), asked.end(), answered[0]), asked.end()) << answered[0];
  ExpectEveryServerReports(*farm, answered[0]);
}

// Mode 2: a window replaced through one server drops the layers another server cached in the
// old one, so its next load answers the new window's cells.
TEST_F(FarmTest, AReplacedWindowDropsTheLayersOtherServersCached) {
  auto farm = StartFarm({{"VTR_FARM_SERVERS", "2"}, {"VTR_IO_MODE", "2"}});
  ASSERT_TRUE(farm);
  const auto servers = farm->Servers();
  ASSERT_EQ(servers.size(), 2u);
  const uint16_t one = servers.at(1).second, two = servers.at(2).second;
  const Geometry whole{4, 8, 0, 0, 1}, right_half{4, 4, 4, 0, 1};
  Geometry reported{};
  ASSERT_EQ(MakeWindow(one, whole, &reported), ErrNone);
  ASSERT_EQ(CreateIntGrid(one, "g"), ErrNone);
  auto write = Block("g", 4, 8);
  for (int i = 0; i < 32; ++i) write->m_BlkDataINT.push_back(i % 8);  // each cell its column
  auto written = Ask(one, write, BlockWrite);
  ASSERT_TRUE(written);
  ASSERT_EQ(written->m_ErrorCode, ErrNone);
  auto before = Ask(two, Block("g", 4, 8), BlockLoad);  // cached by server 2 in `whole`
  ASSERT_TRUE(before);
  ASSERT_EQ(before->m_ErrorCode, ErrNone);
  ASSERT_EQ(before->m_BlkDataINT.size(), 32u);
  EXPECT_EQ(before->m_BlkDataINT[5], 5);

  ASSERT_EQ(MakeWindow(one, right_half, &reported), ErrNone);
  auto after = Ask(two, Block("g", 4, 4), BlockLoad);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->m_ErrorCode, ErrNone);
  ASSERT_EQ(after->m_BlkDataINT.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(after->m_BlkDataINT[i], 4 + i % 4) << i;
  EXPECT_EQ(GetWindow(two, &reported), ErrNone);
  EXPECT_EQ(reported, right_half);
}

// Every block written through the front is what the next loads through the front read, on
// whichever server each lands.
TEST_F(FarmTest, EveryWriteThroughTheFrontIsReadBackThroughTheFront) {
  auto farm = StartFarm({{"VTR_FARM_SERVERS", "3"}});
  ASSERT_TRUE(farm);
  Geometry reported{};
  ASSERT_EQ(MakeWindow(farm->port(), {64, 64, 0, 0, 1}, &reported), ErrNone);
  ASSERT_EQ(CreateIntGrid(farm->port(), "g"), ErrNone);
  for (int value = 1; value <= 20; ++value) {
    auto write = Block("g", 16, 16);
    write->m_BlkDataINT.assign(256, value);
    auto written = Ask(farm->port(), write, BlockWrite);
    ASSERT_TRUE(written);
    ASSERT_EQ(written->m_ErrorCode, ErrNone) << value;
    for (int read = 0; read < 3; ++read) {
      auto loaded = Ask(farm->port(), Block("g", 16, 16), BlockLoad);
      ASSERT_TRUE(loaded);
      ASSERT_EQ(loaded->m_ErrorCode, ErrNone);
      ASSERT_EQ(loaded->m_BlkDataINT.size(), 256u);
      ASSERT_EQ(loaded->m_BlkDataINT[17], value) << "write " << value << ", read " << read;
    }
  }
}

// A server killed while clients ping through the front is started again on its port, and the
// clients lose at most the request it was answering; the new server takes the farm's window.
TEST_F(FarmTest, AKilledServerIsReplacedAndCostsAtMostItsRequest) {
  auto farm = StartFarm({{"VTR_FARM_SERVERS", "2"}});
  ASSERT_TRUE(farm);
  Geometry reported{};
  ASSERT_EQ(MakeWindow(farm->port(), kFirst, &reported), ErrNone);
  const auto before = farm->Servers();
  ASSERT_EQ(before.size(), 2u);

  std::atomic<bool> stop{false};
  std::atomic<int> pings{0}, failures{0};
  std::thread pinger([&] {
    while (!stop) {
      (Ping(farm->port(), 10000) ? pings : failures)++;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(before.at(1).first, SIGKILL), 0);
  const bool restarted = farm->WaitForOut("server 1 (pid", 2, 15000);
  // Pings go on while the front notices the end and the server comes back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  pinger.join();
  ASSERT_TRUE(restarted) << farm->Out();
  EXPECT_NE(farm->Out().find("server 1 (pid " + std::to_string(before.at(1).first) +
                             ") ended (signal 9); starting it again"),
            std::string::npos)
      << farm->Out();
  EXPECT_LE(failures.load(), 1) << pings.load() << " pings answered";
  EXPECT_GT(pings.load(), 10);
  const auto after = farm->Servers();
  EXPECT_NE(after.at(1).first, before.at(1).first);
  EXPECT_EQ(after.at(1).second, before.at(1).second);
  EXPECT_FALSE(ProcessAlive(before.at(1).first));
  ExpectEveryServerReports(*farm, kFirst);
}

// Two farms of different names on one root keep windows of their own and see each other's
// grids; a second farm of the same name on that root is refused.
TEST_F(FarmTest, TwoFarmsOnOneRootKeepTheirWindows) {
  auto a = StartFarm({{"VTR_FARM_SERVERS", "2"}, {"VTR_FARM_NAME", "a"}});
  auto b = StartFarm({{"VTR_FARM_SERVERS", "2"}, {"VTR_FARM_NAME", "b"}});
  ASSERT_TRUE(a && b);
  Geometry reported{};
  ASSERT_EQ(MakeWindow(a->port(), kFirst, &reported), ErrNone);
  ASSERT_EQ(MakeWindow(b->port(), kSecond, &reported), ErrNone);
  EXPECT_EQ(reported, kSecond);
  ExpectEveryServerReports(*a, kFirst);
  ExpectEveryServerReports(*b, kSecond);
  ASSERT_EQ(CreateIntGrid(a->port(), "shared"), ErrNone);
  auto describe = std::make_shared<CVtrPk_GridDescribe>();
  describe->m_GridName = "shared";
  auto described = Ask(b->port(), describe, GridDescribe);
  ASSERT_TRUE(described);
  EXPECT_EQ(described->m_ErrorCode, ErrNone);

  const std::string port = std::to_string(testing_support::FreeLoopbackPort());
  const auto again = RunProgram(FarmProgram(), {port, m_Root},
                                {{"VTR_FARM_NAME", "a"}, {"VTR_FARM_SERVERS", "1"},
                                 {"VTR_BIND_ADDRESS", "127.0.0.1"}},
                                "", 20000);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("a farm named \"a\" already serves"), std::string::npos) << again.err;
  ExpectEveryServerReports(*a, kFirst);
}

// Farms of one name on two hosts (here two farms on this one) serving one store root share one
// window, kept on the store by the rules of the mode in force: in mode 1 the first window made
// on either stays, in mode 2 each replaces it. A farm that stops leaves the window to the other.
TEST_F(FarmTest, FarmsOnOneStoreRootShareTheirWindow) {
  struct Case {
    const char* mode;
    Geometry after_second;
  };
  for (const Case& c : {Case{"1", kFirst}, Case{"2", kSecond}}) {
    SCOPED_TRACE(std::string("VTR_IO_MODE=") + c.mode);
    TempDir store;
    m_Root = "/vsis3/bkt/pre";
    std::map<std::string, std::string> env{{"VTR_FARM_SERVERS", "2"},
                                           {"VTR_FARM_NAME", "shared"},
                                           {"VTR_IO_MODE", c.mode},
                                           {"VTR_STORE_FOLDER", store.path()}};
    env["VTR_LOG_DIR"] = store.Sub("logs-a");
    fs::create_directories(env["VTR_LOG_DIR"]);
    auto a = StartFarm(env);
    env["VTR_LOG_DIR"] = store.Sub("logs-b");
    fs::create_directories(env["VTR_LOG_DIR"]);
    auto b = StartFarm(env);
    ASSERT_TRUE(a && b);
    Geometry reported{};
    ASSERT_EQ(MakeWindow(a->port(), kFirst, &reported), ErrNone);
    ExpectEveryServerReports(*b, kFirst);
    ASSERT_EQ(MakeWindow(b->port(), kSecond, &reported), ErrNone);
    EXPECT_EQ(reported, c.after_second);
    ExpectEveryServerReports(*a, c.after_second);
    ExpectEveryServerReports(*b, c.after_second);
    EXPECT_EQ(a->Stop(SIGTERM, 20000), 0);
    ASSERT_TRUE(
        fs::exists(objstore::DirStore::KeyPath(store.Sub("bkt"), "pre/.corvane/farm/shared.window")));
    ExpectEveryServerReports(*b, c.after_second);
    // Each host's servers logged on that host.
    EXPECT_TRUE(fs::exists(store.Sub("logs-a/kestovan_log.txt")));
    EXPECT_TRUE(fs::exists(store.Sub("logs-b/kestovan_log.txt")));
  }
}

// SIGTERM and SIGINT drain the front and stop every process the farm started; the farm exits
// with 0 and leaves neither its window nor its temporary folder behind.
TEST_F(FarmTest, ASignalLeavesNoProcessBehind) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    auto farm = StartFarm({{"VTR_FARM_SERVERS", "3"}});
    ASSERT_TRUE(farm);
    Geometry reported{};
    ASSERT_EQ(MakeWindow(farm->port(), kFirst, &reported), ErrNone);
    std::vector<pid_t> pids{farm->Front()};
    for (const auto& [number, server] : farm->Servers()) pids.push_back(server.first);
    ASSERT_EQ(pids.size(), 4u);
    ASSERT_GT(pids[0], 0);
    std::ifstream cmdline("/proc/" + std::to_string(pids[0]) + "/cmdline");
    std::string front_command((std::istreambuf_iterator<char>(cmdline)), {});
    const size_t config = front_command.find("/haproxy.cfg");
    ASSERT_NE(config, std::string::npos) << front_command;
    const std::string config_folder =
        front_command.substr(front_command.rfind('\0', config) + 1,
                             config - front_command.rfind('\0', config) - 1);
    ASSERT_TRUE(fs::is_directory(config_folder)) << config_folder;
    const std::string window = FarmWindowFile(m_Root, "default");
    ASSERT_TRUE(fs::exists(window));

    EXPECT_EQ(farm->Stop(signal, 30000), 0) << farm->Out() << farm->Err();
    for (const pid_t pid : pids) EXPECT_FALSE(ProcessAlive(pid)) << pid;
    EXPECT_FALSE(Ping(farm->port(), 2000));
    EXPECT_FALSE(fs::exists(window));
    EXPECT_FALSE(fs::exists(config_folder));
  }
}

// A signal lets the request in flight through the front finish: a whole-grid load whose answer
// is far larger than the sockets hold, not read yet when the signal comes, arrives whole.
TEST_F(FarmTest, ASignalLetsTheRequestInFlightFinish) {
  auto farm = StartFarm({{"VTR_FARM_SERVERS", "2"}});
  ASSERT_TRUE(farm);
  const int side = 2048;  // 16 MiB of cells
  Geometry reported{};
  ASSERT_EQ(MakeWindow(farm->port(), {side, side, 0, 0, 1}, &reported), ErrNone);
  ASSERT_EQ(CreateIntGrid(farm->port(), "big"), ErrNone);

  auto load = std::make_shared<CVtrPk_GridOp>();
  load->m_GridName = "big";
  load->m_MissingINT = 7;
  load->m_ActionID = GridLoad;
  load->m_ActionType = atRequest;
  load->m_Signature = g_Signature;
  load->m_ClientText = "farm test";
  std::string payload;
  EncodePacket(load.get(), &payload);
  const std::string frame = FormatFrameHeader(payload.size()) + payload;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in front{};
  front.sin_family = AF_INET;
  front.sin_port = htons(farm->port());
  front.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&front), sizeof(front)), 0);
  ASSERT_EQ(send(fd, frame.data(), frame.size(), 0), ssize_t(frame.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the answer is under way

  kill(farm->pid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string answer;
  char buffer[1 << 16];
  for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, size_t(got));
  }
  close(fd);
  EXPECT_EQ(farm->Stop(SIGTERM, 30000), 0);

  ASSERT_GE(answer.size(), kFrameHeaderSize);
  uint32_t size = 0;
  ASSERT_TRUE(ParseFrameHeader(answer.data(), &size));
  ASSERT_EQ(answer.size(), kFrameHeaderSize + size) << "the answer was cut";
  PacketPtr response;
  std::string error;
  ASSERT_TRUE(DecodePacket(answer.data() + kFrameHeaderSize, size, &response, &error)) << error;
  auto loaded = std::dynamic_pointer_cast<CVtrPk_GridOp>(response);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->m_ErrorCode, ErrNone);
  EXPECT_EQ(loaded->m_GrdDataINT.size(), size_t(side) * side);
}

// The farm refuses to start, with one line naming what is wrong, when HAProxy is missing or an
// argument or setting is not valid; nothing is left running.
TEST_F(FarmTest, RefusesToStartWithAClearReason) {
  struct Case {
    std::vector<std::string> args;  // empty: PORT ROOT
    std::map<std::string, std::string> env;
    std::string says;
  };
  const std::string port = std::to_string(testing_support::FreeLoopbackPort());
  // A port another program listens on.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string taken = std::to_string(ntohs(address.sin_port));
  const std::string file = m_Temp.Sub("file");
  std::ofstream(file) << "not a folder";
  const Case cases[] = {
      {{}, {{"VTR_FARM_HAPROXY", "/nonexistent/haproxy"}}, "HAProxy is not installed"},
      {{}, {{"VTR_FARM_SERVERS", "0"}}, "VTR_FARM_SERVERS must be a number from 1 to 64"},
      {{}, {{"VTR_FARM_SERVERS", "3x"}}, "VTR_FARM_SERVERS must be a number from 1 to 64"},
      {{}, {{"VTR_FARM_NAME", "../up"}}, "VTR_FARM_NAME must be"},
      {{}, {{"VTR_FARM_NAME", "a b"}}, "VTR_FARM_NAME must be"},
      {{}, {{"VTR_BIND_ADDRESS", "localhost"}}, "VTR_BIND_ADDRESS must be an IPv4 address"},
      {{}, {{"VTR_ALLOW_FROM", "10.0.0.0/8 }\n    server x"}}, "VTR_ALLOW_FROM"},
      {{"0", "root"}, {}, "PORT must be a number from 1 to 65535"},
      {{"70000", "root"}, {}, "PORT must be a number from 1 to 65535"},
      {{"one"}, {}, "Usage: corvane-farm PORT ROOT"},
      {{port, file}, {}, "is not a folder"},
      {{taken, "root"}, {}, "the front's port 127.0.0.1:" + taken + " is in use already"},
      // A setting the servers refuse: each one's own line, then the farm's.
      {{}, {{"VTR_IO_MODE", "3"}}, "VTR_IO_MODE"},
      {{}, {{"VTR_IO_MODE", "3"}}, "cannot start: server 1 did not come up"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> args =
        c.args.empty() ? std::vector<std::string>{port, m_Root} : c.args;
    std::map<std::string, std::string> env = c.env;
    env.emplace("VTR_BIND_ADDRESS", "127.0.0.1");
    const auto run = RunProgram(FarmProgram(), args, env, m_Temp.path(), 20000);
    EXPECT_EQ(run.exit_code, 1) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(Ping(uint16_t(std::stoi(port)), 1000)) << c.says;
    EXPECT_EQ(run.out.find(" serving"), std::string::npos) << run.out;
  }
  close(listener);
  const auto help = RunProgram(FarmProgram(), {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("VTR_FARM_SERVERS"), std::string::npos);
  const auto version = RunProgram(FarmProgram(), {"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_NE(version.out.find("corvane-farm"), std::string::npos);
  // A server told a farm name it cannot use does not start either.
  const auto server = RunProgram(testing_support::BinDir() + "/corvane-server", {port, m_Root},
                                 {{"VTR_FARM_NAME", "../up"}, {"VTR_BIND_ADDRESS", "127.0.0.1"}});
  EXPECT_EQ(server.exit_code, 1);
  EXPECT_NE(server.err.find("VTR_FARM_NAME=\"../up\" is not valid"), std::string::npos) << server.err;
}

// The front admits only the clients VTR_ALLOW_FROM names (each server hears only the front), and
// a retire through the front stops neither a server nor the farm.
TEST_F(FarmTest, TheFrontKeepsTheAllowListAndRefusesRetire) {
  struct Case {
    const char* allow;
    bool admitted;
  };
  for (const Case& c : {Case{"10.0.0.0/8", false}, Case{"10.0.0.0/8, 127.0.0.0/8", true}}) {
    SCOPED_TRACE(c.allow);
    auto farm = StartFarm({{"VTR_FARM_SERVERS", "1"}, {"VTR_ALLOW_FROM", c.allow}});
    ASSERT_TRUE(farm);
    EXPECT_EQ(Ping(farm->port(), 3000), c.admitted);
  }
  auto farm = StartFarm({{"VTR_FARM_SERVERS", "2"}});
  ASSERT_TRUE(farm);
  auto retire = std::make_shared<CVtrPk_TarvellionRetire>();
  auto answer = Ask(farm->port(), retire, TarvellionRetire);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->m_ErrorCode, ErrTarvellionRetireBadIOMode);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(farm->Out().find(") ended ("), std::string::npos) << farm->Out();
  EXPECT_TRUE(Ping(farm->port()));
}

}  // namespace
}  // namespace farm_test
}  // namespace vantrel
