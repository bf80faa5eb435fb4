#pragma once
// Races across processes: `count` forked children that reach a meeting point and go on from it
// together, so that what they do next is decided by whatever they share (a store, a folder)
// and not by who started first.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace testing_support {

// Runs `child(who, meet)` in `count` forked processes (who = 0 .. count-1); each exits with
// what it answers. A child calls `meet()` once it is ready: it returns once every child has
// called it (false when the parent went away). Answers the children's exit codes in order (-1
// for one that did not exit), or nothing when the pipes could not be made.
inline std::vector<int> RaceInProcesses(
    int count, const std::function<int(int who, const std::function<bool()>& meet)>& child) {
  int ready[2], go[2];
  if (::pipe(ready) != 0) return {};
  if (::pipe(go) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return {};
  }
  std::vector<pid_t> children;
  for (int who = 0; who < count; ++who) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::function<bool()> meet = [&] {
        char c = 'r';
        return ::write(ready[1], &c, 1) == 1 && ::read(go[0], &c, 1) == 1;
      };
      ::_exit(child(who, meet));
    }
    if (pid > 0) children.push_back(pid);
  }
  char c;
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (::read(ready[0], &c, 1) != 1) break;
  }
  const std::vector<char> all(children.size(), 'g');
  if (!all.empty()) (void)!::write(go[1], all.data(), all.size());
  std::vector<int> codes;
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  return codes;
}

}  // namespace testing_support
