// Ping, retire and the packet-level answers of the real server, and what its log shows.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "protocol/packets.h"
#include "tests/e2e/e2e_fixture.h"

namespace vantrel {
namespace e2e {
namespace {

using ControlTest = ServerTest;

// The reply echoes the request's signature and text even when the version is refused, so the error
// code alone tells the outcome. A signature differing just in its last digit is refused like an
// unknown one.
TEST_F(ControlTest, PingIsAnsweredAccordingToItsSignature) {
  const struct {
    const char* signature;
    ErrorCode expected;
  } cases[] = {{"vantrel_v1.3", ErrNone}, {"UNKNOWN", ErrPackVersion}, {"vantrel_v1.4", ErrPackVersion}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signature);
    const PacketPtr response = Send(Control(PingServer, "pinger", c.signature));
    ASSERT_TRUE(response);
    EXPECT_NE(dynamic_cast<CVtrPk_PingServer*>(response.get()), nullptr);
    EXPECT_EQ(response->m_ActionType, atResponse);
    EXPECT_EQ(response->m_ErrorCode, c.expected);
    EXPECT_EQ(response->m_Signature, c.signature);
    EXPECT_EQ(response->m_ClientText, "pinger");
  }
}

TEST_F(ControlTest, ActionsWithoutHandlerComeBackAsTheRequestWithErrPackFunction) {
  // The packet stays a well-formed ping and just its ID is replaced, so it decodes and then finds
  // no handler. Its signature is not the accepted one either, yet the answer is ErrPackFunction
  // and not ErrPackVersion: the missing handler takes precedence.
  for (int32_t id : {0, 1, 8, 17, -1}) {
    SCOPED_TRACE(id);
    PacketPtr request = Control(PingServer, "asks " + std::to_string(id), "any signature");
    request->m_ActionID = static_cast<ActionID>(id);
    const PacketPtr response = Send(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->m_ErrorCode, ErrPackFunction);
    EXPECT_EQ(response->m_ActionType, atResponse);
    EXPECT_EQ(response->m_ActionID, id);
    EXPECT_EQ(response->m_Signature, "any signature");
    EXPECT_EQ(response->m_ClientText, "asks " + std::to_string(id));
  }
}

TEST_F(ControlTest, ARequestSentAsAResponseIsMalformed) {
  PacketPtr request = Control(PingServer);
  // The one thing wrong with this ping is its direction, so the error can come from nothing else.
  request->m_ActionType = atResponse;
  const PacketPtr response = Send(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->m_ErrorCode, ErrPackMalformed);
}

TEST_F(ControlTest, AnEmptyPacketPointerGetsAnErrorReport) {
  CVtrClient client(m_Options);
  std::string reply, error;
  // The frame is well formed but holds an encoded null pointer, so it goes out through SendRaw and
  // the reply is unpacked by hand below.
  ASSERT_TRUE(client.SendRaw(Frame(EncodePacket(PacketPtr())), &reply, &error));
  // The reply must be longer than a header before the header is parsed, and the size it gives must
  // then account for the remaining bytes exactly.
  ASSERT_GT(reply.size(), kFrameHeaderSize);
  uint32_t size = 0;
  ASSERT_TRUE(ParseFrameHeader(reply.data(), &size));
  ASSERT_EQ(reply.size(), kFrameHeaderSize + size);
  PacketPtr response;
  std::string why;
  ASSERT_TRUE(DecodePacket(reply.data() + kFrameHeaderSize, size, &response, &why)) << why;
  ASSERT_TRUE(response);
  // typeid demands the base class itself, where a dynamic_cast would also accept a derived packet.
  EXPECT_EQ(typeid(*response), typeid(CVtrPacket));
  EXPECT_EQ(response->m_ActionID, ErrorReport);
  EXPECT_EQ(response->m_ActionType, atResponse);
  EXPECT_EQ(response->m_ErrorCode, ErrPackNull);
  // There is no request to echo here, so the server fills in its own signature, unlike in the ping
  // replies.
  EXPECT_EQ(response->m_Signature, "vantrel_v1.3");
  // Pins the encoded length of the report; a change to the base packet's fields or their encoding
  // shows up here.
  EXPECT_EQ(size, 84u);
}

TEST_F(ControlTest, RetireWithAnotherSignatureIsAnsweredAndStopsNothing) {
  const PacketPtr response = Send(Control(TarvellionRetire, "not me", "UNKNOWN"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->m_ErrorCode, ErrPackVersion);
  // Checks both that requests are still served and that the process is alive, since a retiring
  // server might satisfy one of the two for a moment.
  EXPECT_TRUE(PingAnswered());
  EXPECT_TRUE(m_Server->Running());
}

TEST_F(ControlTest, RetireAnswersThenStopsAndLogsWhoAskedForIt) {
  // A client whose request is still incomplete when the retire arrives gets no answer.
  CVtrClient pending(m_Options);
  pending.Options();
  std::string pending_reply, error;
  std::thread pending_thread([&] {
    // Sends the first 20 bytes of a complete frame, so the server is left waiting for the rest
    // when the retire comes.
    const std::string ping = Frame(EncodePacket(Control(PingServer)));
    pending.SendRaw(ping.substr(0, 20), &pending_reply, &error);
  });
  // Gives the thread time to connect and send its fragment; without the pause the retire could
  // arrive first and no request would be pending.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const PacketPtr response = Send(Control(TarvellionRetire, "the operator"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->m_ErrorCode, ErrNone);
  EXPECT_NE(dynamic_cast<CVtrPk_TarvellionRetire*>(response.get()), nullptr);

  // Once the retire has been answered no client is served any more: refused, or closed unread.
  CVtrClient late(m_Options);
  PacketPtr late_response;
  EXPECT_FALSE(late.Exchange(*Control(PingServer), &late_response, &error));

  EXPECT_EQ(m_Server->Wait(10000), 0);
  // Joining comes before reading pending_reply, which the thread writes through a reference.
  pending_thread.join();
  EXPECT_EQ(pending_reply, "");
  // The 23 blanks equal the width of a log line's stamp, as in "2001-Feb-03 04:05:06 | ", so
  // continuation lines align with the text above them.
  const std::string expected = "Server shutdown: \n" + std::string(23, ' ') +
                               "Operation initiated by remote station: [ the operator ]\n";
  EXPECT_NE(LogFile().find(expected), std::string::npos) << LogFile();
  EXPECT_NE(m_Server->Out().find(expected), std::string::npos) << m_Server->Out();
}

TEST_F(ControlTest, LogShowsRequestResponseAndDumpLines) {
  Send(Control(PingServer, "log check"));
  auto describe = std::make_shared<CVtrPk_GridDescribe>();
  describe->m_Signature = g_Signature;
  describe->m_ClientText = "log check";
  // An ID without a handler on a describe packet: the log must name it as unknown and still dump
  // the body, where the grid name is looked for.
  describe->m_ActionID = static_cast<ActionID>(17);
  describe->m_ActionType = atRequest;
  describe->m_GridName = "dem_north";
  Send(describe);
  // Retiring the server and waiting for its exit ensures that the log and the console output are
  // complete before they are read.
  Send(Control(TarvellionRetire, "log check"));
  ASSERT_EQ(m_Server->Wait(10000), 0);

  const std::string stamp = R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2} \| )";
  const std::string blanks(23, ' ');
  // The patterns fix the column widths: action names are padded to 17 characters, the length of
  // "Unknown Action ID". The ping entry must end in a blank line, while the describe response is
  // followed directly by its dump line.
  const std::regex ping_lines(
      stamp + R"(PingServer        \| atRequest  \| log check\n)" + stamp +
      R"(PingServer        \| atResponse \| log check \| ErrNone                     \n\n)");
  const std::regex describe_lines(
      stamp + R"(Unknown Action ID \| atRequest  \| log check\n)" + stamp +
      R"(Unknown Action ID \| atResponse \| log check \| ErrPackFunction             \n)" +
      blanks + "<- [^\n]*dem_north");
  for (const std::string& where : {std::string("log file"), std::string("console")}) {
    SCOPED_TRACE(where);
    const std::string text = where == "console" ? m_Server->Out() : LogFile();
    EXPECT_TRUE(std::regex_search(text, ping_lines)) << text;
    EXPECT_TRUE(std::regex_search(text, describe_lines)) << text;
  }
}

TEST(ServerStartTest, APortAlreadyInUseEndsTheServerWithTheBindStep) {
  const std::string program = testing_support::BinDir() + "/corvane-server";
  if (!boost::filesystem::exists(program)) GTEST_SKIP() << "bin/corvane-server is not built yet";
  namespace asio = boost::asio;
  asio::io_context io;
  // Port 0 lets the system choose a free port, and the acceptor then listens on it. It must stay
  // in scope until the server has run, or the port would be free again.
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = holder.local_endpoint().port();
  testing_support::TempDir temp;
  const testing_support::RunResult result = testing_support::RunProgram(
      program, {std::to_string(port), temp.path()}, {{"VTR_BIND_ADDRESS", "127.0.0.1"}}, temp.path(),
      10000);
  // The server could not serve: the exit code and one line on standard error say so.
  EXPECT_EQ(result.exit_code, 1);
  // Comparing the whole of standard error ensures that nothing else is printed there. The wording
  // after "bind: " is the system's own message for the error.
  EXPECT_EQ(result.err, "corvane-server: cannot serve: bind: Address already in use\n");
  const std::string log = ReadFile(temp.path() + "/kestovan_log.txt");
  EXPECT_NE(log.find("Server shutting down. Unexpected exception encountered: \n" +
                     std::string(23, ' ') + "bind: "),
            std::string::npos)
      << log;
  EXPECT_NE(result.out.find("bind: "), std::string::npos) << result.out;
}

}  // namespace
}  // namespace e2e
}  // namespace vantrel
