/*
 * Splits the CPUs the bench may use between servers and clients and applies a set to a thread or
 * to a whole running process. An empty set stands for no restriction throughout, so callers can
 * apply a placement without asking whether it is on.
 */
#include "bench/perf/placement.h"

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
    // Resumes after the run just written: CPUs 0, 1, 2 and 4 give "0-2" and then "4".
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
    // The directory entries "." and ".." convert to 0, which would otherwise mean the calling
    // thread.
    if (tid <= 0) continue;
    // The call stands first so that one failure does not keep the remaining threads from being
    // placed.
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

CPlacement ChoosePlacement(bool wanted) {
  CPlacement placement;
  cpu_set_t allowed;
  // With two or more CPUs both sets end up non-empty; otherwise both stay empty.
  if (!wanted || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
      CPU_COUNT(&allowed) < 2) {
    return placement;
  }
  int last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) last = cpu;
  }
  // With CPUs 0, 2 and 5 allowed, clients get 0 and 2, and servers get 5.
  for (int cpu = 0; cpu < last; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) placement.clients.Add(cpu);
  }
  placement.servers.Add(last);
  return placement;
}

}  // namespace perf
}  // namespace vantrel
