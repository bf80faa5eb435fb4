/*
 * Splits the CPUs the calling thread may use into a server set and a client set, and pins threads
 * to them. ChoosePlacement fills both sets or leaves both empty. An empty set makes the Apply
 * calls succeed without touching any affinity, so callers need no separate path for placement
 * being off.
 */
#include "bench/perf/placement.h"

#include <algorithm>
#include <vector>

#include <dirent.h>

#include <cstdlib>

namespace vantrel {
namespace perf {

std::string CCpuSet::Text() const {
  std::string text;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &m_Set)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &m_Set)) ++last;
    if (!text.empty()) text += ",";
    text += std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
    // Skips the run just printed: with CPUs 0, 1, 2 and 5 the first pass writes "0-2" and the next
    // starts at 3.
    cpu = last;
  }
  return text;
}

bool CCpuSet::ApplyToTask(pid_t tid) const {
  return empty() || ::sched_setaffinity(tid, sizeof m_Set, &m_Set) == 0;
}

bool CCpuSet::ApplyToProcess(pid_t pid) const {
  if (empty()) return true;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool ok = true;
  int applied = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    // atoi gives 0 for "." and "..", and a tid of 0 would pin the calling thread.
    if (tid <= 0) continue;
    // ApplyToTask comes first so that one failure does not keep later threads from being pinned.
    ok = ApplyToTask(tid) && ok;
    ++applied;
  }
  ::closedir(dir);
  return ok && applied > 0;
}

std::string CPlacement::Text() const {
  if (!on()) return "left to the scheduler";
  return "servers and baselines on CPU " + servers.Text() + ", clients on CPUs " + clients.Text();
}

CPlacement ChoosePlacement(bool wanted, int server_cpus) {
  CPlacement placement;
  cpu_set_t allowed;
  if (!wanted || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
      CPU_COUNT(&allowed) < 2) {
    return placement;
  }
  // With 8 allowed CPUs a request for 6 becomes 4, and a request for 0 becomes 1.
  const int servers = std::max(1, std::min(server_cpus, CPU_COUNT(&allowed) / 2));
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  const std::size_t first_server = cpus.size() - static_cast<std::size_t>(servers);
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    (i < first_server ? placement.clients : placement.servers).Add(cpus[i]);
  }
  return placement;
}

}  // namespace perf
}  // namespace vantrel
