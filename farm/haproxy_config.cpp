#include "farm/haproxy_config.h"

#include <sstream>

namespace vantrel {
namespace farm {

std::string HaproxyConfig(const FarmSettings& settings, const std::vector<uint16_t>& ports) {
  // A server closes a connection silent for its idle timeout itself; the front waits longer,
  // so that it never cuts a connection the server still serves.
  const int timeout_s = settings.idle_timeout_s + 30;
  std::ostringstream text;
  text << "global\n"
          "    maxconn 2000\n"
          "    tune.bufsize 262144\n"
          "    hard-stop-after 10s\n"
          "\n"
          "defaults\n"
          "    mode tcp\n"
          "    timeout connect 5s\n"
          "    timeout client "
       << timeout_s << "s\n"
       << "    timeout server " << timeout_s << "s\n"
       << "    retries 2\n"
          "    option redispatch\n"
          "\n"
          "frontend front\n"
          "    bind "
       << settings.bind_address << ":" << settings.port << "\n";
  if (!settings.allow.empty()) {
    text << "    tcp-request connection reject unless { src";
    for (const std::string& entry : settings.allow) text << " " << entry;
    text << " }\n";
  }
  text << "    default_backend servers\n"
          "\n"
          "backend servers\n"
          "    balance leastconn\n";
  for (size_t i = 0; i < ports.size(); ++i) {
    text << "    server s" << (i + 1) << " 127.0.0.1:" << ports[i] << " check inter 500ms\n";
  }
  return text.str();
}

}  // namespace farm
}  // namespace vantrel
