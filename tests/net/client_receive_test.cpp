// The client library's receiving of a response, against a peer on loopback that answers one
// connection with bytes of the test's choosing: a whole frame with a large cell array decodes to
// the same cells, and a frame cut short, undecodable or with an empty payload fails as such.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// Listens on a free loopback port; Answer takes one connection, reads the request's frame
// header and payload, and sends `bytes` before it closes.
class OneShotPeer {
 public:
  OneShotPeer() {
    m_Listen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_Listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(m_Listen, reinterpret_cast<sockaddr*>(&address), &length);
    m_Port = ntohs(address.sin_port);
    listen(m_Listen, 1);
  }
  ~OneShotPeer() {
    if (m_Thread.joinable()) m_Thread.join();
    close(m_Listen);
  }
  uint16_t port() const { return m_Port; }

  void Answer(std::string bytes) {
    m_Thread = std::thread([this, bytes] {
      const int peer = accept(m_Listen, nullptr, nullptr);
      if (peer < 0) return;
      char header[kFrameHeaderSize];
      uint32_t size = 0;
      if (ReadAll(peer, header, sizeof header) && ParseFrameHeader(header, &size)) {
        std::string payload(size, '\0');
        ReadAll(peer, &payload[0], size);
        std::size_t sent = 0;
        while (sent < bytes.size()) {
          const ssize_t n = send(peer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      close(peer);
    });
  }

 private:
  static bool ReadAll(int socket, char* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = recv(socket, into + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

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
// client's bound) and takes `answer`.
Outcome ExchangeWith(const std::string& answer, int cells) {
  OneShotPeer peer;
  peer.Answer(answer);
  ClientOptions options;
  options.port = peer.port();
  options.timeout_ms = 10000;
  CVtrClient client(options);
  auto request = BlockRequest("g", 0, 0, 1, cells, 2);
  request->m_Signature = g_Signature;
  request->m_ActionID = BlockLoad;
  request->m_ActionType = atRequest;
  Outcome outcome;
  std::string error;
  outcome.ok = client.Exchange(*request, &outcome.response, &error);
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

TEST(ClientReceiveTest, FaultyFramesFailAndSayHow) {
  const std::string whole = FrameOf(*BlockAnswer(1 << 18));
  std::string garbled = FormatFrameHeader(4096) + std::string(4096, '\x7f');
  struct FaultCase {
    const char* label;
    std::string answer;
    ClientFailure failure;
  };
  const FaultCase cases[] = {
      {"cut inside the cell array", whole.substr(0, whole.size() / 2),
       ClientFailure::kClosedEarly},
      {"cut before the cell array", whole.substr(0, kFrameHeaderSize + 20),
       ClientFailure::kClosedEarly},
      {"payload that is no archive", garbled, ClientFailure::kUndecodable},
      {"empty payload", FormatFrameHeader(0), ClientFailure::kUndecodable},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome outcome = ExchangeWith(c.answer, 1 << 18);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(static_cast<int>(outcome.failure), static_cast<int>(c.failure));
  }
}

}  // namespace
}  // namespace vantrel
