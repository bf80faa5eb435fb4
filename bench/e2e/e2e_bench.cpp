// The end-to-end data path against the real server (a child process on loopback): a
// 1024 x 1024 float BlockLoad served from a cached solid layer, and a whole-grid GridLoad of a
// 4096 x 4096 float grid. Beside each, in the same run, the same client exchange against a
// minimal loopback server of this program's own that reads the request frame and writes the
// very response bytes the real server sent, one connection per exchange. Medians over rounds.
//
// Usage: e2e_bench [--rounds N] [--json FILE]   (default 15 rounds, 30 for blocks; each case
// stops after 60 s)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "net/frame.h"
#include "protocol/archive.h"
#include "protocol/packets.h"
#include "tests/support/server_process.h"

namespace vantrel {
namespace {

using Clock = std::chrono::steady_clock;
// Limits the timed loop of one Measure call, real server and baseline together. It is checked only
// between rounds, so a round already under way runs to its end.
constexpr auto kCaseCap = std::chrono::seconds(60);
constexpr int kGridSide = 4096;
constexpr int kBlockSide = 1024;

// Fills in the fields common to every request and returns the same pointer with its concrete type,
// so the caller can go on setting fields that only that packet type has.
template <class T>
std::shared_ptr<T> Stamp(std::shared_ptr<T> packet, ActionID id) {
  packet->m_Signature = g_Signature;
  packet->m_ClientText = "e2e_bench";
  packet->m_ActionID = id;
  packet->m_ActionType = atRequest;
  return packet;
}

// Loops because recv on a stream may deliver fewer bytes than asked. A peer that closes early (0)
// or an error (negative) gives false; a size of 0 succeeds without touching the socket.
bool ReadAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::recv(fd, data, size, 0);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole benchmark.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// A loopback server that answers every connection with the same response frame.
class CannedServer {
 public:
  explicit CannedServer(std::string frame) : m_Frame(std::move(frame)) {
    m_Listen = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(m_Listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below for port().
    address.sin_port = 0;
    ::bind(m_Listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_Listen, 16);
    socklen_t length = sizeof address;
    ::getsockname(m_Listen, reinterpret_cast<sockaddr*>(&address), &length);
    m_Port = ntohs(address.sin_port);
    // Started last: the socket is listening and the frame and port are set, so the thread never
    // sees them half made.
    m_Thread = std::thread([this] { Serve(); });
  }
  ~CannedServer() {
    // Set before the shutdown that wakes the blocked accept, so that the failed accept leads back
    // to a loop condition that is already false.
    m_Stop = true;
    ::shutdown(m_Listen, SHUT_RDWR);
    ::close(m_Listen);
    m_Thread.join();
  }
  uint16_t port() const { return m_Port; }

 private:
  // Serves one connection at a time. The request is read in full but its content is ignored, and a
  // malformed header or short read closes the connection without an answer.
  void Serve() {
    std::vector<char> payload;
    while (!m_Stop) {
      const int fd = ::accept(m_Listen, nullptr, nullptr);
      if (fd < 0) continue;
      char header[kFrameHeaderSize];
      uint32_t size = 0;
      if (ReadAll(fd, header, sizeof header) && ParseFrameHeader(header, &size)) {
        // The buffer outlives the connection, so repeated requests of one size do not allocate
        // again.
        payload.resize(size);
        if (ReadAll(fd, payload.data(), size)) WriteAll(fd, m_Frame.data(), m_Frame.size());
      }
      ::close(fd);
    }
  }

  std::string m_Frame;
  int m_Listen = -1;
  uint16_t m_Port = 0;
  std::atomic<bool> m_Stop{false};
  std::thread m_Thread;
};

// Seconds one call of `exchange` takes; exits when it fails.
double Seconds(const std::function<bool()>& exchange) {
  const auto start = Clock::now();
  // A failed exchange may return early, and its short time would distort the median, so the run
  // ends instead.
  if (!exchange()) {
    std::fprintf(stderr, "e2e_bench: an exchange failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Result {
  std::string name;
  double bytes;      // response bytes per exchange
  double server_s;   // median seconds against the real server
  double baseline_s; // median seconds against the canned loopback server
};

// Times `request` against the server and against a canned server that replays its response.
Result Measure(const std::string& name, ClientOptions options, const CVtrPacket& request,
               int rounds) {
  // This first exchange is untimed. It supplies the response to replay and keeps any first-request
  // cost in the server out of the samples.
  CVtrClient client(options);
  PacketPtr response;
  std::string error;
  if (!client.Exchange(request, &response, &error) || response->m_ErrorCode != ErrNone) {
    std::fprintf(stderr, "e2e_bench: %s failed: %s %d\n", name.c_str(), error.c_str(),
                 response ? static_cast<int>(response->m_ErrorCode) : 0);
    std::exit(1);
  }
  // The client hands back a decoded packet, so the frame is rebuilt by encoding it again and
  // prefixing a header with the payload's length.
  const std::string payload = EncodePacket(response);
  const std::string frame = FormatFrameHeader(payload.size()) + payload;
  // Each call receives into a new packet that is freed before the lambda returns, so both sides'
  // times include the same client work.
  auto exchange = [&](CVtrClient& c) {
    PacketPtr answer;
    std::string why;
    return c.Exchange(request, &answer, &why) && answer && answer->m_ErrorCode == ErrNone;
  };
  Result result{name, static_cast<double>(frame.size()), 0, 0};
  CannedServer canned(frame);
  ClientOptions canned_options = options;
  canned_options.port = canned.port();
  CVtrClient baseline(canned_options);
  // Alternate the two so that both see the same machine state.
  std::vector<double> server_times, baseline_times;
  const auto cap = Clock::now() + kCaseCap;
  // The i == 0 test guarantees one sample per side even if the cap has passed; the median lookups
  // below rely on non-empty vectors.
  for (int i = 0; i < rounds && (i == 0 || Clock::now() < cap); ++i) {
    server_times.push_back(Seconds([&] { return exchange(client); }));
    baseline_times.push_back(Seconds([&] { return exchange(baseline); }));
  }
  std::sort(server_times.begin(), server_times.end());
  std::sort(baseline_times.begin(), baseline_times.end());
  // With 15 samples this takes index 7, the true middle; with 30 it takes index 15, the upper of
  // the two middle values.
  result.server_s = server_times[server_times.size() / 2];
  result.baseline_s = baseline_times[baseline_times.size() / 2];
  return result;
}

int Main(int argc, char** argv) {
  int rounds = 15;
  std::string json_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last without its value fails this test and ends in the usage text with
    // status 2.
    if (arg == "--rounds" && i + 1 < argc) {
      // atoi yields 0 for text that is not a number, which max raises to 1.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--json" && i + 1 < argc) {
      json_file = argv[++i];
    } else {
      std::printf("usage: e2e_bench [--rounds N] [--json FILE]\n");
      return arg == "--help" ? 0 : 2;
    }
  }

  // Declared before the server so that it is destroyed after it; the server's root directory must
  // outlive the process using it.
  testing_support::TempDir root;
  std::string error;
  // A ceiling large enough for a solid 4096 x 4096 window (seven 64 MiB grids and more).
  auto server = testing_support::ServerProcess::Start(root.path(), {{"VTR_RAM_CEILING_MB", "1024"}},
                                                      &error);
  if (!server) {
    std::fprintf(stderr, "e2e_bench: %s\n", error.c_str());
    return 1;
  }
  ClientOptions options;
  options.port = server->port();
  // Measure copies these options, so the same timeout covers setup, the timed server exchanges and
  // the baseline.
  options.timeout_ms = 60000;
  CVtrClient client(options);
  PacketPtr response;

  auto window = Stamp(std::make_shared<CVtrPk_AccWndMake>(), AccWndMake);
  window->m_GrdCountY = kGridSide;
  window->m_GrdCountX = kGridSide;
  window->m_CellSize = 1;
  auto create = Stamp(std::make_shared<CVtrPk_GridCreate>(), GridCreate);
  create->m_GridName = "bench";
  // Type 2 is float32 and must agree with the array filled below, m_GrdDataFLT.
  create->m_GrdCellType = 2;
  auto write = Stamp(std::make_shared<CVtrPk_GridOp>(), GridWrite);
  write->m_GridName = "bench";
  write->m_GrdCellType = 2;
  write->m_GrdCountY = kGridSide;
  write->m_GrdCountX = kGridSide;
  write->m_CellSize = 1;
  write->m_GrdDataFLT.resize(static_cast<std::size_t>(kGridSide) * kGridSide);
  // Every index is below 2^24 and so exact in a float, which makes all cells distinct: row 1
  // starts at 4096 * 0.25 = 1024, and the last cell is 4194303.75.
  for (std::size_t i = 0; i < write->m_GrdDataFLT.size(); ++i) write->m_GrdDataFLT[i] = i * 0.25f;
  // Order matters: the grid must exist before it is written. The first failure stops the setup.
  for (const PacketPtr& step : {PacketPtr(window), PacketPtr(create), PacketPtr(write)}) {
    if (!client.Exchange(*step, &response, &error) || response->m_ErrorCode != ErrNone) {
      std::fprintf(stderr, "e2e_bench: setup step %d failed: %s %d\n",
                   static_cast<int>(step->m_ActionID), error.c_str(),
                   response ? static_cast<int>(response->m_ErrorCode) : 0);
      return 1;
    }
  }

  auto block = Stamp(std::make_shared<CVtrPk_BlockOp>(), BlockLoad);
  block->m_GridName = "bench";
  block->m_GrdCellType = 2;
  block->m_BlkMinY = 1024;
  block->m_BlkMaxX = 2048;
  // 1024 x 1024 floats are 4 MiB, a sixteenth of the 64 MiB grid.
  block->m_GrdCountY = kBlockSide;
  block->m_GrdCountX = kBlockSide;
  auto load = Stamp(std::make_shared<CVtrPk_GridOp>(), GridLoad);
  load->m_GridName = "bench";
  // No stored cell equals this value, since the fill starts at 0 and only rises.
  load->m_MissingFLT = -9999;

  // Braced initializers run left to right, so the block case finishes before the grid case starts.
  const std::vector<Result> results = {
      Measure("BlockLoad 1024x1024 float32", options, *block, rounds * 2),
      Measure("GridLoad 4096x4096 float32", options, *load, rounds),
  };

  std::printf("%-30s %12s %14s %14s %8s\n", "case", "MiB/exchange", "server MiB/s",
              "baseline MiB/s", "ratio");
  std::string json = "[";
  for (const Result& r : results) {
    const double mib = r.bytes / 1048576.0;
    // Both rates use the same byte count, so their ratio depends on time alone: 0.04 s against a
    // baseline of 0.03 s prints 75%, and the JSON ratio is 0.750.
    const double server_rate = mib / r.server_s, baseline_rate = mib / r.baseline_s;
    std::printf("%-30s %12.1f %14.0f %14.0f %7.0f%%\n", r.name.c_str(), mib, server_rate,
                baseline_rate, 100.0 * server_rate / baseline_rate);
    char entry[512];
    // A length above 1 means an entry already follows the opening bracket, so a comma is due.
    // Names are written unescaped and must stay free of quotes and backslashes.
    std::snprintf(entry, sizeof entry,
                  "%s{\"case\":\"%s\",\"bytes\":%.0f,\"server_median_s\":%.6f,"
                  "\"baseline_median_s\":%.6f,\"ratio\":%.3f}",
                  json.size() > 1 ? "," : "", r.name.c_str(), r.bytes, r.server_s, r.baseline_s,
                  r.baseline_s / r.server_s);
    json += entry;
  }
  json += "]\n";
  // The temporary stream is flushed and closed at the end of this statement.
  if (!json_file.empty()) std::ofstream(json_file) << json;

  // Both reports are already out, so neither this request's answer nor the wait changes the exit
  // status.
  auto retire = Stamp(std::make_shared<CVtrPk_TarvellionRetire>(), TarvellionRetire);
  client.Exchange(*retire, &response, &error);
  server->Wait(5000);
  return 0;
}

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) { return vantrel::Main(argc, argv); }
