// corvane_farm_bench: a farm of servers behind its HAProxy front against one server, on one root,
// in one run. Figures: the aggregate BlockLoad rate of 1024 x 1024 float cells for several
// concurrent clients through the farm's front, against one server, and against the farm's
// servers addressed directly (the clients spreading the load themselves, the front's cost left
// out); and the latency of one client's ping and BlockLoad through the front against the same
// request sent to one server directly. Every process runs where the scheduler puts it.
//
// Usage: corvane_farm_bench [--servers N] [--clients N] [--seconds S] [--aggregate-rounds N]
//                           [--rounds N] [--pings N]
//   --servers  the farm's servers (default 4)
//   --clients  concurrent clients of the aggregate figures (default 8)
//   --seconds  length of each aggregate case (default 5)
//   --aggregate-rounds  turns of the three aggregate cases; each figure is their median
//              (default 3)
//   --rounds   one-client BlockLoads per target (default 41)
//   --pings    one-client pings per target (default 1000)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/perf/exchange.h"
#include "bench/perf/grids.h"
#include "bench/perf/wire.h"
#include "net/frame.h"
#include "protocol/archive.h"
#include "protocol/packets.h"
#include "tests/support/server_process.h"

namespace vantrel {
namespace {

using Clock = std::chrono::steady_clock;
using testing_support::ServerProcess;
using testing_support::TempDir;

constexpr int kGridSide = 2048;
constexpr int kBlockSide = 1024;
constexpr auto kExchangeTimeout = std::chrono::seconds(60);
constexpr const char* kClientText = "corvane_farm_bench";
// Each server's cache holds a few 16 MiB layers: solid, without taking much of a shared machine.
const char* const kCeilingMB = "200";

// One exchange; exits unless it is answered ErrNone. The response's payload size.
size_t Checked(const std::string& what, uint16_t port, const std::string& request) {
  return perf::CheckedPayload(what, port, request, ErrNone, kExchangeTimeout).size();
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// corvane-farm on a free port over `root` with `servers` servers, its output in a file.
class Farm {
 public:
  Farm(const std::string& root, int servers) {
    m_Port = testing_support::FreeLoopbackPort();
    const std::string program = testing_support::BinDir() + "/corvane-farm";
    const std::string out = m_Capture.Sub("out");
    const std::string count = std::to_string(servers);
    const std::string port = std::to_string(m_Port);
    m_Pid = fork();
    if (m_Pid == 0) {
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("VTR_FARM_SERVERS", count.c_str(), 1);
      setenv("VTR_FARM_NAME", "bench", 1);
      setenv("VTR_BIND_ADDRESS", "127.0.0.1", 1);
      setenv("VTR_RAM_CEILING_MB", kCeilingMB, 1);
      execl(program.c_str(), program.c_str(), port.c_str(), root.c_str(), nullptr);
      _exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (ReadWhole(out).find(" serving\n") == std::string::npos) {
      int status = 0;
      if (Clock::now() > deadline || waitpid(m_Pid, &status, WNOHANG) == m_Pid) {
        perf::Fail("the farm did not come up:\n" + ReadWhole(out));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    static const std::regex line(R"(serves on 127\.0\.0\.1:(\d+))");
    const std::string text = ReadWhole(out);
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      m_Servers.push_back(uint16_t(std::stoi((*it)[1])));
    }
  }
  ~Farm() {
    kill(m_Pid, SIGTERM);
    int status = 0;
    waitpid(m_Pid, &status, 0);
  }
  uint16_t port() const { return m_Port; }
  const std::vector<uint16_t>& servers() const { return m_Servers; }

 private:
  TempDir m_Capture;
  pid_t m_Pid = -1;
  uint16_t m_Port = 0;
  std::vector<uint16_t> m_Servers;
};

// Median seconds of `count` exchanges of `request` with each port of `ports`, alternating.
std::vector<double> AlternatingMedians(const std::vector<uint16_t>& ports,
                                       const std::string& request, int count) {
  std::vector<std::vector<double>> seconds(ports.size());
  std::vector<char> payload;
  for (int i = 0; i < count; ++i) {
    for (size_t p = 0; p < ports.size(); ++p) {
      const auto start = Clock::now();
      if (!perf::ExchangeFrame(ports[p], request, &payload, start + kExchangeTimeout)) {
        perf::Fail("a timed exchange failed");
      }
      seconds[p].push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  std::vector<double> medians;
  for (const auto& each : seconds) medians.push_back(perf::Median(each));
  return medians;
}

// Exchanges per second of `clients` clients sending `request` for `seconds`, client k to
// ports[k % ports.size()]; every answer must carry `expected` payload bytes.
double Aggregate(const std::vector<uint16_t>& ports, const std::string& request, size_t expected,
                 int clients, double seconds) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k) {
    threads.emplace_back([&, k] {
      std::vector<char> payload;
      const uint16_t port = ports[size_t(k) % ports.size()];
      while (Clock::now() < end && !failed) {
        if (!perf::ExchangeFrame(port, request, &payload, Clock::now() + kExchangeTimeout) ||
            payload.size() != expected) {
          failed = true;
          return;
        }
        ++done;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (failed) perf::Fail("an exchange of an aggregate case failed");
  return double(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

int ArgValue(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::max(1, std::atoi(argv[i + 1]));
  }
  return fallback;
}

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  using namespace vantrel;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help") {
      std::printf(
          "Usage: corvane_farm_bench [--servers N] [--clients N] [--seconds S] "
          "[--aggregate-rounds N] [--rounds N] [--pings N]\n");
      return 0;
    }
  }
  const int servers = ArgValue(argc, argv, "--servers", 4);
  const int clients = ArgValue(argc, argv, "--clients", 8);
  const int seconds = ArgValue(argc, argv, "--seconds", 5);
  const int rounds = ArgValue(argc, argv, "--rounds", 41);
  const int pings = ArgValue(argc, argv, "--pings", 1000);
  const int aggregate_rounds = ArgValue(argc, argv, "--aggregate-rounds", 3);

  TempDir temp;
  const std::string root = temp.path();
  std::string error;
  if (!perf::WriteFloatGrid(root + "/g", kGridSide, &error)) perf::Fail(error);

  std::string start_error;
  auto single = ServerProcess::Start(root, {{"VTR_RAM_CEILING_MB", kCeilingMB}}, &start_error);
  if (!single) perf::Fail("cannot start the server: " + start_error);
  Farm farm(root, servers);
  if (int(farm.servers().size()) != servers) perf::Fail("the farm did not name its servers");

  auto window = perf::Request<CVtrPk_AccWndMake>(AccWndMake, kClientText);
  window->m_GrdCountY = kGridSide;
  window->m_GrdCountX = kGridSide;
  window->m_CellSize = 1;
  const std::string window_frame = perf::Frame(*window);
  Checked("window (server)", single->port(), window_frame);
  Checked("window (front)", farm.port(), window_frame);

  auto block = perf::Request<CVtrPk_BlockOp>(BlockLoad, kClientText);
  block->m_GridName = "g";
  block->m_GrdCellType = 2;
  block->m_BlkMinY = kGridSide / 4;
  block->m_BlkMaxX = kGridSide / 2;
  block->m_GrdCountY = kBlockSide;
  block->m_GrdCountX = kBlockSide;
  block->m_MissingFLT = -9999;
  const std::string block_frame = perf::Frame(*block);
  const std::string ping_frame =
      perf::Frame(*perf::Request<CVtrPk_PingServer>(PingServer, kClientText));
  // Every server caches the layer before anything is timed.
  const size_t expected = Checked("block (server)", single->port(), block_frame);
  for (uint16_t port : farm.servers()) Checked("block (farm server)", port, block_frame);

  const double mib = double(block_frame.size() + kFrameHeaderSize + expected) / 1048576.0;
  // One of the farm's servers directly: what looking at the farm's window at every request costs.
  const std::vector<double> ping =
      AlternatingMedians({single->port(), farm.port(), farm.servers()[0]}, ping_frame, pings);
  const std::vector<double> one = AlternatingMedians({single->port(), farm.port()}, block_frame,
                                                     rounds);
  // The three aggregate cases take turns, so that what else the machine does falls on each.
  std::vector<double> singles, fronts, directs;
  for (int round = 0; round < aggregate_rounds; ++round) {
    singles.push_back(Aggregate({single->port()}, block_frame, expected, clients, seconds));
    fronts.push_back(Aggregate({farm.port()}, block_frame, expected, clients, seconds));
    directs.push_back(Aggregate(farm.servers(), block_frame, expected, clients, seconds));
  }
  const double rate_single = perf::Median(singles);
  const double rate_front = perf::Median(fronts);
  const double rate_direct = perf::Median(directs);

  std::printf("corvane_farm_bench: %d servers behind the front, %d clients, %d x %d float "
              "BlockLoad (%.1f MiB per exchange), %u CPUs; aggregates: median of %d turns of "
              "%d s\n",
              servers, clients, kBlockSide, kBlockSide, mib, std::thread::hardware_concurrency(),
              aggregate_rounds, seconds);
  std::printf("%-46s %12s %12s %8s\n", "figure", "farm", "baseline", "ratio");
  std::printf("%-46s %10.3f ms %10.3f ms %8.2f\n", "ping, 1 client (front / one server)",
              ping[1] * 1e3, ping[0] * 1e3, ping[1] / ping[0]);
  std::printf("%-46s %10.3f ms %10.3f ms %8.2f\n", "ping, 1 client (a farm's server / one server)",
              ping[2] * 1e3, ping[0] * 1e3, ping[2] / ping[0]);
  std::printf("%-46s %10.3f ms %10.3f ms %8.2f\n", "BlockLoad, 1 client (front / one server)",
              one[1] * 1e3, one[0] * 1e3, one[1] / one[0]);
  std::printf("%-46s %9.1f /s %9.1f /s %8.2f\n", "BlockLoad aggregate (front / one server)",
              rate_front, rate_single, rate_front / rate_single);
  std::printf("%-46s %9.1f /s %9.1f /s %8.2f\n", "BlockLoad aggregate (servers direct / one)",
              rate_direct, rate_single, rate_direct / rate_single);
  std::printf("%-46s %9.1f MiB/s %6.1f MiB/s\n", "aggregate bytes (front, one server)",
              rate_front * mib, rate_single * mib);
  return 0;
}
