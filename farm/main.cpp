// corvane-farm PORT ROOT: many server processes on one root behind one HAProxy front.

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>

#include "farm/child_process.h"
#include "farm/farm.h"
#include "farm/farm_settings.h"

namespace {

const char* const kUsage = "Usage: corvane-farm PORT ROOT";
const char* const kVersion = "corvane-farm 1.0.0";

// Several numbers here repeat values set elsewhere: 64 and 8 servers in farm_settings.cpp, the 10
// s drain and the 30 s longer wait in haproxy_config.cpp. A change there needs one here.
const char* const kHelp =
    "Serves the raster grids under ROOT on TCP PORT through a farm: several corvane-server\n"
    "processes on free loopback ports, with the same root and settings, behind one HAProxy\n"
    "front (TCP, least connections first). The servers of a farm share one access window, so\n"
    "that clients see one server. Runs in the foreground, logging what it starts; a server\n"
    "that ends is started again. SIGTERM or SIGINT drains the front (the requests in flight\n"
    "finish, for at most 10 s), stops every process and exits with 0; SIGHUP does the same.\n"
    "Retire requests through the front are refused: stop the farm with a signal.\n"
    "ROOT may be a store root, /vsis3/BUCKET/PREFIX: farms of one name on many hosts then share\n"
    "its grids and one window, kept on the store (nothing is locked or cleared there).\n"
    "\n"
    "  --help      this text\n"
    "  --version   the version\n"
    "\n"
    "Settings (environment), beside every setting of corvane-server (given to each server):\n"
    "  VTR_FARM_SERVERS    how many servers (1 to 64; default: the cores, at most 8)\n"
    "  VTR_FARM_NAME       the farm's name: farms of other names on the same root keep windows\n"
    "                      of their own (default \"default\")\n"
    "  VTR_BIND_ADDRESS    the front's address (default 0.0.0.0); the servers listen on\n"
    "                      127.0.0.1\n"
    "  VTR_ALLOW_FROM      addresses or networks the front admits (default: any)\n"
    "  VTR_FARM_HAPROXY    the HAProxy program (default: haproxy on PATH, else /usr/sbin/haproxy)\n"
    "  VTR_IDLE_TIMEOUT_S  the servers' idle timeout; the front waits 30 s longer (default 120)\n"
    "\n"
    "Exit code: 0 after a signal, 1 when the farm could not start (HAProxy missing, a setting\n"
    "not valid, a server or the front not coming up) or its front ended by itself.\n";

// corvane-server beside this program.
std::string ServerBesideMe() {
  // readlink writes no terminating zero, so the path is built from the returned length. The link
  // names the real executable, so starting the farm through a symbolic link still looks in the
  // folder of the program itself.
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return {};
  std::string path(self, size_t(length));
  // Keeps everything up to and including the last slash: "/opt/bin/corvane-farm" gives
  // "/opt/bin/corvane-server".
  return path.substr(0, path.rfind('/') + 1) + "corvane-server";
}

// Returns the program to run, or an empty string when there is none, which main reports.
std::string HaproxyProgram() {
  const char* chosen = std::getenv("VTR_FARM_HAPROXY");
  // A program named by the setting is the only candidate: when it is not found, the empty result
  // goes back without trying the usual places, so a mistyped name stops the start instead of
  // running another HAProxy.
  if (chosen != nullptr && *chosen != '\0') {
    const std::string name(chosen);
    return vantrel::farm::FindOnPath(name);
  }
  const std::string found = vantrel::farm::FindOnPath("haproxy");
  if (!found.empty()) return found;
  // Reached when PATH has no haproxy, as can happen for a user whose PATH leaves out /usr/sbin.
  return access("/usr/sbin/haproxy", X_OK) == 0 ? "/usr/sbin/haproxy" : "";
}

// Returns the exit code, so that main can report and leave in one statement.
int Fail(const std::string& text) {
  std::cerr << "corvane-farm: " << text << std::endl;
  return 1;
}

}  // namespace

// Settings, HAProxy and the server program are checked in that order before any process starts, so
// these failures leave nothing to stop. Whatever gets past them is decided by CFarm::Run, whose
// result is the exit code.
int main(int argc, char* argv[]) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage << "\n\n" << kHelp << std::flush;
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << kVersion << std::endl;
    return 0;
  }
  // The two options count only as the sole argument; any other call needs exactly PORT and ROOT.
  if (argc != 3) {
    std::cerr << kUsage << "\n";
    return 1;
  }
  vantrel::farm::FarmSettings settings;
  std::string error;
  if (!vantrel::farm::ReadSettings(argv[1], argv[2], &settings, &error)) return Fail(error);
  const std::string haproxy = HaproxyProgram();
  if (haproxy.empty()) {
    return Fail("cannot start: HAProxy is not installed (no haproxy program" +
                std::string(std::getenv("VTR_FARM_HAPROXY") ? " at VTR_FARM_HAPROXY" : " on PATH") +
                "); install it with: apt-get install haproxy");
  }
  const std::string server = ServerBesideMe();
  // An empty path means that the program's own location could not be read.
  if (server.empty() || access(server.c_str(), X_OK) != 0) {
    return Fail("cannot start: no corvane-server beside this program (" + server + ")");
  }

  // The signals are taken by the farm's watch loop; the children get them unblocked.
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGHUP);  // a closed terminal ends the farm as SIGTERM does
  sigaddset(&watched, SIGCHLD);
  // Blocked before the farm exists, so that a signal arriving during the start stays pending until
  // the farm takes it. Otherwise the default action of SIGTERM would end this process at once,
  // without draining the front or stopping its children.
  sigprocmask(SIG_BLOCK, &watched, nullptr);
  // Writing to a closed pipe, such as a log reader that went away, then fails with an error
  // instead of ending the farm.
  signal(SIGPIPE, SIG_IGN);

  vantrel::farm::CFarm farm(settings, server, haproxy);
  return farm.Run();
}
