#pragma once
// The frame around one archive on the TCP stream: an 8-character header with the payload length
// in lower-case hexadecimal, right-aligned and padded with blanks ("      1a" for 26 bytes),
// then the payload. Shared by the server's connection and the client library.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrel {

constexpr std::size_t kFrameHeaderSize = 8;

// The header for a payload of `size` bytes; empty when the size needs more than 8 digits.
std::string FormatFrameHeader(std::size_t size);

// Reads the payload length from 8 header bytes: leading blanks skipped, hexadecimal digits of
// either case, ending at the first other character. False when no number can be read.
bool ParseFrameHeader(const char* header, uint32_t* size);

}  // namespace vantrel
