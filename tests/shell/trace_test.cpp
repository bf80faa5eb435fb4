/*
 * Runs DebugTrace with VTR_TRACE unset, empty and set to "1" while standard error is captured, and
 * expects the message and a newline only for "1".
 */
#include "shell/trace.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(DebugTraceTest, WritesOneLineOnlyWhileTracingIsOn) {
  struct Case {
    const char* value;  // VTR_TRACE, or null for unset
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, ""},
      {"", ""},
      {"1", "Constructing CGIO\n"},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv("VTR_TRACE");
    } else {
      setenv("VTR_TRACE", c.value, 1);
    }
    ::testing::internal::CaptureStderr();
    DebugTrace("Constructing CGIO");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected)
        << "VTR_TRACE=" << (c.value ? c.value : "(unset)");
  }
  // The last row leaves "1" behind, which later tests in this process would inherit.
  unsetenv("VTR_TRACE");
}

}  // namespace
}  // namespace vantrel
