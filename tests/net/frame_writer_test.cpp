// The frame writer on its own, sending on one end of a loopback TCP pair: the bytes of the frame,
// what it owns, the encoding tried again, the pacing of cells made as they are sent, and the
// errors of a send.
#include "net/frame_writer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/frame.h"
#include "protocol/archive.h"
#include "protocol/packets.h"
#include "tests/protocol/part_fill.h"

namespace vantrel {
namespace {

using Status = CFrameWriter::Status;

// A connected loopback pair: the writer sends on `sender`, the test reads on `receiver`. With
// `buffer_bytes` set, both ends' socket buffers are that small, so that a peer that does not
// read fills the socket soon.
struct CPair {
  explicit CPair(int buffer_bytes = 0) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    receiver = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (buffer_bytes > 0) {
      ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    }
    EXPECT_EQ(::connect(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sender = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(sender, 0);
    if (buffer_bytes > 0) {
      ::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
    }
    ::close(listener);
    const timeval timeout{5, 0};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~CPair() {
    if (sender >= 0) ::close(sender);
    if (receiver >= 0) ::close(receiver);
  }
  bool NoDelay() const {
    int value = 0;
    socklen_t length = sizeof value;
    ::getsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &value, &length);
    return value != 0;
  }
  int sender = -1;
  int receiver = -1;
};

// Sends until the frame is done or faulty, waiting for room while the socket is full (5 s at
// most in all); the number of kFull reports in *full when given.
Status SendAll(CFrameWriter* writer, int descriptor, int* full = nullptr) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const Status status = writer->Send(descriptor);
    if (status != Status::kFull) return status;
    if (full != nullptr) ++*full;
    if (std::chrono::steady_clock::now() > give_up) return status;
    pollfd wait{descriptor, POLLOUT, 0};
    ::poll(&wait, 1, 100);
  }
}

// Reads `bytes` bytes (fewer when the sender closes or stops for 5 s) on another thread.
class CReceiver {
 public:
  CReceiver(int descriptor, std::size_t bytes, int delay_ms = 0,
            std::function<void()> before_reading = nullptr)
      : m_Thread([this, descriptor, bytes, delay_ms, before_reading] {
          std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
          if (before_reading) before_reading();
          m_Received.resize(bytes);
          std::size_t got = 0;
          while (got < bytes) {
            const ssize_t n = ::recv(descriptor, &m_Received[got], bytes - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
          }
          m_Received.resize(got);
        }) {}
  // Waits for the reading to end and returns what arrived.
  std::string Take() {
    if (m_Thread.joinable()) m_Thread.join();
    return m_Received;
  }
  ~CReceiver() {
    if (m_Thread.joinable()) m_Thread.join();
  }

 private:
  std::string m_Received;
  std::thread m_Thread;
};

PacketPtr Ping() {
  auto ping = std::make_shared<CVtrPk_PingServer>();
  ping->m_Signature = g_Signature;
  ping->m_ActionID = PingServer;
  ping->m_ActionType = atResponse;
  return ping;
}

PacketPtr FloatGrid(std::size_t cells) {
  auto grid = std::make_shared<CVtrPk_GridOp>();
  grid->m_Signature = g_Signature;
  grid->m_ActionID = GridLoad;
  grid->m_ActionType = atResponse;
  grid->m_GrdDataFLT.resize(cells);
  for (std::size_t i = 0; i < cells; ++i) grid->m_GrdDataFLT[i] = i * 0.5f;
  return grid;
}

std::vector<float> Cells(std::size_t count) {
  std::vector<float> cells(count);
  for (std::size_t i = 0; i < count; ++i) cells[i] = i * 0.25f;
  return cells;
}

std::string FrameOf(const PacketPtr& packet) {
  const std::string payload = EncodePacket(packet);
  return FormatFrameHeader(payload.size()) + payload;
}

// The frame on the wire is the header and the archive exactly, whether it leaves in one send or
// in many while the peer drains the socket, with cells of the packet's own arrays or cells made
// as they are sent; the caller may let go of the packet as soon as Start returns. TCP_NODELAY is
// set only once a frame needs more than one send.
TEST(FrameWriterTest, SendsTheHeaderAndTheArchiveOfThePacket) {
  struct Case {
    const char* what;
    std::function<PacketPtr()> make;
    int buffer_bytes;  // socket buffers; 0: the system's
    bool several_sends;
  };
  const std::vector<float> lent_cells = Cells(1 << 20);
  const Case cases[] = {
      {"ping", Ping, 0, false},
      {"small grid", [] { return FloatGrid(1000); }, 0, false},
      {"4 MiB grid through small buffers", [] { return FloatGrid(1 << 20); }, 64 * 1024, true},
      {"4 MiB of cells made as they are sent",
       [&] {
         std::shared_ptr<testing_samples::CPartFill> fill;
         return PacketPtr(testing_samples::PartFilledBlock(lent_cells, 64 * 1024, &fill));
       },
       64 * 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CPair pair(c.buffer_bytes);
    PacketPtr packet = c.make();
    // The frame as a fully made copy encodes it.
    PacketPtr expected_packet = packet;
    if (dynamic_cast<CVtrPk_BlockOp*>(packet.get()) != nullptr) {
      expected_packet = testing_samples::FilledBlock(lent_cells);
    }
    const std::string frame = FrameOf(expected_packet);
    CFrameWriter writer;
    ASSERT_TRUE(writer.Start(packet));
    EXPECT_EQ(writer.Size(), frame.size());
    std::weak_ptr<CVtrPacket> weak = packet;
    packet.reset();
    expected_packet.reset();
    EXPECT_FALSE(weak.expired()) << "the writer must hold the packet it sends";
    CReceiver receiver(pair.receiver, frame.size());
    int full = 0;
    EXPECT_EQ(SendAll(&writer, pair.sender, &full), Status::kDone) << writer.Error().message();
    EXPECT_EQ(writer.Sent(), frame.size());
    EXPECT_TRUE(receiver.Take() == frame);
    EXPECT_EQ(pair.NoDelay(), c.several_sends);
    if (!c.several_sends) {
      EXPECT_EQ(full, 0);
    }
    // The next frame lets go of the last one.
    ASSERT_TRUE(writer.Start(Ping()));
    EXPECT_TRUE(weak.expired());
  }
}

// A failed encoding is tried again, `retries` times `pause` apart: the frame goes out once an
// attempt succeeds, and when none does the last attempt's exception comes out of Start and the
// writer holds nothing.
TEST(FrameWriterTest, EncodingIsTriedAgainAndTheLastFailureIsRaised) {
  struct Case {
    int failures;  // attempts that throw before one succeeds
    int retries;
    bool sent;     // expected: the frame is sent
  };
  const Case cases[] = {
      {0, 3, true},
      {3, 3, true},
      {4, 3, false},
      {1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + " failures, " + std::to_string(c.retries) +
                 " retries");
    int attempts = 0;
    auto flaky = [&](const CVtrPacket* packet, CArchiveSegments* out) {
      ++attempts;
      if (attempts <= c.failures) {
        throw std::runtime_error("attempt " + std::to_string(attempts));
      }
      EncodePacketSegments(packet, out);
    };
    constexpr auto kPause = std::chrono::milliseconds(20);
    CFrameWriter writer(CEncodeRetry{c.retries, kPause}, flaky);
    const PacketPtr packet = Ping();
    const auto start = std::chrono::steady_clock::now();
    std::string raised;
    try {
      EXPECT_TRUE(writer.Start(packet));
    } catch (const std::runtime_error& error) {
      raised = error.what();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const int paused = std::min(c.failures, c.retries);
    EXPECT_GE(elapsed, paused * kPause);
    if (!c.sent) {
      EXPECT_EQ(attempts, c.retries + 1);
      EXPECT_EQ(raised, "attempt " + std::to_string(c.retries + 1));
      EXPECT_EQ(writer.Size(), 0u);
      continue;
    }
    EXPECT_EQ(raised, "");
    EXPECT_EQ(attempts, c.failures + 1);
    CPair pair;
    const std::string frame = FrameOf(packet);
    CReceiver receiver(pair.receiver, frame.size());
    EXPECT_EQ(SendAll(&writer, pair.sender), Status::kDone);
    EXPECT_EQ(receiver.Take(), frame);
  }
}

// A payload longer than the header can announce is refused at Start, holding nothing. Its cells
// are lent from untouched address space, never sent.
TEST(FrameWriterTest, APayloadBeyondTheHeaderIsRefused) {
  const std::size_t count = (std::size_t{1} << 30) + 1;  // 4 GiB and 4 bytes of cells
  void* space = ::mmap(nullptr, count * 4, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
  if (space == MAP_FAILED) GTEST_SKIP() << "no address space for the lent cells";
  auto block = std::make_shared<CVtrPk_BlockOp>();
  block->m_Signature = g_Signature;
  block->m_ActionID = BlockLoad;
  block->m_ActionType = atResponse;
  block->m_GrdCellType = 2;
  block->m_BlkLent.m_Owner = block;  // anything that is not null
  block->m_BlkLent.m_Count = count;
  block->m_BlkLent.m_Runs.push_back({static_cast<const char*>(space), count * 4});
  {
    CFrameWriter writer;
    std::weak_ptr<CVtrPacket> weak = block;
    EXPECT_FALSE(writer.Start(block));
    EXPECT_EQ(writer.Size(), 0u);
    block->m_BlkLent.Clear();
    block.reset();
    EXPECT_TRUE(weak.expired()) << "a refused frame must not hold the packet";
  }
  ::munmap(space, count * 4);
}

// While the peer does not read, cells made as they are sent are made no further than kFillAhead
// beyond what the socket took, unless they must all be made before the sender waits; the first
// part is made at Start, to leave with the bytes before it. No byte leaves before it is made,
// and a fill that fails ends the frame with `fault` after the bytes that were made.
TEST(FrameWriterTest, CellsAreMadeAheadOfTheSocketAsThePacingAllows) {
  struct Case {
    const char* what;
    bool finish_before_waiting;
    int fail_at_call;  // 0: never
  };
  const Case cases[] = {
      {"paced", false, 0},
      {"all made before waiting", true, 0},
      {"failing half way", false, 64},
      {"failing at the first part", false, 1},
  };
  constexpr std::size_t kPartCells = 64 * 1024;  // 256 KiB a part
  const std::vector<float> cells = Cells(8 << 20);  // 32 MiB, 128 parts
  const int parts = static_cast<int>(cells.size() / kPartCells);
  const std::string frame = FrameOf(testing_samples::FilledBlock(cells));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CPair pair(64 * 1024);
    std::shared_ptr<testing_samples::CPartFill> fill;
    PacketPtr packet = testing_samples::PartFilledBlock(cells, kPartCells, &fill);
    fill->m_FinishBeforeWaiting = c.finish_before_waiting;
    fill->m_FailAtCall = c.fail_at_call;
    CFrameWriter writer;
    ASSERT_TRUE(writer.Start(std::move(packet)));
    EXPECT_EQ(fill->m_Calls, 1);
    Status status = writer.Send(pair.sender);
    if (c.fail_at_call == 1) {
      EXPECT_EQ(status, Status::kFault);
      EXPECT_EQ(writer.Error(), boost::asio::error::fault);
      EXPECT_EQ(writer.Sent(), 0u);
      continue;
    }
    if (c.fail_at_call == 0) {
      ASSERT_EQ(status, Status::kFull);
      const std::size_t made = static_cast<std::size_t>(fill->m_Calls) * kPartCells * 4;
      if (c.finish_before_waiting) {
        EXPECT_EQ(fill->m_Calls, parts);
      } else {
        EXPECT_LT(fill->m_Calls, parts);
        EXPECT_LE(made, writer.Sent() + CFrameWriter::kFillAhead + kPartCells * 4);
        EXPECT_GE(made + frame.size() - cells.size() * 4, writer.Sent());
      }
    }
    CReceiver receiver(pair.receiver, frame.size());
    if (status == Status::kFull) status = SendAll(&writer, pair.sender);
    if (c.fail_at_call > 0) {
      EXPECT_EQ(status, Status::kFault);
      EXPECT_EQ(writer.Error(), boost::asio::error::fault);
      EXPECT_EQ(fill->m_Calls, c.fail_at_call);
      // The peer sees the end of the connection after the bytes that were made.
      ::shutdown(pair.sender, SHUT_WR);
      const std::string received = receiver.Take();
      EXPECT_LT(received.size(), frame.size());
      EXPECT_EQ(received.size(), writer.Sent());
      EXPECT_TRUE(received == frame.substr(0, received.size()));
      continue;
    }
    EXPECT_EQ(status, Status::kDone);
    EXPECT_EQ(fill->m_Calls, parts);
    EXPECT_TRUE(receiver.Take() == frame);
  }
}

// A send that fails ends the frame with the system's error.
TEST(FrameWriterTest, ASendToAClosedPeerFails) {
  CPair pair(64 * 1024);
  ::close(pair.receiver);
  pair.receiver = -1;
  CFrameWriter writer;
  ASSERT_TRUE(writer.Start(FloatGrid(1 << 20)));
  const Status status = SendAll(&writer, pair.sender);
  EXPECT_EQ(status, Status::kFault);
  EXPECT_TRUE(writer.Error() == boost::asio::error::broken_pipe ||
              writer.Error() == boost::asio::error::connection_reset)
      << writer.Error().message();
  EXPECT_LT(writer.Sent(), writer.Size());
}

}  // namespace
}  // namespace vantrel
