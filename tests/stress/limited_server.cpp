/*
 * Runs the server program as a child process under chosen resource limits, for tests that starve
 * or kill it. Start forks and execs it with its output captured in files, and hands the object
 * over only once the loopback port accepts a connection; on failure it returns null with the
 * reason in the error text. Running reaps the child without blocking and keeps its exit status,
 * which Ending turns into text and the destructor relies on before it signals.
 */
#include "tests/stress/limited_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/server_process.h"

extern char** environ;

namespace vantrel {
namespace stress {
namespace {

using Clock = std::chrono::steady_clock;

bool CanConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// The pointers refer to the strings' own buffers, so the vector must outlive them and stay
// unchanged. execve needs the closing null.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::unique_ptr<LimitedServer> LimitedServer::Start(const std::string& root,
                                                    const std::map<std::string, std::string>& env,
                                                    const ChildLimits& limits,
                                                    std::string* error) {
  std::unique_ptr<LimitedServer> server(new LimitedServer());
  server->m_Port = testing_support::FreeLoopbackPort();
  const std::string program = testing_support::BinDir() + "/corvane-server";

  // Everything the child uses is prepared before fork.
  std::vector<std::string> args{program, std::to_string(server->m_Port), root};
  std::map<std::string, std::string> full_env = env;
  // Replaces a caller's value too, since CanConnect probes only loopback.
  full_env["VTR_BIND_ADDRESS"] = "127.0.0.1";
  std::vector<std::string> env_texts;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // Inherited entries that full_env also sets are dropped, so the child sees one value for such
    // a key.
    if (full_env.count(text.substr(0, text.find('='))) == 0) env_texts.push_back(text);
  }
  for (const auto& [key, value] : full_env) env_texts.push_back(key + "=" + value);
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env_texts);
  const int out_fd = open((server->m_Capture.Sub("stdout.txt")).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = open((server->m_Capture.Sub("stderr.txt")).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0 || err_fd < 0) {
    *error = "cannot capture the server's output";
    return nullptr;
  }
  // The child shares no locks with the parent's other threads after fork, so it must not allocate
  // before execve.
  server->m_Pid = fork();
  if (server->m_Pid == 0) {
    // Exit codes name the step that failed: 126 chdir, 125 a limit, 127 execve.
    if (chdir(root.c_str()) != 0) _exit(126);
    // The copies made by dup2 lack the close-on-exec flag, so they survive execve while the
    // originals close.
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // An ignored signal stays ignored across execve, so a write past the limit fails with EFBIG
    // instead of killing the server.
    if (limits.ignore_sigxfsz) signal(SIGXFSZ, SIG_IGN);
    const rlimit file_size{limits.file_size, limits.file_size};
    const rlimit open_files{limits.open_files, limits.open_files};
    if (limits.file_size != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &file_size) != 0) _exit(125);
    if (limits.open_files != RLIM_INFINITY && setrlimit(RLIMIT_NOFILE, &open_files) != 0) _exit(125);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out_fd);
  close(err_fd);
  if (server->m_Pid < 0) {
    *error = "fork failed";
    return nullptr;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    // Checked before each probe, so a server that dies early is reported at once, not after 10 s.
    if (!server->Running()) {
      *error = "the server ended (" + server->Ending() + ") before accepting: " + server->Err();
      return nullptr;
    }
    if (CanConnect(server->m_Port)) return server;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = "the server did not accept within 10 s: " + server->Err();
  return nullptr;
}

LimitedServer::~LimitedServer() {
  // Signals go only to a child not yet reaped, whose pid cannot have been reused.
  if (m_Pid > 0 && Running()) {
    kill(m_Pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (Running() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Running()) {
      kill(m_Pid, SIGKILL);
      waitpid(m_Pid, &m_Status, 0);
      m_Exited = true;
    }
  }
}

bool LimitedServer::Running() {
  // Once reaped, the pid must not be waited for again; the saved status stays valid.
  if (m_Exited || m_Pid <= 0) return false;
  if (waitpid(m_Pid, &m_Status, WNOHANG) == m_Pid) m_Exited = true;
  return !m_Exited;
}

std::string LimitedServer::Ending() {
  if (Running()) return "running";
  if (WIFEXITED(m_Status)) return "exit " + std::to_string(WEXITSTATUS(m_Status));
  if (WIFSIGNALED(m_Status)) return "signal " + std::to_string(WTERMSIG(m_Status));
  return "unknown";
}

std::string LimitedServer::Err() const {
  std::ifstream in(m_Capture.Sub("stderr.txt"));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace stress
}  // namespace vantrel
