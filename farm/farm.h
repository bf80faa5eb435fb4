#pragma once
// The farm: its servers on free loopback ports, the HAProxy front before them, and the watch
// over both. Runs in the foreground on the calling thread, logging on standard output what it
// starts and what ends, until SIGTERM or SIGINT.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "farm/farm_settings.h"

namespace vantrel {
namespace farm {

class CFarm {
 public:
  // `server` and `haproxy` are the programs to run. Does not start anything.
  CFarm(FarmSettings settings, std::string server, std::string haproxy);
  ~CFarm();
  CFarm(const CFarm&) = delete;
  CFarm& operator=(const CFarm&) = delete;

  // Starts the servers and the front and watches them until SIGTERM or SIGINT (which the caller
  // has blocked), then drains the front and stops every process. 0 after a signal; 1, with a
  // line on standard error, when the farm could not start or its front ended by itself.
  int Run();

 private:
  struct Server {
    uint16_t port = 0;
    pid_t pid = -1;  // -1 while it does not run
    std::chrono::steady_clock::time_point started;  // its last start
  };

  // Takes the farm's lock on its local root (one farm of a name per root) and forgets the
  // window a former farm of that name left. A store root is shared by the farms of every host
  // serving it, with their window: nothing is locked or forgotten there.
  bool ClaimRoot(std::string* error);
  // Starts server `index` and waits until it accepts connections; false with the reason when it
  // does not come up. At the farm's start (`first`) on a free port, another one when that was
  // taken first; later on its own port, which the front knows it by.
  bool StartServer(size_t index, bool first, std::string* error);
  bool StartFront(std::string* error);
  // Reaps children that ended; false when the front ended.
  bool Reap();
  // Starts again the servers that do not run, each at most once a second.
  void Revive();
  // Drains the front, then stops the servers; removes the farm's window (of a local root) and
  // temporary folder.
  void Stop();

  FarmSettings m_Settings;
  std::string m_ServerProgram;
  std::string m_Haproxy;
  std::string m_TempFolder;  // private (0700): the front's configuration
  std::string m_WindowFile;  // the window file of a local root; empty for a store root
  int m_LockFd = -1;
  pid_t m_Front = -1;
  std::vector<Server> m_Servers;
};

// One line on standard output, prefixed with the program's name and the time.
void FarmLog(const std::string& text);

}  // namespace farm
}  // namespace vantrel
