#pragma once
// Diagnostic traces ("Constructing CGIO", "Entering critical: A", ...): one line each on standard
// error while the environment variable VTR_TRACE is set and non-empty, nothing otherwise.

#include <string>

namespace vantrel {

// Writes `text` as one trace line when tracing is on.
void DebugTrace(const std::string& text);

}  // namespace vantrel
