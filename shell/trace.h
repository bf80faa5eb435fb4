#pragma once
// Diagnostic traces ("Constructing CGIO", "Entering critical: A", ...): one line each on standard
// error while the environment variable VTR_TRACE is set and non-empty, nothing otherwise.

#include <string_view>

namespace vantrel {

// Writes `text` as one trace line when tracing is on. Taking a view, a literal costs no string
// while tracing is off (the request path traces on every request).
void DebugTrace(std::string_view text);

}  // namespace vantrel
