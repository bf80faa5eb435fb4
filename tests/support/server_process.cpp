#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

extern char** environ;

namespace vantrel {
namespace testing_support {
namespace {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh folder under the system's temporary folder (not removed here).
std::string MakeTempFolder() {
  std::string pattern = (fs::temp_directory_path() / "corvane-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X characters, so it needs a writable,
  // null-terminated copy. An empty result tells the caller that no folder was made.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return {};
  return std::string(buffer.data());
}

// The current environment with `extra` set on top (entries of `extra` replace existing ones).
std::vector<std::string> BuildEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text(*entry);
    // Inherited entries whose key is in `extra` are dropped here and added below: with A=1
    // inherited and A set to 2, the child gets only A=2.
    std::string key = text.substr(0, text.find('='));
    if (extra.count(key) == 0) result.push_back(text);
  }
  for (const auto& [key, value] : extra) result.push_back(key + "=" + value);
  return result;
}

// The pointers lead into the strings of `texts`, which must stay alive and unchanged until execve
// has used them. The closing null marks the end of the array for execve.
std::vector<char*> PointerArray(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts `program` under `limits` with stdin from /dev/null and stdout/stderr into the given
// files. Everything the child needs is prepared before fork so that the child only calls
// async-signal-safe functions. Returns the child's id, or -1.
// With limits.stdout_through_pipe, the child's standard output is the write end of a pipe whose
// read end is returned in *out_pipe (the caller closes it).
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const std::string& cwd,
            const std::string& out_path, const std::string& err_path,
            const ChildLimits& limits = {}, int* out_pipe = nullptr) {
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = BuildEnvironment(env);
  std::vector<char*> argv = PointerArray(argv_texts);
  std::vector<char*> envp = PointerArray(env_texts);

  int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd >= 0 && limits.stdout_through_pipe) {
    int ends[2];
    // The file was opened only to create and truncate it, since DrainInto opens it without
    // O_CREAT. If no pipe can be made, out_fd stays -1 and the start fails below.
    close(out_fd);
    out_fd = -1;
    if (out_pipe != nullptr && pipe2(ends, O_CLOEXEC) == 0) {
      out_fd = ends[1];
      *out_pipe = ends[0];
    }
  }
  int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Soft and hard limit get the same value, so an unprivileged child cannot raise it again.
  const rlimit file_size{limits.file_size, limits.file_size};
  const rlimit open_files{limits.open_files, limits.open_files};
  if (out_fd < 0 || err_fd < 0 || null_fd < 0) {
    for (int fd : {out_fd, err_fd, null_fd}) {
      if (fd >= 0) close(fd);
    }
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Setup failures reach the caller as ordinary exit codes: 126 for the folder, 125 for a limit,
    // 127 when execve fails. _exit skips the exit handlers and stdio buffers inherited from the
    // parent. The folder changes before execve, so a relative `program` is resolved against `cwd`.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // Duplicates made by dup2 do not carry the close-on-exec flag, so they outlive execve while
    // the originals are closed by it.
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (limits.ignore_sigxfsz) signal(SIGXFSZ, SIG_IGN);
    if (limits.file_size != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &file_size) != 0) _exit(125);
    if (limits.open_files != RLIM_INFINITY && setrlimit(RLIMIT_NOFILE, &open_files) != 0) _exit(125);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must give up its copy of the pipe's write end, or DrainInto would never see the end
  // of the stream. A failed fork also comes through here and returns -1.
  close(out_fd);
  close(err_fd);
  close(null_fd);
  return pid;
}

// The exit code in a wait status; -1 when the process was killed or the status is not known.
int ExitCodeOf(int status) { return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Polls for the end of `pid` for at most `timeout_ms`. True (with its wait status in *status, or
// -1 when that is not known) when it ended.
bool WaitFor(pid_t pid, int timeout_ms, int* status) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The poll comes before the deadline check, so a timeout of 0 still looks once; Running
    // depends on that. Success also reaps the child, so the status cannot be fetched again.
    pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) {
      *status = -1;
      return true;  // not our child any more: nothing left to wait for
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// SIGTERM, a grace period, then SIGKILL; always reaps the child.
void Terminate(pid_t pid) {
  int status = -1;
  kill(pid, SIGTERM);
  // Takes about 7 s at worst: 2000 ms for a clean end, then up to 5000 ms after SIGKILL.
  if (WaitFor(pid, 2000, &status)) return;
  kill(pid, SIGKILL);
  WaitFor(pid, 5000, &status);
}

// Probes with a real connection that is closed at once, so the server sees one short-lived client
// when the probe succeeds.
bool CanConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return connected;
}

// The inodes of the sockets listening on 127.0.0.1 or any address at `port`, from the
// kernel's table of TCP sockets.
std::vector<std::string> ListeningInodes(uint16_t port) {
  std::vector<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const std::size_t colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) inodes.push_back(inode);
  }
  return inodes;
}

// True when process `pid` holds a socket listening at `port`: a connection to the port reaches
// that process, not another one that bound the port first.
bool ListensOn(pid_t pid, uint16_t port) {
  const std::vector<std::string> inodes = ListeningInodes(port);
  if (inodes.empty()) return false;
  boost::system::error_code error;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (fs::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
    char target[64] = {};
    const ssize_t n = readlink(it->path().c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    const std::string link(target, static_cast<std::size_t>(n));
    for (const std::string& inode : inodes) {
      if (link == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

}  // namespace

TempDir::TempDir() : m_Path(MakeTempFolder()) {}

TempDir::~TempDir() {
  if (m_Path.empty()) return;
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  boost::system::error_code ignored;
  fs::remove_all(m_Path, ignored);
}

std::string TempDir::Sub(const std::string& name) const { return m_Path + "/" + name; }

uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. Closing the
  // socket releases the port for the caller to bind, without reserving it. A result of 0 means
  // failure.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint16_t port = 0;
  socklen_t length = sizeof(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

std::string BinDir() { return CORVANE_BIN_DIR; }

std::string SharedFixturesDir() {
  std::string folder = CORVANE_SHARED_FIXTURES;
  boost::system::error_code error;
  // Passing error_code makes a folder that cannot be examined count as absent rather than throw.
  if (folder.empty() || !fs::is_directory(folder, error)) return {};
  return folder;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& cwd,
                     int timeout_ms) {
  RunResult result;
  // Lives until the return, after both files have been read. If the folder or the child cannot be
  // created, the result keeps its exit code of -1 and empty texts.
  TempDir capture;
  if (capture.path().empty()) return result;
  const std::string out_path = capture.Sub("stdout.txt");
  const std::string err_path = capture.Sub("stderr.txt");
  pid_t pid = Spawn(program, args, env, cwd, out_path, err_path);
  if (pid < 0) return result;
  int status = -1;
  if (WaitFor(pid, timeout_ms, &status)) {
    result.exit_code = ExitCodeOf(status);
  } else {
    // exit_code stays -1, but what the child wrote before it was killed is still returned.
    Terminate(pid);
  }
  result.out = ReadWholeFile(out_path);
  result.err = ReadWholeFile(err_path);
  return result;
}

namespace {

// Copies everything read from `from` into the file `path` (appending) until end of stream, then
// closes `from`.
void DrainInto(int from, const std::string& path) {
  // If the file cannot be opened, the loop still reads and discards, so the child does not block
  // on a full pipe.
  const int to = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (to >= 0 && write(to, buffer, static_cast<std::size_t>(got)) < 0) break;
  }
  if (to >= 0) close(to);
  close(from);
}

}  // namespace

std::unique_ptr<ServerProcess> ServerProcess::Start(
    const std::string& root, const std::map<std::string, std::string>& env, std::string* error,
    const std::string& cwd) {
  return Start(root, env, ChildLimits{}, error, cwd);
}

std::unique_ptr<ServerProcess> ServerProcess::Start(
    const std::string& root, const std::map<std::string, std::string>& env,
    const ChildLimits& limits, std::string* error, const std::string& cwd) {
  // The port is free when it is picked, but another process (a client's connection takes its
  // local port from the same range) may bind it before the server does: the server then ends
  // with "Address already in use", and it is started again on another port.
  constexpr int kAttempts = 5;
  std::string why;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    bool port_taken = false;
    auto server = StartOnce(root, env, limits, &why, cwd, &port_taken);
    if (server || !port_taken) {
      if (!server && error != nullptr) *error = why;
      return server;
    }
  }
  if (error != nullptr) *error = why;
  return nullptr;
}

std::unique_ptr<ServerProcess> ServerProcess::StartOnce(
    const std::string& root, const std::map<std::string, std::string>& env,
    const ChildLimits& limits, std::string* error, const std::string& cwd, bool* port_taken) {
  auto fail = [error](const std::string& reason) {
    if (error != nullptr) *error = reason;
    return std::unique_ptr<ServerProcess>();
  };
  std::unique_ptr<ServerProcess> server(new ServerProcess());
  std::string capture = MakeTempFolder();
  if (capture.empty()) return fail("cannot create a temporary folder for the server's output");
  server->m_OutPath = capture + "/stdout.txt";
  server->m_ErrPath = capture + "/stderr.txt";
  server->m_Port = FreeLoopbackPort();
  if (server->m_Port == 0) return fail("no free loopback port");

  std::map<std::string, std::string> full_env = env;
  full_env["VTR_BIND_ADDRESS"] = "127.0.0.1";
  const std::string program = BinDir() + "/corvane-server";
  int out_pipe = -1;
  server->m_Pid = Spawn(program, {std::to_string(server->m_Port), root}, full_env,
                        cwd.empty() ? root : cwd, server->m_OutPath, server->m_ErrPath, limits,
                        &out_pipe);
  if (server->m_Pid < 0) {
    if (out_pipe >= 0) close(out_pipe);
    return fail("cannot start " + program);
  }
  if (out_pipe >= 0) server->m_Drain = std::thread(DrainInto, out_pipe, server->m_OutPath);

  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (!server->Running()) {
      *port_taken = (server->Err() + server->Out()).find("Address already in use") !=
                    std::string::npos;
      return fail("the server exited with code " + std::to_string(server->m_ExitCode) +
                  " before accepting connections; stderr: " + server->Err() +
                  " stdout: " + server->Out());
    }
    // Another process may have bound the port between its choice and the server's start: the
    // port then answers, but not for this server, which ends with "Address already in use".
    if (CanConnect(server->m_Port) && ListensOn(server->m_Pid, server->m_Port)) return server;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("the server did not accept connections on port " +
              std::to_string(server->m_Port) + " within 10 s; stderr: " + server->Err());
}

ServerProcess::~ServerProcess() {
  // The order matters: the child must end before the join, since the pipe closes only then, and
  // the thread must finish before its file is removed. A child already reaped is not signalled, as
  // its id may belong to another process by now.
  if (m_Pid > 0 && !m_Exited) Terminate(m_Pid);
  if (m_Drain.joinable()) m_Drain.join();
  if (!m_OutPath.empty()) {
    boost::system::error_code ignored;
    fs::remove_all(fs::path(m_OutPath).parent_path(), ignored);
  }
}

// -1 can mean a timeout, a death by signal, an unknown status or no child; Ending tells more. A
// timeout records nothing, so the call can be repeated.
int ServerProcess::Wait(int timeout_ms) {
  if (m_Exited) return m_ExitCode;
  if (m_Pid <= 0) return -1;
  int status = -1;
  if (!WaitFor(m_Pid, timeout_ms, &status)) return -1;
  m_Exited = true;
  m_Status = status;
  m_ExitCode = ExitCodeOf(status);
  // The pipe ends once the process is gone: everything it wrote is in the file then.
  if (m_Drain.joinable()) m_Drain.join();
  return m_ExitCode;
}

bool ServerProcess::Running() {
  if (m_Exited || m_Pid <= 0) return false;
  // Polls once without waiting and, if the child has ended, records its status and joins the drain
  // thread.
  Wait(0);
  return !m_Exited;
}

std::string ServerProcess::Ending() {
  if (Running()) return "running";
  // Running has just refreshed m_Status. An exit with code 3 gives "exit 3" and a SIGKILL "signal
  // 9"; -1 is ruled out first because it is no real wait status.
  if (m_Status != -1 && WIFEXITED(m_Status)) return "exit " + std::to_string(WEXITSTATUS(m_Status));
  if (m_Status != -1 && WIFSIGNALED(m_Status)) return "signal " + std::to_string(WTERMSIG(m_Status));
  return "unknown";
}

// Reads the file afresh on each call, so a running server's later output shows up in later calls.
std::string ServerProcess::Out() const { return ReadWholeFile(m_OutPath); }
std::string ServerProcess::Err() const { return ReadWholeFile(m_ErrPath); }

}  // namespace testing_support
}  // namespace vantrel
