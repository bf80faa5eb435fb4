// corvane_bench: the server's figures end to end on loopback, each beside a baseline measured in
// the same run. Two server processes run over temporary roots with grids written through the
// raster library: a solid one (4096 x 4096 float layers held in memory) and a hollow one
// (VTR_RAM_CEILING_MB=1, every block read through the library). The baseline is a bare
// loopback TCP server that reads the same request frame and writes as many reply bytes, one
// connection per exchange; both are driven by the same lean client loop. Figures are medians
// over bounded rounds, server and baseline alternating.
//
// Every server measured (the two under test and the baselines) runs on one CPU, the clients on
// the others (see placement.h).
//
// Usage: corvane_bench [--rounds N] [--pings N] [--json FILE] [--only TEXT] [--no-pin]
//                      [--pause-ms MS] [--crosscheck COMMAND]
//   --rounds  timed exchanges per data case (default 11; each case also stops after 60 s)
//   --pings   pings per ping round (default 2000; 7 rounds per client count, each capped at 10 s)
//   --only    measure only the cases whose names contain this text (for profiling one path)
//   --no-pin  leave every process's placement to the scheduler
//   --pause-ms  shortest pause between two timed exchanges of a data case (default 20; 0: as
//             long as the exchange just timed, at most 50 ms, as before that floor was set)
//   --crosscheck  before each data case's timed exchanges, run COMMAND through the shell with
//             the case's server and baseline up (see RunCrosscheck), so that an outside client
//             can measure both in the same run and placement
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/perf/exchange.h"
#include "bench/perf/grids.h"
#include "bench/perf/report.h"
#include "bench/perf/wire.h"
#include "client/client.h"
#include "net/frame.h"
#include "protocol/archive.h"
#include "protocol/packets.h"
#include "tests/support/server_process.h"

namespace vantrel {
namespace perf {
namespace {

using Clock = std::chrono::steady_clock;
using testing_support::ServerProcess;
using testing_support::TempDir;

constexpr int kGridSide = 4096;
constexpr int kBlockSide = 1024;
constexpr int kPingRounds = 7;
constexpr auto kCaseCap = std::chrono::seconds(60);
constexpr auto kPingRoundCap = std::chrono::seconds(10);
constexpr auto kExchangeTimeout = std::chrono::seconds(60);
// The longest pause between two timed exchanges of a data case that its own length asks for.
constexpr auto kSettleCap = std::chrono::milliseconds(50);
// CPUs the servers and baselines get for the cases of many clients at once (at most half).
constexpr int kSpreadServerCpus = 8;
// The shortest pause between two timed exchanges of a data case (see Settle).
constexpr int kQuietPauseMs = 20;

// One exchange with the real server through the lean client; exits unless it answers `expected`
// (ErrNone unless the case measures a refusal). Returns the whole response frame.
std::string CheckedExchange(const std::string& what, uint16_t port, const std::string& request,
                            ErrorCode expected = ErrNone) {
  const std::vector<char> payload = CheckedPayload(what, port, request, expected, kExchangeTimeout);
  return FormatFrameHeader(payload.size()) + std::string(payload.data(), payload.size());
}

// Seconds of one exchange whose response payload must be `expected` bytes long (a failed
// answer carries no cells and is shorter); exits when it is not.
double TimedExchange(const std::string& what, uint16_t port, const std::string& request,
                     std::size_t expected, std::vector<char>* payload) {
  const auto start = Clock::now();
  const bool ok = ExchangeFrame(port, request, payload, start + kExchangeTimeout);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ok || payload->size() != expected) Fail(what + ": a timed exchange failed");
  return seconds;
}

// Waits before the next timed exchange: as long as the exchange just timed took (at most
// kSettleCap), and never less than `quiet`. Server and baseline share one CPU, and work a server
// does after its answer has gone (freeing a replaced file, returning memory) would otherwise be
// charged to the baseline's exchange. The floor makes every exchange start at a server that has
// been quiet for a while, as a client's request mostly finds one. The same answer made again
// within a few milliseconds of the last (its cells and buffers likely still in the CPU's caches)
// took 20-40% less time than after a pause, while a bare send of canned bytes gained nothing from
// it; pauses only as long as the exchange itself (about 1.5 ms for a 4 MiB block) overstated the
// server beside its baseline by as much, against what an outside client measured.
void Settle(double exchange_seconds, std::chrono::milliseconds quiet) {
  const std::chrono::duration<double> settle = std::min<std::chrono::duration<double>>(
      std::chrono::duration<double>(exchange_seconds), kSettleCap);
  std::this_thread::sleep_for(std::max<std::chrono::duration<double>>(settle, quiet));
}

// Cross-check commands that failed so far.
int g_FailedCrosschecks = 0;

// Runs `command` through the shell with the case's ends in its environment: CORVANE_CASE (the
// name), CORVANE_PORT (the server), CORVANE_BASELINE_PORT, CORVANE_REQUEST (a file holding the
// request frame), CORVANE_REPLY_BYTES (the response payload's size), CORVANE_SERVER_CPUS and
// CORVANE_CLIENT_CPUS (empty when placement is off). It inherits this thread's placement.
void RunCrosscheck(const std::string& command, const std::string& name, uint16_t port,
                   uint16_t baseline_port, const std::string& request, std::size_t expected,
                   const CPlacement& placement) {
  TempDir dir;
  const std::string file = dir.Sub("request.frame");
  std::ofstream(file, std::ios::binary) << request;
  const std::vector<std::pair<const char*, std::string>> env = {
      {"CORVANE_CASE", name},
      {"CORVANE_PORT", std::to_string(port)},
      {"CORVANE_BASELINE_PORT", std::to_string(baseline_port)},
      {"CORVANE_REQUEST", file},
      {"CORVANE_REPLY_BYTES", std::to_string(expected)},
      {"CORVANE_SERVER_CPUS", placement.servers.Text()},
      {"CORVANE_CLIENT_CPUS", placement.clients.Text()}};
  for (const auto& entry : env) ::setenv(entry.first, entry.second.c_str(), 1);
  std::fflush(stdout);
  // A failed check is reported and ends the bench with exit code 1 after its table, so that the
  // servers are still retired.
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "corvane_bench: the cross-check command failed for %s\n", name.c_str());
    ++g_FailedCrosschecks;
  }
}

// A data case: MiB/s of request plus response frame bytes, median over `rounds` exchanges with
// the server, alternating with the same exchange against the baseline replaying its response.
CFigure MeasureData(const std::string& name, uint16_t port, const CVtrPacket& request_packet,
                    int rounds, const CPlacement& placement, ErrorCode answer,
                    std::chrono::milliseconds quiet, const std::string& crosscheck) {
  const std::string request = Frame(request_packet);
  const std::string reply = CheckedExchange(name, port, request, answer);
  const std::size_t expected = reply.size() - kFrameHeaderSize;
  CLoopbackServer baseline(reply, placement.servers);
  if (!crosscheck.empty()) {
    RunCrosscheck(crosscheck, name, port, baseline.port(), request, expected, placement);
  }
  std::vector<char> payload;
  std::vector<double> server_s, baseline_s;
  const auto cap = Clock::now() + kCaseCap;
  for (int i = 0; i < rounds && (i < 3 || Clock::now() < cap); ++i) {
    server_s.push_back(TimedExchange(name, port, request, expected, &payload));
    Settle(server_s.back(), quiet);
    baseline_s.push_back(TimedExchange(name, baseline.port(), request, expected, &payload));
    Settle(baseline_s.back(), quiet);
  }
  const double bytes = static_cast<double>(request.size() + reply.size());
  const double mib = bytes / 1048576.0;
  return {name, "MiB/s", bytes, mib / Median(server_s), mib / Median(baseline_s),
          static_cast<int>(server_s.size())};
}

// Pings per second: `threads` clients share `total` pings, each on a fresh connection.
double PingRate(uint16_t port, const std::string& request, std::size_t expected, int threads,
                int total) {
  std::atomic<int> next{0}, done{0}, failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<char> payload;
      while (next++ < total && Clock::now() - start < kPingRoundCap) {
        const bool ok = ExchangeFrame(port, request, &payload, Clock::now() + kExchangeTimeout);
        ++(ok && payload.size() == expected ? done : failed);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  if (failed > 0) Fail(std::to_string(failed.load()) + " pings failed");
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

CFigure MeasurePings(const std::string& name, uint16_t port, int threads, int total,
                     const CCpuSet& baseline_cpus) {
  const std::string request = Frame(*Request<CVtrPk_PingServer>(PingServer, "corvane_bench"));
  const std::string reply = CheckedExchange("ping", port, request);
  const std::size_t expected = reply.size() - kFrameHeaderSize;
  CLoopbackServer baseline(reply, baseline_cpus);
  // Warm both (first connections, caches) before the rounds.
  PingRate(baseline.port(), request, expected, threads, 200);
  PingRate(port, request, expected, threads, 200);
  std::vector<double> server_rate, baseline_rate;
  for (int i = 0; i < kPingRounds; ++i) {
    baseline_rate.push_back(PingRate(baseline.port(), request, expected, threads, total));
    server_rate.push_back(PingRate(port, request, expected, threads, total));
  }
  return {name, "exchanges/s", static_cast<double>(request.size() + reply.size()),
          Median(server_rate), Median(baseline_rate), kPingRounds};
}

// Exchanges per second of `clients` clients at once, each asking for the same answer on a fresh
// connection as soon as its last one ended, for `span`; the client threads run on `cpus`.
double AggregateRate(uint16_t port, const std::string& request, std::size_t expected, int clients,
                     Clock::duration span, const CCpuSet& cpus) {
  std::atomic<long> done{0}, failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < clients; ++t) {
    workers.emplace_back([&] {
      cpus.ApplyToTask(0);
      std::vector<char> payload;
      while (Clock::now() - start < span) {
        const bool ok = ExchangeFrame(port, request, &payload, Clock::now() + kExchangeTimeout);
        ++(ok && payload.size() == expected ? done : failed);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  if (failed > 0) Fail(std::to_string(failed.load()) + " exchanges of many clients failed");
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

// A data case with `clients` clients at once: the MiB/s of request and response frames all of
// them get together, median over rounds of kAggregateSpan, alternating with the same clients
// against a baseline that serves every connection on a thread of its own. Server and baseline
// run on `placement.servers`, the clients on `placement.clients`.
CFigure MeasureAggregate(const std::string& name, uint16_t port, const CVtrPacket& request_packet,
                         int clients, const CPlacement& placement) {
  constexpr auto kAggregateSpan = std::chrono::milliseconds(1500);
  constexpr int kAggregateRounds = 5;
  const std::string request = Frame(request_packet);
  const std::string reply = CheckedExchange(name, port, request);
  const std::size_t expected = reply.size() - kFrameHeaderSize;
  CLoopbackServer baseline(reply, placement.servers, true);
  // Warm both (first connections, threads, caches) before the rounds.
  AggregateRate(baseline.port(), request, expected, clients, kAggregateSpan / 5, placement.clients);
  AggregateRate(port, request, expected, clients, kAggregateSpan / 5, placement.clients);
  std::vector<double> server_rate, baseline_rate;
  for (int i = 0; i < kAggregateRounds; ++i) {
    baseline_rate.push_back(AggregateRate(baseline.port(), request, expected, clients,
                                          kAggregateSpan, placement.clients));
    server_rate.push_back(
        AggregateRate(port, request, expected, clients, kAggregateSpan, placement.clients));
  }
  const double bytes = static_cast<double>(request.size() + reply.size());
  const double mib = bytes / 1048576.0;
  return {name, "MiB/s", bytes, mib * Median(server_rate), mib * Median(baseline_rate),
          kAggregateRounds};
}

// A server over `root` whose layer cache plans with `ceiling_mb`. Its answers in flight may hold
// 1 GiB together whatever the ceiling, so that the hollow server's many clients at once are
// all answered with cells, as the solid server's are.
std::unique_ptr<ServerProcess> StartServer(const std::string& root, const std::string& ceiling_mb) {
  std::string error;
  auto server = ServerProcess::Start(
      root, {{"VTR_RAM_CEILING_MB", ceiling_mb}, {"VTR_ANSWER_BUDGET_MB", "1024"}}, &error);
  if (!server) Fail("cannot start the server: " + error);
  return server;
}

// Sets the `side` x `side` window of cell size 1 on the server; `hollow` says which mode it must
// report.
void MakeWindow(uint16_t port, bool hollow, int side = kGridSide) {
  auto window = Request<CVtrPk_AccWndMake>(AccWndMake, "corvane_bench");
  window->m_GrdCountY = side;
  window->m_GrdCountX = side;
  window->m_CellSize = 1;
  ClientOptions options;
  options.port = port;
  PacketPtr response;
  std::string error;
  if (!CVtrClient(options).Exchange(*window, &response, &error) ||
      response->m_ErrorCode != ErrNone) {
    Fail("window set-up failed: " + error);
  }
  const auto* made = static_cast<const CVtrPk_AccWndMake*>(response.get());
  if (made->m_BlockOnly != hollow) Fail(hollow ? "server is not hollow" : "server is not solid");
}

// A block of `block` x `block` cells whose first row is a quarter and whose first column is
// half way into a window of `side` x `side`.
std::shared_ptr<CVtrPk_BlockOp> BlockRequest(ActionID id, const std::string& grid,
                                             int block = kBlockSide, int side = kGridSide) {
  auto packet = Request<CVtrPk_BlockOp>(id, "corvane_bench");
  packet->m_GridName = grid;
  packet->m_GrdCellType = 2;
  packet->m_BlkMinY = side / 4;  // first window row
  packet->m_BlkMaxX = side / 2;  // first window column
  packet->m_GrdCountY = block;
  packet->m_GrdCountX = block;
  packet->m_MissingFLT = -9999;
  return packet;
}

FloatCells Cells(std::size_t count) {
  FloatCells cells(count);
  for (std::size_t i = 0; i < count; ++i) cells[i] = static_cast<float>(i % 8191) * 0.125f;
  return cells;
}

// A block write of the benchmark's 1024 x 1024 block into grid `grid` of a `side` window.
PacketPtr BlockWriteRequest(const std::string& grid, int side = kGridSide) {
  auto packet = BlockRequest(BlockWrite, grid, kBlockSide, side);
  packet->m_BlkDataFLT = Cells(static_cast<std::size_t>(kBlockSide) * kBlockSide);
  return packet;
}

struct COptions {
  int rounds = 11;
  int pause_ms = kQuietPauseMs;
  int pings = 2000;
  std::string json_file;
  std::string only;
  bool pin = true;
  std::string crosscheck;
  bool Wants(const std::string& name) const { return name.find(only) != std::string::npos; }
};

COptions ParseOptions(int argc, char** argv) {
  COptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      options.rounds = std::max(3, std::atoi(argv[++i]));
    } else if (arg == "--pings" && i + 1 < argc) {
      options.pings = std::max(100, std::atoi(argv[++i]));
    } else if (arg == "--json" && i + 1 < argc) {
      options.json_file = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      options.only = argv[++i];
    } else if (arg == "--no-pin") {
      options.pin = false;
    } else if (arg == "--pause-ms" && i + 1 < argc) {
      options.pause_ms = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--crosscheck" && i + 1 < argc) {
      options.crosscheck = argv[++i];
    } else {
      std::printf("usage: corvane_bench [--rounds N] [--pings N] [--json FILE] [--only TEXT] "
                  "[--no-pin] [--pause-ms MS] [--crosscheck COMMAND]\n");
      std::exit(arg == "--help" ? 0 : 2);
    }
  }
  return options;
}

void Retire(ServerProcess* server) {
  std::vector<char> payload;
  ExchangeFrame(server->port(), Frame(*Request<CVtrPk_TarvellionRetire>(TarvellionRetire, "corvane_bench")),
                &payload, Clock::now() + std::chrono::seconds(10));
  server->Wait(10000);
}

int Main(int argc, char** argv) {
  const COptions options = ParseOptions(argc, argv);
  // The solid block write is measured in grids of three sizes (each server's window is its
  // grid), so that its cost can be seen to follow the block rather than the grid.
  constexpr int kSmallSide = kGridSide / 2, kLargeSide = kGridSide * 2;
  TempDir solid_root, hollow_root, small_root, large_root;
  std::string error;
  std::printf("writing grids ...\n");
  std::fflush(stdout);
  const std::vector<std::pair<std::string, int>> grids = {
      {solid_root.Sub("solid"), kGridSide},     {solid_root.Sub("scratch"), kGridSide},
      {solid_root.Sub("written"), kGridSide},   {hollow_root.Sub("hollow"), kGridSide},
      {hollow_root.Sub("scratch"), kGridSide},  {small_root.Sub("scratch"), kSmallSide},
      {large_root.Sub("scratch"), kLargeSide}};
  for (const auto& grid : grids) {
    if (!WriteFloatGrid(grid.first, grid.second, &error)) Fail(error);
  }
  // The grid files go to disk now rather than during the measurements.
  ::sync();
  // Each solid window needs room for seven layers of its size.
  auto solid = StartServer(solid_root.path(), "1024");
  auto hollow = StartServer(hollow_root.path(), "1");
  auto small = StartServer(small_root.path(), "256");
  auto large = StartServer(large_root.path(), "1900");
  // The servers go to their CPU, and this thread, which starts every client, to the others.
  const CPlacement placement = ChoosePlacement(options.pin);
  for (const ServerProcess* server : {solid.get(), hollow.get(), small.get(), large.get()}) {
    if (!placement.servers.ApplyToProcess(server->pid())) {
      Fail("cannot place the processes (try --no-pin)");
    }
  }
  if (!placement.clients.ApplyToTask(0)) Fail("cannot place the processes (try --no-pin)");
  MakeWindow(solid->port(), false);
  MakeWindow(hollow->port(), true);
  MakeWindow(small->port(), false, kSmallSide);
  MakeWindow(large->port(), false, kLargeSide);
  CMemoryFigure memory;
  memory.rss_base_kib = StatusKiB(solid->pid(), "VmRSS:");

  const std::string kGridLoad = "GridLoad 4096x4096 float32";
  const std::string kRefused = "GridWrite 4096x4096 float32, refused";
  auto load = Request<CVtrPk_GridOp>(GridLoad, "corvane_bench");
  load->m_GridName = "solid";
  load->m_MissingFLT = -9999;
  auto write = Request<CVtrPk_GridOp>(GridWrite, "corvane_bench");
  write->m_GridName = "written";
  write->m_GrdCellType = 2;
  write->m_GrdCountY = kGridSide;
  write->m_GrdCountX = kGridSide;
  write->m_CellSize = 1;
  write->m_GrdDataFLT = Cells(static_cast<std::size_t>(kGridSide) * kGridSide);
  // The same upload to the hollow server, which refuses every whole-grid request.
  auto refused = std::make_shared<CVtrPk_GridOp>(*write);
  refused->m_GridName = "scratch";

  struct CDataCase {
    std::string name;
    const ServerProcess* server;
    PacketPtr request;
    int rounds;
    ErrorCode answer;
  };
  const int block_rounds = options.rounds * 2;
  const std::vector<CDataCase> cases = {
      {"BlockLoad 1024x1024 float32, solid", solid.get(), BlockRequest(BlockLoad, "solid"),
       block_rounds, ErrNone},
      {"BlockLoad 1024x1024 float32, hollow", hollow.get(), BlockRequest(BlockLoad, "hollow"),
       block_rounds, ErrNone},
      {"BlockLoad 256x256 float32, hollow", hollow.get(),
       BlockRequest(BlockLoad, "hollow", 256), block_rounds * 4, ErrNone},
      {"BlockWrite 1024x1024 float32, solid", solid.get(), BlockWriteRequest("scratch"),
       block_rounds, ErrNone},
      {"BlockWrite 1024x1024 float32, solid 2048x2048", small.get(),
       BlockWriteRequest("scratch", kSmallSide), block_rounds, ErrNone},
      {"BlockWrite 1024x1024 float32, solid 8192x8192", large.get(),
       BlockWriteRequest("scratch", kLargeSide), block_rounds, ErrNone},
      {"BlockWrite 1024x1024 float32, hollow", hollow.get(), BlockWriteRequest("scratch"),
       block_rounds, ErrNone},
      {kGridLoad, solid.get(), load, options.rounds, ErrNone},
      {"GridWrite 4096x4096 float32", solid.get(), write, options.rounds, ErrNone},
      {kRefused, hollow.get(), refused, options.rounds, ErrGridTooBig},
  };

  std::vector<CFigure> figures;
  for (int threads : {1, 8}) {
    const std::string name = "ping, " + std::to_string(threads) + (threads == 1 ? " client" : " clients");
    if (options.Wants(name)) {
      figures.push_back(
          MeasurePings(name, solid->port(), threads, options.pings, placement.servers));
    }
  }
  // Many clients at once: the servers and the baselines get several CPUs for these, so that a
  // server's sender threads and the baseline's threads have room beside the clients.
  const CPlacement spread = ChoosePlacement(options.pin, kSpreadServerCpus);
  for (const ServerProcess* server : {solid.get(), hollow.get()}) {
    const bool is_solid = server == solid.get();
    for (int clients : {1, 8, 32}) {
      const std::string name = std::string("BlockLoad 1024x1024 float32, ") +
                               (is_solid ? "solid, " : "hollow, ") + std::to_string(clients) +
                               (clients == 1 ? " client" : " clients") + " at once";
      if (!options.Wants(name)) continue;
      if (!spread.servers.ApplyToProcess(server->pid())) Fail("cannot place the server");
      figures.push_back(MeasureAggregate(name, server->port(),
                                         *BlockRequest(BlockLoad, is_solid ? "solid" : "hollow"),
                                         clients, spread));
      if (!placement.servers.ApplyToProcess(server->pid())) Fail("cannot place the server");
    }
  }
  for (const CDataCase& c : cases) {
    if (!options.Wants(c.name)) continue;
    const pid_t pid = c.server->pid();
    if (c.name == kGridLoad) {
      // The layer is cached by an untimed exchange; the peak covers the timed ones only.
      CheckedExchange(c.name, c.server->port(), Frame(*c.request));
      memory.rss_before_kib = StatusKiB(pid, "VmRSS:");
      memory.peak_reset = ResetPeak(pid);
    }
    if (c.name == kRefused) memory.refused_rss_before_kib = StatusKiB(pid, "VmRSS:");
    figures.push_back(MeasureData(c.name, c.server->port(), *c.request, c.rounds, placement,
                                  c.answer, std::chrono::milliseconds(options.pause_ms),
                                  options.crosscheck));
    if (c.name == kGridLoad) {
      memory.peak_kib = StatusKiB(pid, "VmHWM:");
      memory.layer_kib = memory.response_kib =
          static_cast<double>(kGridSide) * kGridSide * 4 / 1024.0;
    }
    if (c.name == kRefused) {
      memory.refused_rss_after_kib = StatusKiB(pid, "VmRSS:");
      memory.upload_kib = static_cast<double>(kGridSide) * kGridSide * 4 / 1024.0;
    }
  }

  for (ServerProcess* server : {solid.get(), hollow.get(), small.get(), large.get()}) {
    Retire(server);
  }
  const std::string placed =
      placement.Text() + "; cases of many clients at once: " + spread.Text();
  PrintTable(figures, memory, placed);
  if (!options.json_file.empty() && !WriteJson(options.json_file, figures, memory, placed)) {
    Fail("cannot write " + options.json_file);
  }
  return g_FailedCrosschecks > 0 ? 1 : 0;
}

}  // namespace
}  // namespace perf
}  // namespace vantrel

int main(int argc, char** argv) { return vantrel::perf::Main(argc, argv); }
