/*
 * Starts programs with fork and execve, polls for their end and stops them, and answers small
 * questions about ports and program paths. StartChild hands out a process id that the caller
 * keeps; WaitChild collects the end of that one child, and EndChild builds on it to signal, wait
 * and then kill. Ending puts the collected wait status into words. The functions share no state of
 * their own, so the caller must remember which ids are still running.
 */
#include "farm/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace vantrel {
namespace farm {
namespace {

using Clock = std::chrono::steady_clock;

// Inherited entries whose key is in `extra` are dropped before the new ones are appended, so an
// overridden name does not appear twice, which would leave it to the program which value counts.
std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (extra.count(text.substr(0, text.find('='))) == 0) result.push_back(text);
  }
  for (const auto& [key, value] : extra) result.push_back(key + "=" + value);
  return result;
}

// The pointers lead into the strings' own buffers, so `texts` must outlive the result and stay
// unchanged. execve finds the end of the list by the closing null.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

pid_t StartChild(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, std::string* error) {
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = Environment(env);
  // Built before the fork, because the child must not allocate memory.
  std::vector<char*> argv = Pointers(argv_texts);
  std::vector<char*> envp = Pointers(env_texts);
  // The flag closes this descriptor at exec; the copy dup2 makes as standard input does not
  // inherit it and stays open.
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) {
    *error = std::string("cannot open /dev/null: ") + std::strerror(errno);
    return -1;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(126);  // the farm ended before the line above
    // As the program would start by itself: no signal blocked, SIGPIPE not ignored (an ignored
    // signal stays ignored across exec).
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    dup2(null_fd, 0);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. The caller still gets a valid id and learns of a missing
    // program from the wait status, as exit 127.
    _exit(127);
  }
  // Saved first, since close may overwrite errno.
  const int fork_error = errno;
  close(null_fd);
  if (pid < 0) *error = std::string("cannot start a process: ") + std::strerror(fork_error);
  return pid;
}

bool WaitChild(pid_t pid, int timeout_ms, int* status) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Looks before checking the deadline, so a timeout of 0 still collects a child that has
    // already ended. An interrupted call just goes round again.
    const pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) {
      *status = -1;
      return true;  // not a child any more
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void EndChild(pid_t pid, int signal, int grace_ms) {
  int status = 0;
  kill(pid, signal);
  if (WaitChild(pid, grace_ms, &status)) return;
  // The child has not been collected yet, so its id cannot have passed to another process.
  kill(pid, SIGKILL);
  WaitChild(pid, 5000, &status);
}

std::string Ending(int status) {
  // -1 is the mark WaitChild leaves when there was no status to collect, so it is tested before
  // the macros take it apart.
  if (status == -1) return "an unknown end";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

bool CanConnect(const std::string& address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  // A front bound to every address is reached on loopback.
  if (address == "0.0.0.0" || inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
    // Also taken for text that is not a dotted IPv4 address, such as a host name.
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0;
  close(fd);
  return connected;
}

uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // The port stays 0, which lets the kernel choose a free one; getsockname then tells which. The
  // socket is closed on return, so another program may take the port before the caller uses it.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

std::string FindOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // `<=` lets an empty last entry count: in "/bin:" the second start is 5, the text's size, and
  // the empty folder means the current one. After the last entry `start` is size + 1, which ends
  // the loop.
  while (start <= folders.size()) {
    const size_t colon = std::min(folders.find(':', start), folders.size());
    const std::string folder = folders.substr(start, colon - start);
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return {};
}

}  // namespace farm
}  // namespace vantrel
