#pragma once
// The server binary as a child process under resource limits chosen by the test: a file-size
// limit (with SIGXFSZ ignored, so that an over-long write fails with EFBIG instead of killing
// the process) and an open-files limit. Listens on 127.0.0.1 only, output captured.

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tests/support/server_process.h"

namespace vantrel {
namespace stress {

struct ChildLimits {
  rlim_t file_size = RLIM_INFINITY;   // RLIMIT_FSIZE in bytes
  rlim_t open_files = RLIM_INFINITY;  // RLIMIT_NOFILE
  bool ignore_sigxfsz = false;        // set SIGXFSZ to ignored before exec (survives exec)
};

class LimitedServer {
 public:
  // Starts bin/corvane-server PORT ROOT in `root` with VTR_BIND_ADDRESS=127.0.0.1, `env` and
  // `limits`, and waits (at most 10 s) until the port accepts. Null with *error on failure.
  static std::unique_ptr<LimitedServer> Start(const std::string& root,
                                              const std::map<std::string, std::string>& env,
                                              const ChildLimits& limits, std::string* error);
  // Ends the server (SIGTERM, then SIGKILL) if it still runs, by its id.
  ~LimitedServer();

  uint16_t port() const { return m_Port; }
  pid_t pid() const { return m_Pid; }
  // True while the process runs; once it has ended, how it ended is in Ending().
  bool Running();
  // "exit N", "signal N" or "running".
  std::string Ending();
  std::string Err() const;

 private:
  LimitedServer() = default;
  pid_t m_Pid = -1;
  uint16_t m_Port = 0;
  int m_Status = 0;
  bool m_Exited = false;
  testing_support::TempDir m_Capture;  // folder of the captured output
};

}  // namespace stress
}  // namespace vantrel
