#pragma once
// For end-to-end tests: temporary folders, free loopback ports, and the real server binary run
// as a child process on 127.0.0.1 with its output captured.

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace testing_support {

// A fresh folder under the system's temporary folder, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_Path; }
  // path() + "/" + name.
  std::string Sub(const std::string& name) const;

 private:
  std::string m_Path;
};

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
uint16_t FreeLoopbackPort();

// Folder of the built programs and of the raster library (the build's bin folder).
std::string BinDir();

// The shared fixtures folder, or empty when it is absent (tests then skip, saying why).
std::string SharedFixturesDir();

// Result of running a program to its end.
struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal or on timeout
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs `program` (a path) with `args`, extra environment `env`, in working folder `cwd` (empty:
// the current one), waiting at most `timeout_ms`; kills it (by its id) on timeout.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {},
                     const std::string& cwd = "", int timeout_ms = 30000);

// Resource limits set in the server's process before exec. A file-size limit usually goes with
// SIGXFSZ ignored, so that an over-long write fails with EFBIG instead of killing the process.
struct ChildLimits {
  rlim_t file_size = RLIM_INFINITY;   // RLIMIT_FSIZE in bytes
  rlim_t open_files = RLIM_INFINITY;  // RLIMIT_NOFILE
  bool ignore_sigxfsz = false;        // SIGXFSZ ignored (the disposition survives exec)
  // Standard output into a pipe, which a thread of this process drains into the output file,
  // instead of straight into the file (a pipe is what a service manager gives a service).
  bool stdout_through_pipe = false;
};

// The server binary running on a free loopback port over `root`.
class ServerProcess {
 public:
  // Starts bin/corvane-server PORT ROOT with VTR_BIND_ADDRESS=127.0.0.1 and `env`, working
  // folder `cwd` (empty: `root`), and waits until the port accepts connections (at most 10 s).
  // Returns null (with the reason in *error) when it does not come up.
  static std::unique_ptr<ServerProcess> Start(const std::string& root,
                                              const std::map<std::string, std::string>& env,
                                              std::string* error, const std::string& cwd = "");
  // The same under `limits`.
  static std::unique_ptr<ServerProcess> Start(const std::string& root,
                                              const std::map<std::string, std::string>& env,
                                              const ChildLimits& limits, std::string* error,
                                              const std::string& cwd = "");
  // Kills the server if it still runs.
  ~ServerProcess();

  uint16_t port() const { return m_Port; }
  pid_t pid() const { return m_Pid; }
  // Waits for the process to end (at most `timeout_ms`); its exit code, or -1. Once it has
  // ended, everything it wrote is in Out() and Err().
  int Wait(int timeout_ms);
  // True while the process runs.
  bool Running();
  // How the process ended: "exit N", "signal N", or "running".
  std::string Ending();
  // Standard output and standard error captured so far.
  std::string Out() const;
  std::string Err() const;

 private:
  ServerProcess() = default;
  // One start on a newly picked port; *port_taken tells that the server ended because another
  // process bound the port first.
  static std::unique_ptr<ServerProcess> StartOnce(const std::string& root,
                                                  const std::map<std::string, std::string>& env,
                                                  const ChildLimits& limits, std::string* error,
                                                  const std::string& cwd, bool* port_taken);
  pid_t m_Pid = -1;
  uint16_t m_Port = 0;
  int m_ExitCode = -1;
  int m_Status = -1;  // wait status once it has ended (-1: not known)
  bool m_Exited = false;
  std::string m_OutPath;
  std::string m_ErrPath;
  std::thread m_Drain;  // copies the output pipe into m_OutPath (stdout_through_pipe)
};

}  // namespace testing_support
}  // namespace vantrel
