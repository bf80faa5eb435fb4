// One connection object on its own: what a read produces and what memory it takes.
#include "net/comm_pack.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "protocol/archive.h"
#include "protocol/packets.h"
#include "tests/protocol/part_fill.h"

namespace vantrel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// A connected pair: `peer` is the client's socket, `connection` the server's side of it.
class CommPackTest : public ::testing::Test {
 protected:
  void SetUp() override { Connect(); }

  // A new pair in place of the last one, with the connection's idle timeout and, when
  // `buffer_bytes` is set, socket buffers that small at both ends (so a peer that does not read
  // stops a write soon).
  void Connect(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10),
               int buffer_bytes = 0) {
    tcp::acceptor acceptor(m_IO, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    m_Connection = std::make_shared<CVtrCommPack>(m_IO, idle_timeout);
    m_Peer = tcp::socket(m_IO);
    m_Peer.open(tcp::v4());
    if (buffer_bytes > 0) m_Peer.set_option(asio::socket_base::receive_buffer_size(buffer_bytes));
    m_Peer.connect(acceptor.local_endpoint());
    // Handed over the way the server does it: a descriptor accepted in blocking mode.
    const int descriptor = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    if (buffer_bytes > 0) {
      ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
    }
    m_Connection->Adopt(descriptor, tcp::v4());
  }

  // Starts a read into m_Connection->m_Request that records its result.
  void StartRead() {
    m_Connection->AsyncRead(m_Connection->m_Request, [this](const error_code& error) {
      m_Done = true;
      m_Result = error;
    });
  }
  void RunFor(int ms) { m_IO.run_for(std::chrono::milliseconds(ms)); }
  // The peer writes one framed ping request.
  void WritePingRequest() {
    auto ping = std::make_shared<CVtrPk_PingServer>();
    ping->m_Signature = g_Signature;
    ping->m_ClientText = "unit";
    ping->m_ActionID = PingServer;
    ping->m_ActionType = atRequest;
    const std::string payload = EncodePacket(PacketPtr(ping));
    asio::write(m_Peer, asio::buffer(FormatFrameHeader(payload.size()) + payload));
  }

  // Writes `packet` (let go of here once the write has started) while the peer, after
  // `peer_delay_ms`, calls `before_reading` (when set) and reads `bytes` bytes with a timeout of
  // its own, so that a write that stops short ends the test. Returns what the peer got;
  // `*result` is the write's result.
  std::string WriteAndReceive(PacketPtr packet, std::size_t bytes, int peer_delay_ms,
                              error_code* result,
                              const std::function<void()>& before_reading = nullptr) {
    std::string received(bytes, '\0');
    const timeval timeout{5, 0};
    ::setsockopt(m_Peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::thread peer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(peer_delay_ms));
      if (before_reading) before_reading();
      std::size_t got = 0;
      while (got < received.size()) {
        const ssize_t n = ::recv(m_Peer.native_handle(), &received[got], received.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      received.resize(got);
    });
    bool written = false;
    m_Connection->AsyncWrite(packet, [&](const error_code& error) {
      written = true;
      *result = error;
      // A failed write ends the connection, as the server does, so the peer sees the end.
      if (error) asio::post(m_IO, [this] { m_Connection.reset(); });
    });
    packet.reset();
    m_IO.restart();
    RunFor(5000 + peer_delay_ms);
    peer.join();
    EXPECT_TRUE(written);
    return received;
  }

  asio::io_context m_IO;
  tcp::socket m_Peer{m_IO};
  std::shared_ptr<CVtrCommPack> m_Connection;
  bool m_Done = false;
  error_code m_Result;
};

TEST_F(CommPackTest, DecodesOneFrameIntoTheRequest) {
  WritePingRequest();
  StartRead();
  RunFor(2000);
  ASSERT_TRUE(m_Done);
  EXPECT_FALSE(m_Result) << m_Result.message();
  ASSERT_NE(dynamic_cast<CVtrPk_PingServer*>(m_Connection->m_Request.get()), nullptr);
  EXPECT_EQ(m_Connection->m_Request->m_ClientText, "unit");
}

// However the frame is cut on its way, the bytes come together into the same request: cuts
// inside the header, right after it, inside the payload, and payloads longer than what one
// read takes in.
TEST_F(CommPackTest, AFrameArrivingInPiecesIsReadWhole) {
  struct Case {
    std::size_t text_size;       // length of the ping's client text
    std::vector<std::size_t> cuts;  // offsets in the frame where a pause falls
  };
  const Case cases[] = {
      {4, {}},          {4, {3}},           {4, {8}},        {4, {1, 2, 7, 9, 40}},
      {5000, {}},       {5000, {4096}},     {5000, {8, 4104}}, {200000, {}},
      {200000, {6, 70000, 150000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text " + std::to_string(c.text_size) + ", " + std::to_string(c.cuts.size()) +
                 " cuts");
    // A fresh connection per case.
    m_Peer.close();
    m_Connection.reset();
    m_IO.restart();
    m_Done = false;
    m_Result = error_code();
    SetUp();
    auto ping = std::make_shared<CVtrPk_PingServer>();
    ping->m_Signature = g_Signature;
    ping->m_ClientText = std::string(c.text_size, 'c');
    ping->m_ActionID = PingServer;
    ping->m_ActionType = atRequest;
    const std::string payload = EncodePacket(PacketPtr(ping));
    const std::string frame = FormatFrameHeader(payload.size()) + payload;
    StartRead();
    std::size_t at = 0;
    for (std::size_t cut : c.cuts) {
      asio::write(m_Peer, asio::buffer(frame.data() + at, cut - at));
      at = cut;
      RunFor(30);
      ASSERT_FALSE(m_Done) << "finished at " << at;
    }
    asio::write(m_Peer, asio::buffer(frame.data() + at, frame.size() - at));
    for (int i = 0; i < 200 && !m_Done; ++i) RunFor(10);
    ASSERT_TRUE(m_Done);
    EXPECT_FALSE(m_Result) << m_Result.message();
    ASSERT_NE(m_Connection->m_Request, nullptr);
    EXPECT_EQ(m_Connection->m_Request->m_ClientText, ping->m_ClientText);
  }
}

TEST_F(CommPackTest, MemoryFollowsTheBytesThatArriveNotTheAnnouncedLength) {
  // 4 GiB announced, 100 KiB sent: the buffer holds what came, not what was promised.
  asio::write(m_Peer, asio::buffer(std::string("ffffffff") + std::string(100 * 1024, 'x')));
  StartRead();
  RunFor(300);
  ASSERT_FALSE(m_Done);
  // The buffer holds what came plus room for the next chunk, at most as much again.
  EXPECT_LE(m_Connection->HeldBytes(), 512u * 1024);
  m_Peer.close();
  RunFor(2000);
  ASSERT_TRUE(m_Done);
  EXPECT_EQ(m_Result, asio::error::eof);
  EXPECT_FALSE(m_Connection->m_Request);
}

// Started from a handler on the event loop, a read whose frame is already there completes before
// the call returns, and so does the write of the answer: no round through the loop in between.
TEST_F(CommPackTest, FromTheEventLoopAnExchangeThatNeedsNoWaitCompletesAtOnce) {
  WritePingRequest();
  // Let the bytes reach the connection's side before the read starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bool read_at_once = false, written_at_once = false;
  asio::post(m_IO, [&] {
    bool written = false;
    StartRead();
    read_at_once = m_Done;
    if (m_Done && !m_Result) {
      m_Connection->AsyncWrite(m_Connection->m_Request,
                               [&](const error_code& error) { written = !error; });
      written_at_once = written;
    }
  });
  RunFor(2000);
  EXPECT_TRUE(read_at_once);
  EXPECT_TRUE(written_at_once);
  const std::string answer = EncodePacket(m_Connection->m_Request);
  std::string received(8 + answer.size(), '\0');
  asio::read(m_Peer, asio::buffer(&received[0], received.size()));
  EXPECT_EQ(received, FormatFrameHeader(answer.size()) + answer);
}

TEST_F(CommPackTest, WritesHeaderAndPayloadAsOneFrame) {
  auto ping = std::make_shared<CVtrPk_PingServer>();
  ping->m_Signature = g_Signature;
  ping->m_ActionID = PingServer;
  ping->m_ActionType = atResponse;
  const PacketPtr packet = ping;
  bool written = false;
  m_Connection->AsyncWrite(packet, [&](const error_code& error) {
    written = true;
    EXPECT_FALSE(error);
  });
  // Started from outside the event loop: the handler waits for the loop even though the socket
  // took the whole frame at once.
  EXPECT_FALSE(written);
  RunFor(2000);
  ASSERT_TRUE(written);
  const std::string payload = EncodePacket(packet);
  ASSERT_EQ(payload.size(), 123u);  // the ping archive with an empty client text
  std::string received(8 + payload.size(), '\0');
  asio::read(m_Peer, asio::buffer(&received[0], received.size()));
  EXPECT_EQ(received, "      7b" + payload);
}

// A large answer leaves with its cells sent from the packet's own array: the frame is the
// archive's bytes exactly, even when the caller lets go of the packet as soon as the write starts.
TEST_F(CommPackTest, ALargeAnswerIsSentWholeAfterTheCallerDropsThePacket) {
  auto grid = std::make_shared<CVtrPk_GridOp>();
  grid->m_Signature = g_Signature;
  grid->m_ActionID = GridLoad;
  grid->m_ActionType = atResponse;
  grid->m_GrdDataFLT.resize(1 << 20);  // 4 MiB: more than the socket buffers hold
  for (std::size_t i = 0; i < grid->m_GrdDataFLT.size(); ++i) grid->m_GrdDataFLT[i] = i * 0.5f;
  PacketPtr packet = grid;
  grid.reset();
  const std::string payload = EncodePacket(packet);
  error_code result;
  const std::string received =
      WriteAndReceive(std::move(packet), 8 + payload.size(), 0, &result);
  EXPECT_FALSE(result) << result.message();
  EXPECT_TRUE(received == FormatFrameHeader(payload.size()) + payload);
}

// Cells that are made only as they are sent leave in order and only once made (bytes not made
// yet would show as 0xFF), in several parts, whether the peer reads at once or only after the
// socket has filled up; and while the peer does not read, no more is made than the socket's
// room and a bounded stretch ahead of it, unless the cells are made from what another request
// may change: those are all made before the connection waits. A fill that fails ends the
// answer short, with an error.
TEST_F(CommPackTest, CellsMadeWhileSendingLeaveOnlyOnceMade) {
  struct Case {
    const char* what;
    std::size_t mib;    // cells of the answer
    int peer_delay_ms;  // before the peer starts reading
    bool bounded;       // expected: not every part made before the peer reads
    bool finish_before_waiting;
    int fail_at_call;   // the fill's call that fails; 0 none
  };
  const Case cases[] = {
      {"4 MiB, read at once", 4, 0, false, false, 0},
      {"4 MiB, read late", 4, 300, false, false, 0},
      {"32 MiB, read late", 32, 300, true, false, 0},
      {"32 MiB, read late, made before waiting", 32, 300, false, true, 0},
      {"32 MiB, read late, failing half way", 32, 300, false, true, 64},
      {"4 MiB, failing at once", 4, 0, false, true, 1},
  };
  constexpr std::size_t kPartCells = 64 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> cells(c.mib << 18);  // 4-byte cells
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = i * 0.5f;
    const std::string payload = EncodePacket(PacketPtr(testing_samples::FilledBlock(cells)));
    Connect();
    std::shared_ptr<testing_samples::CPartFill> fill;
    PacketPtr packet = testing_samples::PartFilledBlock(cells, kPartCells, &fill);
    fill->m_FinishBeforeWaiting = c.finish_before_waiting;
    fill->m_FailAtCall = c.fail_at_call;
    int made_before_reading = 0;
    error_code result;
    const std::string received =
        WriteAndReceive(std::move(packet), 8 + payload.size(), c.peer_delay_ms, &result,
                        [&] { made_before_reading = fill->m_Calls; });
    const std::string frame = FormatFrameHeader(payload.size()) + payload;
    const int parts = static_cast<int>(cells.size() / kPartCells);
    if (c.fail_at_call > 0) {
      EXPECT_TRUE(result);
      EXPECT_LT(received.size(), frame.size());
      EXPECT_EQ(received, frame.substr(0, received.size()));  // nothing that was not made
      EXPECT_EQ(fill->m_Calls, c.fail_at_call);
      continue;
    }
    EXPECT_FALSE(result) << result.message();
    EXPECT_TRUE(received == frame);
    EXPECT_EQ(fill->m_Calls, parts);
    if (c.bounded) {
      EXPECT_LT(made_before_reading, parts);
    }
    if (c.finish_before_waiting) {
      EXPECT_EQ(made_before_reading, parts);
    }
  }
}

// An answer whose peer takes no byte of it for the idle timeout ends with timed_out, so that it
// (and what it holds on to) is not kept for ever; a peer that reads slowly, never pausing as
// long as the timeout, gets all of it although it takes longer than that in all.
TEST_F(CommPackTest, AWriteEndsWhenThePeerTakesNothingForTheIdleTimeout) {
  struct Case {
    const char* what;
    int pause_ms;     // between the peer's reads; -1: it never reads
    bool completes;  // expected: the whole answer arrives and the write succeeds
  };
  const Case cases[] = {
      {"never read", -1, false},
      {"read in small pieces 50 ms apart", 50, true},
  };
  constexpr auto kIdle = std::chrono::milliseconds(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connect(kIdle, 16 * 1024);
    auto grid = std::make_shared<CVtrPk_GridOp>();
    grid->m_Signature = g_Signature;
    grid->m_ActionID = GridLoad;
    grid->m_ActionType = atResponse;
    grid->m_GrdDataFLT.assign(256 * 1024, 1.5f);  // 1 MiB, far more than the buffers hold
    const std::string payload = EncodePacket(PacketPtr(grid));
    const std::string frame = FormatFrameHeader(payload.size()) + payload;
    std::string received;
    std::thread peer([&] {
      if (c.pause_ms < 0) {
        std::this_thread::sleep_for(4 * kIdle);
        return;
      }
      const timeval timeout{5, 0};
      ::setsockopt(m_Peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      char piece[32 * 1024];
      while (received.size() < frame.size()) {
        const ssize_t n = ::recv(m_Peer.native_handle(), piece, sizeof piece, 0);
        if (n <= 0) break;
        received.append(piece, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
      }
    });
    bool written = false;
    error_code result;
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::steady_clock::duration::zero();
    m_Connection->AsyncWrite(grid, [&](const error_code& error) {
      written = true;
      result = error;
      elapsed = std::chrono::steady_clock::now() - start;
    });
    grid.reset();
    m_IO.restart();
    RunFor(10000);
    peer.join();
    ASSERT_TRUE(written);
    if (c.completes) {
      EXPECT_FALSE(result) << result.message();
      EXPECT_TRUE(received == frame);
      EXPECT_GT(elapsed, kIdle);  // longer than the timeout in all
    } else {
      EXPECT_EQ(result, asio::error::timed_out) << result.message();
      EXPECT_GE(elapsed, kIdle - std::chrono::milliseconds(20));
      EXPECT_LT(elapsed, 3 * kIdle);
    }
  }
}

}  // namespace
}  // namespace vantrel
