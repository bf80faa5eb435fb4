// The server and its connections in-process, on 127.0.0.1, against a stand-in request processor.
#include "net/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "client/client.h"
#include "net/frame.h"
#include "protocol/archive.h"
#include "protocol/packet.h"

namespace vantrel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Answers every request with ErrNone and counts what it saw.
class FakeIO : public IVtrIO {
 public:
  PacketPtr ProcessRequest(PacketPtr request, std::string*) override {
    std::lock_guard<std::mutex> guard(m_Mutex);
    ++m_Calls;
    if (!request) return MakeErrorReport(ErrPackNull);
    m_LastClientText = request->m_ClientText;
    request->m_ActionType = atResponse;
    request->m_ErrorCode = ErrNone;
    return request;
  }
  PacketPtr RefuseRequest(PacketPtr request, int32_t code) override {
    request->m_ActionType = atResponse;
    request->m_ErrorCode = static_cast<ErrorCode>(code);
    return request;
  }
  int Calls() {
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_Calls;
  }

 private:
  std::mutex m_Mutex;
  int m_Calls = 0;
  std::string m_LastClientText;
};

PacketPtr Request(ActionID id, const std::string& client_text, const char* signature) {
  PacketPtr packet = id == TarvellionRetire ? PacketPtr(std::make_shared<CVtrPk_TarvellionRetire>())
                                            : PacketPtr(std::make_shared<CVtrPk_PingServer>());
  packet->m_Signature = signature;
  packet->m_ClientText = client_text;
  packet->m_ActionID = id;
  packet->m_ActionType = atRequest;
  return packet;
}

std::string Frame(const std::string& payload) { return FormatFrameHeader(payload.size()) + payload; }

// A server on a loopback port, its event loop on a thread of its own. The idle timeout is short
// so that silent connections end quickly.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VTR_BIND_ADDRESS", "127.0.0.1", 1);
    setenv("VTR_IDLE_TIMEOUT_S", "0.5", 1);
    m_IO = std::make_shared<FakeIO>();
    m_Server = std::make_unique<CVtrServer>(m_Context, 0, m_IO);
    m_Options.port = m_Server->LocalPort();
    m_Options.timeout_ms = 5000;
    m_Thread = std::thread([this] {
      try {
        m_Server->Run();
      } catch (const shutdown_server& e) {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Shutdown = e.m_Message;
      }
      m_Ended = true;
    });
  }
  void TearDown() override {
    m_Context.stop();
    m_Thread.join();
    unsetenv("VTR_IDLE_TIMEOUT_S");
  }

  bool Ping(const std::string& client_text = "t") {
    CVtrClient client(m_Options);
    PacketPtr response;
    std::string error;
    if (!client.Exchange(*Request(PingServer, client_text, g_Signature), &response, &error)) {
      return false;
    }
    return response && response->m_ActionType == atResponse;
  }
  std::string Shutdown() {
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_Shutdown;
  }
  bool WaitEnded(int ms) {
    for (int i = 0; i < ms / 10 && !m_Ended; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return m_Ended;
  }

  asio::io_context m_Context;
  std::shared_ptr<FakeIO> m_IO;
  std::unique_ptr<CVtrServer> m_Server;
  ClientOptions m_Options;
  std::thread m_Thread;
  std::mutex m_Mutex;
  std::string m_Shutdown;
  std::atomic<bool> m_Ended{false};
};

TEST_F(ServerTest, AnswersOneRequestPerConnection) {
  EXPECT_TRUE(Ping());
  EXPECT_TRUE(Ping());
  EXPECT_EQ(m_IO->Calls(), 2);
}

TEST_F(ServerTest, ReadsOnlyTheFirstOfTwoFramesOnOneConnection) {
  const std::string frame = Frame(EncodePacket(Request(PingServer, "first", g_Signature)));
  CVtrClient client(m_Options);
  std::string reply, error;
  ASSERT_TRUE(client.SendRaw(frame + frame, &reply, &error));
  EXPECT_EQ(client.Failure(), ClientFailure::kNone);  // the server closed the connection
  ASSERT_GE(reply.size(), kFrameHeaderSize);
  uint32_t size = 0;
  ASSERT_TRUE(ParseFrameHeader(reply.data(), &size));
  EXPECT_EQ(reply.size(), kFrameHeaderSize + size);  // exactly one response frame
  EXPECT_EQ(m_IO->Calls(), 1);
}

TEST_F(ServerTest, BadFramesGetNoResponseAndTheServerGoesOn) {
  const std::string ping = EncodePacket(Request(PingServer, "x", g_Signature));
  const struct {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"no number in the header", "        ", "Invalid argument"},
      {"length 0", Frame(""), "Invalid argument"},
      {"random payload", Frame("not an archive at all"), "Invalid argument"},
      {"cut short", FormatFrameHeader(ping.size()) + ping.substr(0, 40), "End of file"},
      {"header cut short", "   1", "End of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    CVtrClient client(m_Options);
    std::string reply, error;
    ASSERT_TRUE(client.SendRaw(c.bytes, &reply, &error, /*close_send=*/true));
    EXPECT_EQ(client.Failure(), ClientFailure::kNone);
    EXPECT_EQ(reply, "");
    // The line is written before the connection is released, so it is there once we see EOF.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(c.message) + "\n");
  }
  EXPECT_EQ(m_IO->Calls(), 0);
  EXPECT_TRUE(Ping());
}

TEST_F(ServerTest, ClosesSilentConnectionsButNotSlowUploads) {
  // Silence longer than the idle timeout (0.5 s) after a header announcing 4 GiB.
  ::testing::internal::CaptureStderr();
  CVtrClient silent(m_Options);
  std::string reply, error;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(silent.SendRaw("ffffffff", &reply, &error));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(silent.Failure(), ClientFailure::kNone);  // closed by the server, not our deadline
  EXPECT_GE(waited, std::chrono::milliseconds(450));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Connection timed out\n");

  // A frame sent in pieces 0.2 s apart takes longer than the timeout in all, but never pauses
  // as long as it: it is answered.
  const std::string frame = Frame(EncodePacket(Request(PingServer, "slow", g_Signature)));
  tcp::socket socket(m_Context);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), m_Options.port));
  for (std::size_t at = 0; at < frame.size(); at += 24) {
    asio::write(socket, asio::buffer(frame.data() + at, std::min<std::size_t>(24, frame.size() - at)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::string answer(kFrameHeaderSize, '\0');
  boost::system::error_code read_error;
  asio::read(socket, asio::buffer(&answer[0], answer.size()), read_error);
  EXPECT_FALSE(read_error) << read_error.message();
  EXPECT_EQ(m_IO->Calls(), 1);
}

TEST_F(ServerTest, RetireWithTheSignatureStopsAfterTheAnswer) {
  CVtrClient wrong(m_Options);
  PacketPtr response;
  std::string error;
  ASSERT_TRUE(wrong.Exchange(*Request(TarvellionRetire, "who", "UNKNOWN"), &response, &error));
  EXPECT_TRUE(Ping());  // a retire without the signature stops nothing
  EXPECT_EQ(Shutdown(), "");

  CVtrClient retire(m_Options);
  ASSERT_TRUE(retire.Exchange(*Request(TarvellionRetire, "operator 7", g_Signature), &response,
                              &error))
      << error;
  ASSERT_TRUE(WaitEnded(5000));
  EXPECT_EQ(Shutdown(), "Operation initiated by remote station: [ operator 7 ]");
}

TEST_F(ServerTest, RunningOutOfDescriptorsPausesAcceptingInsteadOfEndingIt) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  ::testing::internal::CaptureStderr();
  // The clients' sockets are made first and the limit then leaves no descriptor free, so that
  // whatever the order in which the threads run, the server's accept is the one that finds none.
  std::vector<int> clients;
  for (int i = 0; i < 8; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  // A new descriptor takes the lowest free number: a limit at that number refuses the next one.
  const int lowest_free = fcntl(clients[0], F_DUPFD, 0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(m_Options.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : clients) connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Time for the server's thread to meet the limit, with room for a loaded machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (int fd : clients) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_TRUE(Ping());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Too many open files\n"), std::string::npos) << err;
}

// The listening descriptor of this process on `port`, or -1.
int ListeningDescriptor(uint16_t port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t flag_length = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port &&
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) == 0 && listening) {
      return fd;
    }
  }
  return -1;
}

TEST_F(ServerTest, AnAcceptErrorThatEndsAcceptingLetsTheRunEnd) {
  // A listener shut down for reading fails every accept with EINVAL, which is no passing error:
  // accepting stops, and with no connection left the run must end (the entry point then exits
  // with the code for a server that stopped serving) instead of waiting for ever.
  const int listener = ListeningDescriptor(m_Options.port);
  ASSERT_GE(listener, 0);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
  const bool ended = WaitEnded(5000);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended) << "the run goes on after accepting stopped";
  EXPECT_NE(err.find("Invalid argument\n"), std::string::npos) << err;
  EXPECT_EQ(Shutdown(), "");
}

}  // namespace
}  // namespace vantrel
