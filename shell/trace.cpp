#include "shell/trace.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vantrel {

void DebugTrace(std::string_view text) {
  // Read on every call so that tracing can be switched while the process runs.
  const char* flag = std::getenv("VTR_TRACE");
  if (flag == nullptr || *flag == '\0') return;
  // One write per line keeps trace lines whole.
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace vantrel
