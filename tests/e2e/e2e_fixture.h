#pragma once
// End-to-end fixture: the real server binary on a free loopback port over a fresh root folder,
// spoken to only through the client library. Skips while the server is not built.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "client/client.h"
#include "tests/support/exchange.h"
#include "net/frame.h"
#include "protocol/archive.h"
#include "protocol/packet.h"
#include "tests/support/server_process.h"

namespace vantrel {
namespace e2e {

inline PacketPtr Control(ActionID id, const std::string& client_text = "e2e",
                         const std::string& signature = g_Signature) {
  PacketPtr packet = id == TarvellionRetire
                         ? PacketPtr(std::make_shared<CVtrPk_TarvellionRetire>())
                         : PacketPtr(std::make_shared<CVtrPk_PingServer>());
  packet->m_Signature = signature;
  packet->m_ClientText = client_text;
  packet->m_ActionID = id;
  packet->m_ActionType = atRequest;
  return packet;
}

inline std::string Frame(const std::string& payload) {
  return FormatFrameHeader(payload.size()) + payload;
}

inline int CountLines(const std::string& text, const std::string& line) {
  int count = 0;
  std::istringstream stream(text);
  for (std::string each; std::getline(stream, each);) count += each == line ? 1 : 0;
  return count;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class ServerTest : public ::testing::Test {
 protected:
  // Environment of the server; override in a test before calling StartServer.
  virtual std::map<std::string, std::string> Environment() { return {}; }

  void SetUp() override {
    if (!boost::filesystem::exists(testing_support::BinDir() + "/corvane-server")) {
      GTEST_SKIP() << "bin/corvane-server is not built yet (it needs the shell, storage and "
                      "raster library)";
    }
    m_Root = m_Temp.Sub("root");
    boost::filesystem::create_directories(m_Root);
    std::string error;
    m_Server = testing_support::ServerProcess::Start(m_Root, Environment(), &error);
    ASSERT_TRUE(m_Server) << error;
    m_Options.port = m_Server->port();
    m_Options.timeout_ms = 10000;
  }

  // One exchange; fails the test when it does not complete.
  PacketPtr Send(const CVtrPacket& request) {
    return testing_support::ExchangeOrFail(m_Options, request);
  }
  PacketPtr Send(const PacketPtr& request) { return Send(*request); }

  bool PingAnswered() {
    CVtrClient client(m_Options);
    PacketPtr response;
    std::string error;
    return client.Exchange(*Control(PingServer), &response, &error) && response &&
           response->m_ErrorCode == ErrNone;
  }

  // Waits until `line` occurs at least `count` times on the server's standard error.
  bool WaitForErrLines(const std::string& line, int count, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (CountLines(m_Server->Err(), line) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::string LogFile() const { return ReadFile(m_Root + "/kestovan_log.txt"); }

  testing_support::TempDir m_Temp;
  std::string m_Root;
  std::unique_ptr<testing_support::ServerProcess> m_Server;
  ClientOptions m_Options;
};

}  // namespace e2e
}  // namespace vantrel
