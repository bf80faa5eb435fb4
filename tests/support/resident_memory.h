#pragma once
// Whether bounds on a process's resident memory can be checked in this build. Under
// ThreadSanitizer every byte a process touches also touches several bytes of the sanitizer's
// shadow memory, so resident memory is a multiple of what the code holds; tests skip such
// bounds there (the plain and the AddressSanitizer runs check them).

namespace vantrel {
namespace testing_support {

#if defined(__SANITIZE_THREAD__)
constexpr bool kResidentBoundsHold = false;
#else
constexpr bool kResidentBoundsHold = true;
#endif

}  // namespace testing_support
}  // namespace vantrel
