#include "net/frame.h"

#include <cstdio>
#include <sstream>

namespace vantrel {

std::string FormatFrameHeader(std::size_t size) {
  // Right-aligned in 8 characters, blank-padded, lower-case digits, no base prefix.
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%8zx", size);
  if (length != static_cast<int>(kFrameHeaderSize)) return std::string();
  return std::string(text, kFrameHeaderSize);
}

bool ParseFrameHeader(const char* header, uint32_t* size) {
  // The header is read the way an input stream reads one unsigned hexadecimal number, so that
  // every header a stream-based peer accepts is accepted here too (leading white space, either
  // case, the number ending at the first character that is not a digit).
  std::istringstream stream(std::string(header, kFrameHeaderSize));
  unsigned int value = 0;
  stream >> std::hex >> value;
  if (stream.fail()) return false;
  *size = value;
  return true;
}

}  // namespace vantrel
