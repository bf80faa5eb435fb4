#pragma once
// Fixed-width little-endian fields: encoders and decoders at a known place, a writer that
// appends them to a byte string, and a reader over (pointer, bytes left) whose every read checks
// what is left. A failed read consumes nothing and returns false; the caller stops at the first
// one. Header only, so that the raster library (which links none of the server's libraries)
// uses the same code for its files.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vantrel {
namespace coding {

// Asks the kernel to back a large, not yet touched buffer with huge pages, so that the first
// write into fresh memory (a decoded cell array, a new archive string) faults once per 2 MiB
// instead of once per 4 KiB. Only a hint: buffers below 4 MiB and failures are ignored.
inline void AdviseHugePages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t kPage = 4096;
  if (bytes < (std::size_t{4} << 20)) return;
  const auto begin = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~uintptr_t{kPage - 1};
  const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~uintptr_t{kPage - 1};
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "cell arrays are copied as one block and need a little-endian host");

// Fixed-width fields at a known place: the caller has checked that the bytes are there.
inline void EncodeFixed16(void* buf, uint16_t v) { std::memcpy(buf, &v, sizeof v); }
inline void EncodeFixed32(void* buf, uint32_t v) { std::memcpy(buf, &v, sizeof v); }
inline void EncodeFixed64(void* buf, uint64_t v) { std::memcpy(buf, &v, sizeof v); }

inline uint16_t DecodeFixed16(const void* buf) {
  uint16_t v;
  std::memcpy(&v, buf, sizeof v);
  return v;
}
inline uint32_t DecodeFixed32(const void* buf) {
  uint32_t v;
  std::memcpy(&v, buf, sizeof v);
  return v;
}
inline uint64_t DecodeFixed64(const void* buf) {
  uint64_t v;
  std::memcpy(&v, buf, sizeof v);
  return v;
}

// An unsigned field of `width` bytes, 0 to 8 (file formats whose fields are 2, 4 or 8 bytes
// wide by a flag, such as the entries of a tile array).
inline uint64_t DecodeFixedWidth(const void* buf, int width) {
  switch (width) {
    case 2: return DecodeFixed16(buf);
    case 4: return DecodeFixed32(buf);
    case 8: return DecodeFixed64(buf);
    default: {
      const auto* p = static_cast<const unsigned char*>(buf);
      uint64_t v = 0;
      for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
      return v;
    }
  }
}
// The low `width` bytes (0 to 8) of `v`.
inline void EncodeFixedWidth(void* buf, uint64_t v, int width) {
  switch (width) {
    case 2: return EncodeFixed16(buf, static_cast<uint16_t>(v));
    case 4: return EncodeFixed32(buf, static_cast<uint32_t>(v));
    case 8: return EncodeFixed64(buf, v);
    default: {
      auto* p = static_cast<unsigned char*>(buf);
      for (int i = 0; i < width; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
  }
}

// Appends fields to a string it does not own.
class Writer {
 public:
  explicit Writer(std::string* out) : m_Out(out) {}

  void PutU8(uint8_t v) { m_Out->push_back(static_cast<char>(v)); }
  void PutU16(uint16_t v) {
    char buf[2];
    EncodeFixed16(buf, v);
    m_Out->append(buf, sizeof buf);
  }
  void PutU32(uint32_t v) {
    char buf[4];
    EncodeFixed32(buf, v);
    m_Out->append(buf, sizeof buf);
  }
  void PutI16(int16_t v) { PutU16(static_cast<uint16_t>(v)); }
  void PutI32(int32_t v) { PutU32(static_cast<uint32_t>(v)); }
  void PutF32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    PutU32(bits);
  }
  void PutF64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    char buf[8];
    EncodeFixed64(buf, bits);
    m_Out->append(buf, sizeof buf);
  }
  // Raw bytes, one block copy.
  void PutBytes(const void* data, std::size_t n) {
    if (n > 0) m_Out->append(static_cast<const char*>(data), n);
  }
  // Unsigned 32-bit length, then the bytes.
  void PutText(const std::string& s) {
    PutU32(static_cast<uint32_t>(s.size()));
    PutBytes(s.data(), s.size());
  }

 private:
  std::string* m_Out;
};

// Reads fields from a byte range it does not own; never reads past its end.
class Reader {
 public:
  Reader(const char* data, std::size_t size) : m_Data(data), m_Left(size) {}

  std::size_t left() const { return m_Left; }

  bool GetU8(uint8_t* v) { return GetRaw(v, 1); }
  bool GetU16(uint16_t* v) { return GetRaw(v, 2); }
  bool GetU32(uint32_t* v) { return GetRaw(v, 4); }
  bool GetI16(int16_t* v) { return GetRaw(v, 2); }
  bool GetI32(int32_t* v) { return GetRaw(v, 4); }
  bool GetF32(float* v) { return GetRaw(v, 4); }
  bool GetF64(double* v) { return GetRaw(v, 8); }
  // Looks at the next byte without consuming it.
  bool PeekU8(uint8_t* v) const {
    if (m_Left < 1) return false;
    *v = static_cast<uint8_t>(m_Data[0]);
    return true;
  }
  // Copies `n` bytes into `dst` as one block.
  bool GetBytes(void* dst, std::size_t n) {
    if (n > m_Left) return false;
    if (n > 0) std::memcpy(dst, m_Data, n);
    Skip(n);
    return true;
  }
  // Unsigned 32-bit length, then that many bytes (checked before anything is allocated).
  bool GetText(std::string* s) {
    uint32_t n;
    if (!Peek32(&n) || m_Left - 4 < n) return false;
    Skip(4);
    s->assign(m_Data, n);
    Skip(n);
    return true;
  }

 private:
  // Fixed-width fields are stored as the host holds them (little-endian, asserted above).
  template <class T>
  bool GetRaw(T* v, std::size_t n) {
    static_assert(sizeof(T) <= 8, "fixed field");
    if (m_Left < n) return false;
    std::memcpy(v, m_Data, n);
    Skip(n);
    return true;
  }
  bool Peek32(uint32_t* v) const {
    if (m_Left < 4) return false;
    std::memcpy(v, m_Data, 4);
    return true;
  }
  void Skip(std::size_t n) {
    m_Data += n;
    m_Left -= n;
  }

  const char* m_Data;
  std::size_t m_Left;
};

}  // namespace coding
}  // namespace vantrel
