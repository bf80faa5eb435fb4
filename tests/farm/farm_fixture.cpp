/*
 * Runs the farm program as a child process and talks to its servers over the client library. Start
 * picks a port, launches the child with its output sent to two files, and polls those files until
 * the farm logs that it serves. The later queries (Servers, Front, WaitForOut) read the same files
 * afresh on each call, so they depend on the wording of the log lines. m_Ended records that the
 * child has been reaped; after that its process id must not be signalled or waited for again.
 */
#include "tests/farm/farm_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace vantrel {
namespace farm_test {
namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as empty text, which ProcessAlive takes to mean that the
// process is gone.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search resumes one character on, so overlapping matches count: "aa" occurs twice in "aaa".
int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

pid_t Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& out, const std::string& err) {
  std::vector<std::string> env_texts;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // An inherited variable that `env` also sets is left out, so the child never sees two entries
    // for one key.
    if (env.count(text.substr(0, text.find('='))) == 0) env_texts.push_back(text);
  }
  for (const auto& [key, value] : env) env_texts.push_back(key + "=" + value);
  std::vector<std::string> arg_texts = args;
  std::vector<char*> argv, envp;
  // argv and envp point into the strings, so both text vectors must be complete before the
  // pointers are taken and stay unchanged until execve.
  for (std::string& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  for (std::string& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(null_fd, 0);
    // The copies made by dup2 don't carry O_CLOEXEC, so the output streams survive execve while
    // the original descriptors close.
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execve(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and stream buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  close(out_fd);
  close(err_fd);
  close(null_fd);
  return pid;
}

// Success also reaps the child, so the caller must not wait for it again. On a timeout the child
// is left running and can be waited for later.
bool WaitEnd(pid_t pid, int timeout_ms, int* status) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

std::string FarmProgram() { return testing_support::BinDir() + "/corvane-farm"; }

bool ProcessAlive(pid_t pid) {
  const std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The program name stands in parentheses and may itself hold a ')', so the last one is sought.
  // In "7 (x) Z 1" it is at index 4 and the state at index 6.
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.size() < paren + 3 || stat[paren + 2] != 'Z';
}

std::unique_ptr<FarmProcess> FarmProcess::Start(const std::string& root,
                                                const std::map<std::string, std::string>& env,
                                                std::string* error) {
  std::map<std::string, std::string> all{{"VTR_BIND_ADDRESS", "127.0.0.1"}};
  // The caller's settings win over the default bind address.
  for (const auto& [key, value] : env) all[key] = value;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<FarmProcess> farm(new FarmProcess());
    farm->m_Port = testing_support::FreeLoopbackPort();
    farm->m_Pid = Spawn({FarmProgram(), std::to_string(farm->m_Port), root}, all,
                        farm->m_Capture.Sub("out"), farm->m_Capture.Sub("err"));
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (Clock::now() < deadline) {
      // The newline in the text makes sure the whole line has been written.
      if (farm->Out().find(" serving\n") != std::string::npos) return farm;
      if (waitpid(farm->m_Pid, &status, WNOHANG) == farm->m_Pid) {
        farm->m_Ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *error = "the farm did not come up; its output:\n" + farm->Out() + "\n" + farm->Err();
    // Another process may have taken the front's port first: try another one.
    const std::string err = farm->Err();
    // Only a farm that ended by itself over a taken port is tried again. Any other failure returns
    // at once, and destroying `farm` then stops a child that is still running.
    if (!farm->m_Ended || (err.find("did not come up on 127.0.0.1") == std::string::npos &&
                           err.find("is in use already") == std::string::npos)) {
      return nullptr;
    }
  }
  return nullptr;
}

FarmProcess::~FarmProcess() {
  // SIGTERM comes first because the farm can then stop its own servers and front; SIGKILL gives it
  // no chance to.
  if (!m_Ended && m_Pid > 0) Stop(SIGTERM, 20000);
  if (!m_Ended && m_Pid > 0) Stop(SIGKILL, 5000);
}

int FarmProcess::Stop(int signal, int timeout_ms) {
  if (m_Ended) return -1;
  kill(m_Pid, signal);
  int status = 0;
  // After a timeout m_Ended stays false, so Stop can be called again, as the destructor does.
  if (!WaitEnd(m_Pid, timeout_ms, &status)) return -1;
  m_Ended = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FarmProcess::Out() const { return ReadWhole(m_Capture.Sub("out")); }
std::string FarmProcess::Err() const { return ReadWhole(m_Capture.Sub("err")); }

bool FarmProcess::WaitForOut(const std::string& text, int count, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Occurrences count from the start of the output, including those logged before this call.
  while (Count(Out(), text) < count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::map<int, std::pair<pid_t, uint16_t>> FarmProcess::Servers() const {
  std::map<int, std::pair<pid_t, uint16_t>> servers;
  static const std::regex line(R"(server (\d+) \(pid (\d+)\) serves on 127\.0\.0\.1:(\d+))");
  const std::string out = Out();
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    // A later line for the same number overwrites the earlier one: if server 1 logs pid 40 and
    // then pid 52, the map holds 52.
    servers[std::stoi((*it)[1])] = {pid_t(std::stoi((*it)[2])), uint16_t(std::stoi((*it)[3]))};
  }
  return servers;
}

pid_t FarmProcess::Front() const {
  static const std::regex line(R"(front \(HAProxy, pid (\d+)\))");
  const std::string out = Out();
  std::smatch match;
  return std::regex_search(out, match, line) ? pid_t(std::stoi(match[1])) : -1;
}

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.rows << " x " << g.cols << " at (" << g.x_ll << ", " << g.y_ll << ") cell "
             << g.cell_size;
}

namespace {

// Rows come from the Y count and columns from the X count; the order must match the fields of
// Geometry.
template <class T>
Geometry GeometryOf(const T& packet) {
  return {packet.m_GrdCountY, packet.m_GrdCountX, packet.m_CoordXLL, packet.m_CoordYLL,
          packet.m_CellSize};
}

}  // namespace

ErrorCode MakeWindow(uint16_t port, const Geometry& g, Geometry* reported,
                     const std::string& host) {
  auto packet = std::make_shared<CVtrPk_AccWndMake>();
  packet->m_GrdCountY = g.rows;
  packet->m_GrdCountX = g.cols;
  packet->m_CoordXLL = g.x_ll;
  packet->m_CoordYLL = g.y_ll;
  packet->m_CellSize = g.cell_size;
  std::string error;
  auto answer = Ask(port, packet, AccWndMake, &error, host);
  // Without an answer of the expected type, *reported keeps its old value. With one it is filled
  // even if the code is an error.
  if (!answer) return ErrUnknown;
  *reported = GeometryOf(*answer);
  return answer->m_ErrorCode;
}

ErrorCode GetWindow(uint16_t port, Geometry* reported, const std::string& host) {
  auto answer = Ask(port, std::make_shared<CVtrPk_AccWndGet>(), AccWndGet, nullptr, host);
  if (!answer) return ErrUnknown;
  *reported = GeometryOf(*answer);
  return answer->m_ErrorCode;
}

// Builds its own request because Ask has a fixed timeout. A failed exchange and an error code both
// give false.
bool Ping(uint16_t port, int timeout_ms, const std::string& host) {
  auto packet = std::make_shared<CVtrPk_PingServer>();
  packet->m_ActionID = PingServer;
  packet->m_ActionType = atRequest;
  packet->m_Signature = g_Signature;
  packet->m_ClientText = "farm test";
  ClientOptions options;
  options.host = host;
  options.port = port;
  options.timeout_ms = timeout_ms;
  CVtrClient client(options);
  PacketPtr response;
  std::string error;
  return client.Exchange(*packet, &response, &error) && response &&
         response->m_ErrorCode == ErrNone;
}

}  // namespace farm_test
}  // namespace vantrel
