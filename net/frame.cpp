#include "net/frame.h"

#include <sstream>

namespace vantrel {
namespace {

constexpr char kLowerHexDigits[] = "0123456789abcdef";

// The value of a hexadecimal digit of either case, or -1.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The header as every peer writes it: blanks, then digits up to the eighth byte. Such a header
// reads the same by hand as through a stream and cannot overflow 32 bits. False for any other
// form, which is left to the stream.
bool ParseCommonHeader(const char* header, uint32_t* size) {
  std::size_t i = 0;
  while (i < kFrameHeaderSize && header[i] == ' ') ++i;
  if (i == kFrameHeaderSize) return false;
  uint32_t value = 0;
  for (; i < kFrameHeaderSize; ++i) {
    const int digit = HexDigitValue(header[i]);
    if (digit < 0) return false;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  *size = value;
  return true;
}

}  // namespace

std::string FormatFrameHeader(std::size_t size) {
  // Right-aligned in 8 characters, blank-padded, lower-case digits, no base prefix.
  if (size > 0xffffffffu) return std::string();
  std::string text(kFrameHeaderSize, ' ');
  std::size_t i = kFrameHeaderSize;
  do {
    text[--i] = kLowerHexDigits[size % 16];
    size /= 16;
  } while (size > 0);
  return text;
}

bool ParseFrameHeader(const char* header, uint32_t* size) {
  if (ParseCommonHeader(header, size)) return true;
  // Any other header is read the way an input stream reads one unsigned hexadecimal number, so
  // that every header a stream-based peer accepts is accepted here too (leading white space,
  // either case, the number ending at the first character that is not a digit).
  std::istringstream stream(std::string(header, kFrameHeaderSize));
  unsigned int value = 0;
  stream >> std::hex >> value;
  if (stream.fail()) return false;
  *size = value;
  return true;
}

}  // namespace vantrel
