/*
 * Recognises store roots and splits one into bucket and prefix: "/vsis3/b/x/y/" gives "b" and
 * "x/y". Trailing slashes go first, and *address is written only after every check has passed.
 */
#include "objstore/object_store.h"

#include <algorithm>

namespace vantrel::objstore {

namespace {
constexpr char kScheme[] = "/vsis3/";
constexpr std::size_t kSchemeLength = sizeof(kScheme) - 1;
}  // namespace

// A root shorter than the scheme compares unequal, so no length test is needed.
bool IsStoreRoot(const std::string& root) { return root.compare(0, kSchemeLength, kScheme) == 0; }

bool ParseStoreRoot(const std::string& root, StoreAddress* address, std::string* error) {
  if (!IsStoreRoot(root)) {
    *error = "not a store root (it does not begin with " + std::string(kScheme) + ")";
    return false;
  }
  std::string rest = root.substr(kSchemeLength);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  const std::size_t slash = rest.find('/');
  StoreAddress parsed;
  // With no slash, npos makes this take the whole rest and the prefix stays empty.
  parsed.bucket = rest.substr(0, slash);
  if (slash != std::string::npos) parsed.prefix = rest.substr(slash + 1);
  if (parsed.bucket.empty()) {
    *error = "the store root names no bucket";
    return false;
  }
  if (parsed.prefix.find('\0') != std::string::npos || parsed.bucket.find('\0') != std::string::npos) {
    *error = "the store root holds a NUL byte";
    return false;
  }
  // Each folder of the prefix is a plain name: no empty one, no "." or "..".
  std::size_t start = 0;
  while (!parsed.prefix.empty() && start <= parsed.prefix.size()) {
    // min() turns npos into the prefix's end for the last folder; start then passes size() and the
    // loop stops. "/vsis3/b//x" leaves "/x", whose first part is empty, and is refused.
    const std::size_t end = std::min(parsed.prefix.find('/', start), parsed.prefix.size());
    const std::string part = parsed.prefix.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      *error = "the store root's prefix holds an empty, \".\" or \"..\" folder";
      return false;
    }
    start = end + 1;
  }
  *address = parsed;
  return true;
}

}  // namespace vantrel::objstore
