#pragma once
// Where corvane_bench's processes run. The 1-client ping figure of two servers on one machine
// depends mostly on whether the scheduler happens to put a server on the client's CPU: there an
// exchange is a cheap switch between two tasks, across CPUs it is two wake-ups of idle CPUs,
// several times dearer on a virtual machine. Which server wins that draw differs from round to
// round, so the bench places them itself: every server it measures (the two under test and the
// baselines) on one CPU, the clients on the others, as clients on other machines would be.

#include <sched.h>
#include <sys/types.h>

#include <string>

namespace vantrel {
namespace perf {

// A set of CPUs; empty means "leave the placement to the scheduler".
class CCpuSet {
 public:
  CCpuSet() { CPU_ZERO(&m_Set); }
  void Add(int cpu) { CPU_SET(cpu, &m_Set); }
  bool empty() const { return CPU_COUNT(&m_Set) == 0; }
  // The CPUs as text, e.g. "3" or "0-2,4-15".
  std::string Text() const;
  // Restricts task (thread) `tid` (0: the calling thread) to the set; true when it is empty or
  // the kernel agreed.
  bool ApplyToTask(pid_t tid) const;
  // Restricts every thread process `pid` has now; threads it starts later inherit the set.
  bool ApplyToProcess(pid_t pid) const;

 private:
  cpu_set_t m_Set;
};

// The servers' CPU (the last the bench may use) and the clients' (all the others); both empty
// when placement is off or fewer than two CPUs are available.
struct CPlacement {
  CCpuSet servers;
  CCpuSet clients;
  bool on() const { return !servers.empty(); }
  // How the figures were placed, for the report.
  std::string Text() const;
};

// Chooses the placement from the CPUs the calling thread may use; `wanted` false turns it off.
// The servers get the last `server_cpus` of them (at most half), the clients the others.
CPlacement ChoosePlacement(bool wanted, int server_cpus = 1);

}  // namespace perf
}  // namespace vantrel
