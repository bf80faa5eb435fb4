// Checks the frame header reader against an independent reading of the same 8 bytes, and the
// header writer against the reader.
//
// The reference reads the header the way the C library reads one unsigned hexadecimal number
// (white space, an optional sign and "0x" prefix, digits of either case, stopping at the first
// other character). Both readings must give the same payload length, where "no number" and a
// length of 0 count alike: the connection refuses either as an empty payload.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/frame.h"

namespace {

// The payload length a connection would go on to read: 0 means the frame is refused.
uint64_t ReferenceLength(const uint8_t* header) {
  char text[vantrel::kFrameHeaderSize + 1];
  std::memcpy(text, header, vantrel::kFrameHeaderSize);
  text[vantrel::kFrameHeaderSize] = '\0';
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 16);
  if (end == text || errno == ERANGE) return 0;
  return static_cast<uint32_t>(value);
}

[[noreturn]] void Fail(const char* what, const uint8_t* header, uint64_t expected, uint64_t got) {
  std::fprintf(stderr, "fuzz_frame: %s: header [", what);
  for (std::size_t i = 0; i < vantrel::kFrameHeaderSize; ++i) std::fprintf(stderr, "%02x", header[i]);
  std::fprintf(stderr, "] expected %llu, got %llu\n", static_cast<unsigned long long>(expected),
               static_cast<unsigned long long>(got));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < vantrel::kFrameHeaderSize) return 0;
  uint32_t parsed = 0xDEADBEEF;
  const bool ok = vantrel::ParseFrameHeader(reinterpret_cast<const char*>(data), &parsed);
  const uint64_t got = ok ? parsed : 0;
  const uint64_t expected = ReferenceLength(data);
  if (got != expected) Fail("reader and reference disagree", data, expected, got);
  if (!ok && parsed != 0xDEADBEEF) Fail("a refused header changed the size", data, 0xDEADBEEF, parsed);

  // Whatever length the writer can express, the reader gets back exactly.
  uint32_t length = 0;
  std::memcpy(&length, data, sizeof length);
  const std::string header = vantrel::FormatFrameHeader(length);
  if (header.size() != vantrel::kFrameHeaderSize) Fail("header not 8 characters", data, 8, header.size());
  uint32_t back = 0;
  if (!vantrel::ParseFrameHeader(header.data(), &back) || back != length) {
    Fail("written header does not read back", reinterpret_cast<const uint8_t*>(header.data()), length, back);
  }
  return 0;
}
