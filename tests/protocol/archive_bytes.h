#pragma once
// Builds expected archives field by field, independently of the codec under test.

#include <cstdint>
#include <cstring>
#include <string>

namespace vantrel {
namespace testing_bytes {

// Bytes from hexadecimal pairs; blanks are ignored ("01 00 00 00").
inline std::string Hex(const char* text) {
  std::string out;
  int high = -1;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == ' ') continue;
    const int digit = (*c >= 'a') ? *c - 'a' + 10 : (*c >= 'A') ? *c - 'A' + 10 : *c - '0';
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<char>(high * 16 + digit));
      high = -1;
    }
  }
  return out;
}

// Little-endian fields appended in call order.
class Bytes {
 public:
  Bytes& U8(uint8_t v) { return Raw(&v, 1); }
  Bytes& I16(int16_t v) { return Raw(&v, 2); }
  Bytes& U32(uint32_t v) { return Raw(&v, 4); }
  Bytes& I32(int32_t v) { return Raw(&v, 4); }
  Bytes& F32(float v) { return Raw(&v, 4); }
  Bytes& F64(double v) { return Raw(&v, 8); }
  Bytes& Text(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    m_Out += s;
    return *this;
  }
  Bytes& Append(const std::string& s) {
    m_Out += s;
    return *this;
  }
  // The 36-byte archive header.
  Bytes& Header() {
    Text("serialization::archive");
    return Append(Hex("09 00 04 04 04 08 01 00 00 00"));
  }
  // Root preamble: not tracked, version 1.
  Bytes& Root() { return U8(0).U32(1); }
  // Tracking flag 1, class version 0, the given object id.
  Bytes& Object(uint32_t id) { return U8(1).U32(0).U32(id); }
  // The five base members.
  Bytes& Base(const std::string& signature, const std::string& client, int32_t id, int32_t type,
              int32_t code) {
    return Text(signature).Text(client).I32(id).I32(type).I32(code);
  }
  const std::string& str() const { return m_Out; }

 private:
  Bytes& Raw(const void* p, std::size_t n) {
    m_Out.append(static_cast<const char*>(p), n);
    return *this;
  }
  std::string m_Out;
};

}  // namespace testing_bytes
}  // namespace vantrel
