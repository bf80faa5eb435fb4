#pragma once
// The farm's children: programs started with extra environment, ended by their id. Each child
// gets SIGTERM when the farm itself ends, however it ends, so that no server outlives it.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace vantrel {
namespace farm {

// Starts `program` with `args` and the farm's environment with `env` set on top; standard input
// from /dev/null, standard output and error the farm's. The child's id, or -1 with the reason in
// *error.
pid_t StartChild(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, std::string* error);

// Waits at most `timeout_ms` for child `pid` to end; true (its wait status in *status) when it
// ended. Another child's end is not taken.
bool WaitChild(pid_t pid, int timeout_ms, int* status);

// Sends `signal`, waits at most `grace_ms`, then SIGKILL and waits for the end.
void EndChild(pid_t pid, int signal, int grace_ms);

// "exit N" or "signal N" for a wait status.
std::string Ending(int status);

// True when a TCP connection to 127.0.0.1 (or `address`):`port` is accepted.
bool CanConnect(const std::string& address, uint16_t port);

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call; 0 when none.
uint16_t FreeLoopbackPort();

// The program `name` found on PATH (a name holding '/' as given); empty when it is not there.
std::string FindOnPath(const std::string& name);

}  // namespace farm
}  // namespace vantrel
