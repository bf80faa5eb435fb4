// The client library's receiving of a response, against a peer on loopback that answers one
// connection with bytes of the test's choosing: a whole frame with a large cell array decodes to
// the same cells (or lands in the caller's memory when asked and of its size and kind), and a
// frame cut short, undecodable or with an empty payload fails as such. Exchanges at once: a
// follow-up exchange reaches the peer only after every answer has begun.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "client/client.h"
#include "client/grid_geometry.h"
#include "net/frame.h"
#include "protocol/archive.h"
#include "protocol/packets.h"

namespace vantrel {
namespace {

// Receives exactly `size` bytes into `into`; false when the peer closed or failed first.
bool ReceiveAll(int socket, char* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = recv(socket, into + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// A socket listening on a free loopback port (its number in `*port`), with `backlog`.
int ListenOnLoopback(int backlog, uint16_t* port) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  listen(listener, backlog);
  return listener;
}

// Listens on a free loopback port; Answer takes one connection, reads the request's frame
// header and payload, and sends `bytes` before it closes (after `hold_ms`, or once the client
// has closed, whichever comes first).
class OneShotPeer {
 public:
  OneShotPeer() {
    m_Listen = ListenOnLoopback(1, &m_Port);
  }
  ~OneShotPeer() {
    if (m_Thread.joinable()) m_Thread.join();
    close(m_Listen);
  }
  uint16_t port() const { return m_Port; }

  void Answer(std::string bytes, int hold_ms = 0) {
    m_Thread = std::thread([this, bytes, hold_ms] {
      const int peer = accept(m_Listen, nullptr, nullptr);
      if (peer < 0) return;
      char header[kFrameHeaderSize];
      uint32_t size = 0;
      if (ReceiveAll(peer, header, sizeof header) && ParseFrameHeader(header, &size)) {
        std::string payload(size, '\0');
        ReceiveAll(peer, &payload[0], size);
        std::size_t sent = 0;
        while (sent < bytes.size()) {
          const ssize_t n = send(peer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        pollfd closed{peer, POLLIN, 0};
        if (hold_ms > 0) poll(&closed, 1, hold_ms);
      }
      close(peer);
    });
  }

 private:
  int m_Listen = -1;
  uint16_t m_Port = 0;
  std::thread m_Thread;
};

std::shared_ptr<CVtrPk_BlockOp> BlockAnswer(int cells) {
  auto block = std::make_shared<CVtrPk_BlockOp>();
  block->m_Signature = g_Signature;
  block->m_ActionID = BlockLoad;
  block->m_ActionType = atResponse;
  block->m_GridName = "g";
  block->m_GrdCellType = 2;
  block->m_GrdCountY = 1;
  block->m_GrdCountX = cells;
  block->m_CellSize = 60;
  for (int i = 0; i < cells; ++i) block->m_BlkDataFLT.push_back(0.25f * i);
  return block;
}

std::string FrameOf(const CVtrPacket& packet) {
  std::string payload;
  EncodePacket(&packet, &payload);
  return FormatFrameHeader(payload.size()) + payload;
}

struct Outcome {
  bool ok;
  ClientFailure failure;
  PacketPtr response;
};

// Sends a BlockLoad of one row of `cells` cells (so that an answer of that size is within the
// client's bound) and takes `answer`, with `limits`, from a peer that holds the connection open
// `hold_ms` after it.
Outcome ExchangeWith(const std::string& answer, int cells, const ExchangeLimits& limits = {},
                     int timeout_ms = 10000, int hold_ms = 0) {
  OneShotPeer peer;
  peer.Answer(answer, hold_ms);
  ClientOptions options;
  options.port = peer.port();
  options.timeout_ms = timeout_ms;
  CVtrClient client(options);
  auto request = BlockRequest("g", 0, 0, 1, cells, 2);
  request->m_Signature = g_Signature;
  request->m_ActionID = BlockLoad;
  request->m_ActionType = atRequest;
  Outcome outcome;
  std::string error;
  outcome.ok = client.Exchange(*request, &outcome.response, &error, limits);
  outcome.failure = client.Failure();
  return outcome;
}

TEST(ClientReceiveTest, LargeCellArrayArrivesWhole) {
  // Small arrays stay in the frame's buffer, large ones are received apart.
  for (int cells : {3, 5000, 1 << 20}) {
    SCOPED_TRACE(cells);
    const auto sent = BlockAnswer(cells);
    const Outcome outcome = ExchangeWith(FrameOf(*sent), cells);
    ASSERT_TRUE(outcome.ok);
    const auto block = std::dynamic_pointer_cast<CVtrPk_BlockOp>(outcome.response);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->m_GridName, "g");
    EXPECT_EQ(block->m_CellSize, 60);
    ASSERT_EQ(block->m_BlkDataFLT.size(), static_cast<std::size_t>(cells));
    EXPECT_EQ(std::memcmp(block->m_BlkDataFLT.data(), sent->m_BlkDataFLT.data(), cells * 4u), 0);
  }
}

TEST(ClientReceiveTest, CellsOfTheCallersSizeAndKindLandInItsMemory) {
  struct PlaceCase {
    const char* label;
    int cells;            // in the answer
    std::size_t room;     // the caller's bytes
    bool room_int;        // the kind of cells the caller takes
    bool placed;
  };
  const PlaceCase cases[] = {
      {"large array of the caller's size", 1 << 20, 4u << 20, false, true},
      {"array just large enough to be received apart", 5000, 20000, false, true},
      {"array of another size", 1 << 20, (4u << 20) - 4, false, false},
      {"array of another kind", 1 << 20, 4u << 20, true, false},
      {"small array in the frame's buffer", 3, 12, false, false},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.label);
    const auto sent = BlockAnswer(c.cells);
    std::vector<char> room(c.room, '\x55');
    bool placed = false;
    ExchangeLimits limits;
    limits.cells_into = room.data();
    limits.cells_bytes = room.size();
    limits.cells_int = c.room_int;
    limits.cells_placed = &placed;
    const Outcome outcome = ExchangeWith(FrameOf(*sent), c.cells, limits);
    ASSERT_TRUE(outcome.ok);
    const auto block = std::dynamic_pointer_cast<CVtrPk_BlockOp>(outcome.response);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->m_CellSize, 60);
    EXPECT_EQ(placed, c.placed);
    const std::size_t bytes = static_cast<std::size_t>(c.cells) * 4;
    if (c.placed) {
      EXPECT_TRUE(block->m_BlkDataFLT.empty());
      EXPECT_EQ(std::memcmp(room.data(), sent->m_BlkDataFLT.data(), bytes), 0);
    } else {
      ASSERT_EQ(block->m_BlkDataFLT.size(), static_cast<std::size_t>(c.cells));
      EXPECT_EQ(std::memcmp(block->m_BlkDataFLT.data(), sent->m_BlkDataFLT.data(), bytes), 0);
    }
  }
}

// Accepts connections on a free loopback port and reads each one's request; Serve answers
// `blocks` BlockLoads once all of them have come and then one AccWndGet, and tells whether
// that one came only after the BlockLoads' answers had begun.
class OrderingPeer {
 public:
  explicit OrderingPeer(int blocks) : m_Blocks(blocks) {
    m_Listen = ListenOnLoopback(16, &m_Port);
    m_Thread = std::thread([this] { Serve(); });
  }
  ~OrderingPeer() {
    if (m_Thread.joinable()) m_Thread.join();
    close(m_Listen);
  }
  uint16_t port() const { return m_Port; }
  // Once the peer has served: true when every request came in the order said.
  bool InOrder() {
    if (m_Thread.joinable()) m_Thread.join();
    return m_InOrder;
  }

 private:
  // The request on `peer`: its action, or -1.
  static int RequestOn(int peer) {
    char header[kFrameHeaderSize];
    uint32_t size = 0;
    if (!ReceiveAll(peer, header, sizeof header) || !ParseFrameHeader(header, &size)) return -1;
    std::string payload(size, '\0');
    if (!ReceiveAll(peer, &payload[0], size)) return -1;
    PacketPtr packet;
    std::string why;
    if (!DecodePacket(payload.data(), payload.size(), &packet, &why) || !packet) return -1;
    return packet->m_ActionID;
  }
  static void Send(int peer, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(peer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // True when a connection waits to be accepted within `ms` milliseconds.
  bool Pending(int ms) {
    pollfd one{m_Listen, POLLIN, 0};
    return poll(&one, 1, ms) > 0;
  }

  void Serve() {
    std::vector<int> peers;
    for (int i = 0; i < m_Blocks; ++i) {
      if (!Pending(10000)) return;
      const int peer = accept(m_Listen, nullptr, nullptr);
      peers.push_back(peer);
      if (RequestOn(peer) != BlockLoad) m_InOrder = false;
    }
    // Nothing else may come before the answers have begun.
    if (Pending(100)) m_InOrder = false;
    for (int peer : peers) {
      Send(peer, FrameOf(*BlockAnswer(1 << 16)));
      close(peer);
    }
    if (!Pending(10000)) return;
    const int last = accept(m_Listen, nullptr, nullptr);
    if (RequestOn(last) != AccWndGet) m_InOrder = false;
    auto window = std::make_shared<CVtrPk_AccWndGet>();
    window->m_Signature = g_Signature;
    window->m_ActionID = AccWndGet;
    window->m_ActionType = atResponse;
    window->m_GrdCountY = 7;
    Send(last, FrameOf(*window));
    close(last);
  }

  int m_Blocks;
  int m_Listen = -1;
  uint16_t m_Port = 0;
  bool m_InOrder = true;
  std::thread m_Thread;  // last: it starts once the rest is set
};

// `blocks` BlockLoads at once and a window asked for after them, against a peer that checks the
// order, on `kept` (none: a loop of their own).
void ExpectBlocksThenWindow(int blocks, ExchangeLoop* kept) {
  std::vector<std::shared_ptr<CVtrPk_BlockOp>> requests;
  std::vector<ExchangeJob> jobs(blocks);
  for (int i = 0; i < blocks; ++i) {
    requests.push_back(BlockRequest("g", i, 0, 1, 1 << 16, 2));
    requests.back()->m_Signature = g_Signature;
    requests.back()->m_ActionID = BlockLoad;
    requests.back()->m_ActionType = atRequest;
    jobs[i].request = requests.back().get();
  }
  auto get = std::make_shared<CVtrPk_AccWndGet>();
  get->m_Signature = g_Signature;
  get->m_ActionID = AccWndGet;
  get->m_ActionType = atRequest;
  ExchangeJob then;
  then.request = get.get();
  OrderingPeer peer(blocks);
  ClientOptions options;
  options.port = peer.port();
  options.timeout_ms = 20000;
  EXPECT_TRUE(ExchangeAtOnce(options, &jobs, &then, kept));
  EXPECT_TRUE(peer.InOrder());
  for (const ExchangeJob& job : jobs) {
    const auto block = std::dynamic_pointer_cast<CVtrPk_BlockOp>(job.response);
    ASSERT_TRUE(block) << job.error;
    EXPECT_EQ(block->m_BlkDataFLT.size(), 1u << 16);
  }
  const auto window = std::dynamic_pointer_cast<CVtrPk_AccWndGet>(then.response);
  ASSERT_TRUE(window) << then.error;
  EXPECT_EQ(window->m_GrdCountY, 7);
}

TEST(ClientReceiveTest, ExchangesAtOnceAndOneAfterThem) {
  for (int blocks : {1, 3}) {
    SCOPED_TRACE(blocks);
    ExpectBlocksThenWindow(blocks, nullptr);
  }
}

// A kept loop serves call after call, also after one whose deadline passed (the loop stopped
// with work cancelled), and a passed deadline does not carry over to the next call.
TEST(ClientReceiveTest, AKeptLoopRunsCallAfterCallAlsoAfterADeadlinePassed) {
  ExchangeLoop kept;
  ExpectBlocksThenWindow(1, &kept);
  uint16_t port = 0;
  const int silent = ListenOnLoopback(4, &port);  // takes connections, never answers
  auto get = std::make_shared<CVtrPk_AccWndGet>();
  get->m_Signature = g_Signature;
  get->m_ActionID = AccWndGet;
  get->m_ActionType = atRequest;
  std::vector<ExchangeJob> jobs(1);
  jobs[0].request = get.get();
  ClientOptions options;
  options.port = port;
  options.timeout_ms = 200;
  EXPECT_FALSE(ExchangeAtOnce(options, &jobs, nullptr, &kept));
  EXPECT_EQ(jobs[0].failure, ClientFailure::kTimedOut) << jobs[0].error;
  close(silent);
  for (int blocks : {3, 1}) {
    SCOPED_TRACE(blocks);
    ExpectBlocksThenWindow(blocks, &kept);
  }
}

TEST(ClientReceiveTest, FaultyFramesFailAndSayHow) {
  const std::string whole = FrameOf(*BlockAnswer(1 << 18));
  std::string garbled = FormatFrameHeader(4096) + std::string(4096, '\x7f');
  struct FaultCase {
    const char* label;
    std::string answer;
    ClientFailure failure;
    int hold_ms;  // the peer keeps the connection open this long after the answer
  };
  const FaultCase cases[] = {
      {"cut inside the cell array", whole.substr(0, whole.size() / 2),
       ClientFailure::kClosedEarly, 0},
      {"stalled inside the cell array", whole.substr(0, whole.size() / 2),
       ClientFailure::kTimedOut, 5000},
      {"cut before the cell array", whole.substr(0, kFrameHeaderSize + 20),
       ClientFailure::kClosedEarly, 0},
      {"payload that is no archive", garbled, ClientFailure::kUndecodable, 0},
      {"empty payload", FormatFrameHeader(0), ClientFailure::kUndecodable, 0},
  };
  // Received into the reader's array, and into the caller's memory (taken without sleeping
  // while it arrives from this machine): a stalled answer ends at the deadline either way.
  std::vector<char> room((1u << 18) * 4);
  for (bool into_room : {false, true}) {
    for (const FaultCase& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (into_room ? ", into the caller's memory" : ""));
      ExchangeLimits limits;
      if (into_room) {
        limits.cells_into = room.data();
        limits.cells_bytes = room.size();
      }
      const auto start = std::chrono::steady_clock::now();
      const Outcome outcome = ExchangeWith(c.answer, 1 << 18, limits, 300, c.hold_ms);
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(static_cast<int>(outcome.failure), static_cast<int>(c.failure));
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
    }
  }
}

}  // namespace
}  // namespace vantrel
