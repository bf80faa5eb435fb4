#include "farm/farm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "client/client.h"
#include "farm/child_process.h"
#include "farm/haproxy_config.h"
#include "objstore/object_store.h"
#include "protocol/packets.h"
#include "shell/farm_name.h"
#include "shell/paths.h"

namespace vantrel {
namespace farm {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStartTimeoutMs = 10000;
constexpr int kStartAttempts = 5;
// A server is started at most once in this time.
constexpr auto kShortLife = std::chrono::seconds(1);
// A server lets the answers in flight finish for at most 5 s after SIGTERM.
constexpr int kServerGraceMs = 8000;
// The front's soft stop ends by itself after 10 s (hard-stop-after).
constexpr int kFrontGraceMs = 12000;

// True when `address`:`port` answers a ping or, unless `need_answer`, when it listens but does
// not answer (a front whose allow-list does not admit the farm's own address closes at once).
bool Listening(const std::string& address, uint16_t port, bool need_answer) {
  auto ping = std::make_shared<CVtrPk_PingServer>();
  ping->m_Signature = g_Signature;
  ping->m_ClientText = "corvane-farm";
  ping->m_ActionID = PingServer;
  ping->m_ActionType = atRequest;
  ClientOptions options;
  options.host = address == "0.0.0.0" ? "127.0.0.1" : address;
  options.port = port;
  options.timeout_ms = 2000;
  CVtrClient client(options);
  PacketPtr response;
  std::string error;
  if (client.Exchange(*ping, &response, &error)) return response->m_ErrorCode == ErrNone;
  return !need_answer && client.Failure() != ClientFailure::kRefused;
}

// Waits until `port` answers a ping (the front: listens, see Listening) or `pid` ends; true
// when it does.
bool WaitForPort(const std::string& address, uint16_t port, bool need_answer, pid_t pid,
                 int* status) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (Clock::now() < deadline) {
    if (waitpid(pid, status, WNOHANG) == pid) return false;
    if (Listening(address, port, need_answer)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *status = -1;
  return false;
}

}  // namespace

void FarmLog(const std::string& text) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local;
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::cout << "corvane-farm " << stamp << " " << text << std::endl;
}

CFarm::CFarm(FarmSettings settings, std::string server, std::string haproxy)
    : m_Settings(std::move(settings)),
      m_ServerProgram(std::move(server)),
      m_Haproxy(std::move(haproxy)),
      // A store root's window is an object the servers of every host serving the prefix share;
      // the farm leaves it to them (no file of its own, nothing reset at start or stop).
      m_WindowFile(objstore::IsStoreRoot(m_Settings.root)
                       ? std::string()
                       : FarmWindowFile(m_Settings.root, m_Settings.name)) {
  m_Servers.resize(size_t(m_Settings.servers));
}

CFarm::~CFarm() {
  if (m_LockFd >= 0) close(m_LockFd);
}

bool CFarm::ClaimRoot(std::string* error) {
  // A store root is claimed by nobody: farms of one name on many hosts serve it together, with
  // one window; each server checks the store as it starts.
  if (m_WindowFile.empty()) return true;
  boost::system::error_code status_error;
  if (!boost::filesystem::is_directory(m_Settings.root, status_error)) {
    *error = "the root folder " + m_Settings.root + " is not a folder";
    return false;
  }
  // Held for the farm's life; the servers of another farm of this name on this root would
  // share (and reset) this farm's window.
  const std::string lock = MakeFilePath(m_Settings.root, "farm\\" + m_Settings.name + ".lock");
  m_LockFd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (m_LockFd < 0) {
    *error = "cannot open " + lock + ": " + std::strerror(errno);
    return false;
  }
  if (flock(m_LockFd, LOCK_EX | LOCK_NB) != 0) {
    *error = "a farm named \"" + m_Settings.name + "\" already serves " + m_Settings.root +
             " (VTR_FARM_NAME gives another farm its own window)";
    return false;
  }
  // A new farm starts without a window, as a new server does.
  unlink(m_WindowFile.c_str());
  return true;
}

bool CFarm::StartServer(size_t index, bool first, std::string* error) {
  Server& server = m_Servers[index];
  const std::map<std::string, std::string> env{
      {"VTR_FARM_NAME", m_Settings.name},
      {"VTR_BIND_ADDRESS", "127.0.0.1"},
      // Every client reaches a server through the front, from 127.0.0.1: the front applies
      // VTR_ALLOW_FROM, and a retire is refused (it would stop one server, not the farm).
      {"VTR_ALLOW_FROM", "127.0.0.1"},
      {"VTR_RETIRE_FROM", "0.0.0.0/32"},
  };
  const std::string number = std::to_string(index + 1);
  for (int attempt = 0; attempt < (first ? kStartAttempts : 1); ++attempt) {
    if (first) server.port = FreeLoopbackPort();
    if (server.port == 0) {
      *error = "no free loopback port";
      return false;
    }
    server.started = Clock::now();
    server.pid = StartChild(m_ServerProgram, {std::to_string(server.port), m_Settings.root}, env,
                            error);
    if (server.pid < 0) return false;
    int status = 0;
    if (WaitForPort("127.0.0.1", server.port, true, server.pid, &status)) {
      FarmLog("server " + number + " (pid " + std::to_string(server.pid) +
              ") serves on 127.0.0.1:" + std::to_string(server.port));
      return true;
    }
    if (status == -1) EndChild(server.pid, SIGKILL, 0);
    *error = "server " + number + " did not come up on port " + std::to_string(server.port) +
             " (" + Ending(status) + ")";
    server.pid = -1;
  }
  return false;
}

bool CFarm::StartFront(std::string* error) {
  std::string pattern = (boost::filesystem::temp_directory_path() / "corvane-farm-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    *error = std::string("cannot make a temporary folder: ") + std::strerror(errno);
    return false;
  }
  m_TempFolder = pattern;
  const std::string config = m_TempFolder + "/haproxy.cfg";
  std::vector<uint16_t> ports;
  for (const Server& server : m_Servers) ports.push_back(server.port);
  {
    std::ofstream file(config);
    file << HaproxyConfig(m_Settings, ports);
    if (!file.flush()) {
      *error = "cannot write " + config;
      return false;
    }
  }
  // A port another program holds would answer the wait below in the front's stead.
  if (CanConnect(m_Settings.bind_address, m_Settings.port)) {
    *error = "the front's port " + m_Settings.bind_address + ":" + std::to_string(m_Settings.port) +
             " is in use already";
    return false;
  }
  // -db: in the foreground, so that the farm sees its end.
  m_Front = StartChild(m_Haproxy, {"-db", "-f", config}, {}, error);
  if (m_Front < 0) return false;
  int status = 0;
  if (WaitForPort(m_Settings.bind_address, m_Settings.port, false, m_Front, &status)) {
    FarmLog("front (HAProxy, pid " + std::to_string(m_Front) + ") on " + m_Settings.bind_address +
            ":" + std::to_string(m_Settings.port) + " before " +
            std::to_string(m_Servers.size()) + " servers");
    return true;
  }
  if (status == -1) EndChild(m_Front, SIGKILL, 0);
  m_Front = -1;
  *error = "the front (HAProxy) did not come up on " + m_Settings.bind_address + ":" +
           std::to_string(m_Settings.port) + " (" + Ending(status) +
           "; its messages are above)";
  return false;
}

bool CFarm::Reap() {
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return true;
    if (pid == m_Front) {
      m_Front = -1;
      std::cerr << "corvane-farm: the front (HAProxy) ended by itself (" << Ending(status)
                << "); stopping the farm" << std::endl;
      return false;
    }
    for (size_t i = 0; i < m_Servers.size(); ++i) {
      if (m_Servers[i].pid != pid) continue;
      FarmLog("server " + std::to_string(i + 1) + " (pid " + std::to_string(pid) + ") ended (" +
              Ending(status) + "); starting it again on 127.0.0.1:" +
              std::to_string(m_Servers[i].port));
      m_Servers[i].pid = -1;
    }
  }
}

void CFarm::Revive() {
  for (size_t i = 0; i < m_Servers.size(); ++i) {
    // One that cannot run (its port taken, a setting it refuses) does not spin.
    if (m_Servers[i].pid > 0 || Clock::now() - m_Servers[i].started < kShortLife) continue;
    std::string error;
    if (!StartServer(i, false, &error)) FarmLog("server " + std::to_string(i + 1) + ": " + error);
  }
}

void CFarm::Stop() {
  if (m_Front > 0) {
    FarmLog("draining the front");
    // SIGUSR1: HAProxy stops listening and ends once its connections have ended.
    EndChild(m_Front, SIGUSR1, kFrontGraceMs);
    m_Front = -1;
  }
  // All at once: each lets its own answers in flight finish.
  for (const Server& server : m_Servers) {
    if (server.pid > 0) kill(server.pid, SIGTERM);
  }
  for (Server& server : m_Servers) {
    if (server.pid <= 0) continue;
    int status = 0;
    if (!WaitChild(server.pid, kServerGraceMs, &status)) EndChild(server.pid, SIGKILL, 0);
    server.pid = -1;
  }
  FarmLog("every server stopped");
  if (!m_WindowFile.empty()) unlink(m_WindowFile.c_str());
  if (!m_TempFolder.empty()) {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(m_TempFolder, ignored);
  }
}

int CFarm::Run() {
  std::string error;
  bool started = ClaimRoot(&error);
  if (started) {
    FarmLog("farm \"" + m_Settings.name + "\" on " + m_Settings.root + ": starting " +
            std::to_string(m_Servers.size()) + " servers (" + m_ServerProgram + ")");
  }
  for (size_t i = 0; started && i < m_Servers.size(); ++i) started = StartServer(i, true, &error);
  if (started) started = StartFront(&error);
  if (!started) {
    std::cerr << "corvane-farm: cannot start: " << error << std::endl;
    Stop();
    return 1;
  }
  FarmLog("serving");

  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGHUP);
  sigaddset(&watched, SIGCHLD);
  int exit_code = 0;
  for (;;) {
    // A timeout as well: an end that came between the last reap and the wait is not lost.
    const timespec tick{0, 200 * 1000 * 1000};
    const int signal = sigtimedwait(&watched, nullptr, &tick);
    if (signal == SIGTERM || signal == SIGINT || signal == SIGHUP) {
      FarmLog(std::string("received ") +
              (signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP"));
      break;
    }
    if (!Reap()) {
      exit_code = 1;
      break;
    }
    Revive();
  }
  Stop();
  return exit_code;
}

}  // namespace farm
}  // namespace vantrel
