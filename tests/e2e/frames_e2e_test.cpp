// What the real server does with frames it cannot read, and with a second frame on a connection.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_fixture.h"

namespace vantrel {
namespace e2e {
namespace {

// A short idle timeout, so that a header followed by silence ends within the test.
class FramesTest : public ServerTest {
 protected:
  std::map<std::string, std::string> Environment() override {
    return {{"VTR_IDLE_TIMEOUT_S", "1"}};
  }
};

std::string WithUnknownClassKey() {
  std::string payload = EncodePacket(Control(PingServer));
  const std::string key = "vantrel::CVtrPk_PingServer";
  const std::size_t at = payload.find(key);
  if (at != std::string::npos) payload[at + key.size() - 1] = 'z';  // same length, unknown name
  return Frame(payload);
}

TEST_F(FramesTest, EachBadFrameGivesOneLineOnStandardErrorAndNoResponse) {
  const std::string ping = EncodePacket(Control(PingServer));
  const struct {
    const char* name;
    std::string bytes;
    bool close_send;  // end the stream after the bytes
    const char* line;
  } cases[] = {
      {"eight blanks", "        ", false, "Invalid argument"},
      {"a letter beyond f", "g0000010" + std::string(16, 'x'), false, "Invalid argument"},
      {"length 0", "       0", false, "Invalid argument"},
      {"random payload", Frame("\x01\x02 definitely not an archive \xff\xfe"), false,
       "Invalid argument"},
      {"unknown class key", WithUnknownClassKey(), false, "Invalid argument"},
      {"payload cut short, then closed", FormatFrameHeader(ping.size()) + ping.substr(0, 50), true,
       "End of file"},
      {"ffffffff announced, then silence", "ffffffff", false, "Connection timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = CountLines(m_Server->Err(), c.line);
    CVtrClient client(m_Options);
    std::string reply, error;
    ASSERT_TRUE(client.SendRaw(c.bytes, &reply, &error, c.close_send)) << error;
    EXPECT_EQ(client.Failure(), ClientFailure::kNone) << "the server did not close the connection";
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(WaitForErrLines(c.line, before + 1)) << m_Server->Err();
    EXPECT_TRUE(PingAnswered());
  }
  // One line per bad frame, and nothing else: the only other line is the end of file of the
  // start-up probe connection.
  std::istringstream lines(m_Server->Err());
  int count = 0;
  for (std::string line; std::getline(lines, line);) ++count;
  EXPECT_EQ(count, static_cast<int>(sizeof cases / sizeof cases[0]) + 1) << m_Server->Err();
}

TEST_F(FramesTest, OnlyTheFirstOfTwoRequestsOnOneConnectionIsRead) {
  const std::string first = Frame(EncodePacket(Control(PingServer, "first")));
  const std::string second = Frame(EncodePacket(Control(PingServer, "second")));
  CVtrClient client(m_Options);
  std::string reply, error;
  ASSERT_TRUE(client.SendRaw(first + second, &reply, &error));
  uint32_t size = 0;
  ASSERT_GE(reply.size(), kFrameHeaderSize);
  ASSERT_TRUE(ParseFrameHeader(reply.data(), &size));
  ASSERT_EQ(reply.size(), kFrameHeaderSize + size);
  PacketPtr response;
  std::string why;
  ASSERT_TRUE(DecodePacket(reply.data() + kFrameHeaderSize, size, &response, &why)) << why;
  EXPECT_EQ(response->m_ClientText, "first");
  Send(Control(TarvellionRetire));
  ASSERT_EQ(m_Server->Wait(10000), 0);
  EXPECT_EQ(LogFile().find("| second"), std::string::npos);
}

}  // namespace
}  // namespace e2e
}  // namespace vantrel
