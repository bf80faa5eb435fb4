// Writing and reading the archive of one packet: the header, the root preamble, the pointer
// preamble of the concrete class and the body of every class along its base chain.

#include "protocol/archive.h"

#include <algorithm>
#include <stdexcept>

#include "protocol/registry.h"

namespace vantrel {

using archive_detail::ClassAt;
using archive_detail::kBaseRow;
using archive_detail::PacketClass;
using archive_detail::ReadState;
using archive_detail::SizeState;
using archive_detail::WriteState;

namespace {

constexpr char kArchiveSignature[] = "serialization::archive";
constexpr uint32_t kArchiveSignatureLength = sizeof kArchiveSignature - 1;  // 22
constexpr uint8_t kLibraryVersion = 9;
constexpr uint8_t kTypeSizes[4] = {4, 4, 4, 8};  // int, long, float, double
constexpr std::size_t kMaxKeyLength = 127;

constexpr int16_t kNullClassId = -1;
constexpr int16_t kBaseClassId = 1;     // CVtrPacket, counted before the pointer
constexpr int16_t kDerivedClassId = 2;  // the first concrete class met

constexpr std::size_t kHeaderBytes = 4 + kArchiveSignatureLength + 2 + 4 + 4;  // 36
constexpr std::size_t kRootPreambleBytes = 1 + 4;
constexpr std::size_t kObjectPreambleBytes = 1 + 4 + 4;  // tracking flag, version, object id

const PacketClass& ClassOrThrow(const CVtrPacket& packet) {
  const PacketClass* cls = archive_detail::FindClassOf(packet);
  if (cls == nullptr) {
    throw std::runtime_error(std::string("unregistered class ") + typeid(packet).name());
  }
  return *cls;
}

// --- Writing ------------------------------------------------------------------------------

std::size_t BodySize(const PacketClass& cls, const CVtrPacket& packet, SizeState* s) {
  if (cls.base >= 0) {
    s->bytes += kObjectPreambleBytes;
    BodySize(ClassAt(cls.base), packet, s);
  }
  cls.size_members(packet, s);
  return s->bytes;
}

// The base's preamble and body first, then the class's own members.
void WriteBody(const PacketClass& cls, const CVtrPacket& packet, WriteState* s) {
  if (cls.base >= 0) {
    s->out.PutU8(1);   // tracked
    s->out.PutU32(0);  // class version
    s->out.PutU32(s->next_object_id++);
    WriteBody(ClassAt(cls.base), packet, s);
  }
  cls.write_members(packet, s);
}

// --- Reading ------------------------------------------------------------------------------

bool Truncated(ReadState* s) { return s->Truncated("archive ends early"); }

bool ReadHeader(ReadState* s) {
  uint32_t length;
  if (!s->in.GetU32(&length)) return Truncated(s);
  if (length != kArchiveSignatureLength) return s->Fail("wrong archive signature");
  std::string signature(kArchiveSignatureLength, '\0');
  if (!s->in.GetBytes(&signature[0], kArchiveSignatureLength)) return Truncated(s);
  if (signature != kArchiveSignature) return s->Fail("wrong archive signature");

  // The library version is 16 bits wide in the archives this system meets; older libraries
  // wrote it in one byte, which the low byte tells apart.
  uint8_t version;
  if (!s->in.GetU8(&version)) return Truncated(s);
  uint8_t next;
  if (version == 6 || version >= 8) {
    if (!s->in.GetU8(&next)) return Truncated(s);
  } else if (version == 7) {
    if (!s->in.PeekU8(&next)) return Truncated(s);
    if (next == 0) s->in.GetU8(&next);
  }
  if (version > kLibraryVersion) {
    return s->Fail("archive library version " + std::to_string(version) + " is newer than 9");
  }
  s->library_version = version;

  uint8_t sizes[4];
  if (!s->in.GetBytes(sizes, sizeof sizes)) return Truncated(s);
  for (int i = 0; i < 4; ++i) {
    if (sizes[i] != kTypeSizes[i]) return s->Fail("archive type sizes are not 4, 4, 4, 8");
  }
  int32_t byte_order;
  if (!s->in.GetI32(&byte_order)) return Truncated(s);
  if (byte_order != 1) return s->Fail("archive byte order is not little-endian");
  return true;
}

// Tracking flag, class version and, when tracked, the object id. Sets `*is_new` false when the
// id refers back to an object already read, in which case no member data follows.
bool ReadObjectPreamble(ReadState* s, bool* is_new) {
  uint8_t tracking;
  uint32_t version;  // not consulted: every version is read with the layout of version 0
  if (!s->in.GetU8(&tracking) || !s->in.GetU32(&version)) return Truncated(s);
  if (tracking > 1) return s->Fail("bad tracking flag");
  *is_new = true;
  if (tracking == 0) return true;
  uint32_t id;
  if (!s->in.GetU32(&id)) return Truncated(s);
  if (id < s->objects_read) {
    *is_new = false;
  } else if (id == s->objects_read) {
    ++s->objects_read;
  } else {
    return s->Fail("object id out of sequence");
  }
  return true;
}

bool ReadBody(const PacketClass& cls, CVtrPacket* packet, ReadState* s) {
  if (cls.base >= 0) {
    bool is_new;
    if (!ReadObjectPreamble(s, &is_new)) return false;
    // A back-reference stands for the packet object itself: the base part keeps its defaults.
    if (is_new && !ReadBody(ClassAt(cls.base), packet, s)) return false;
  }
  return cls.read_members(packet, s);
}

// The class named by the pointer preamble, or null with the error set.
const PacketClass* ReadPointerClass(ReadState* s, bool* is_null) {
  *is_null = false;
  int16_t class_id;
  if (!s->in.GetI16(&class_id)) return Truncated(s), nullptr;
  if (class_id == kNullClassId) {
    *is_null = true;
    return nullptr;
  }
  if (class_id == kBaseClassId) return &ClassAt(kBaseRow);
  if (class_id != kDerivedClassId) {
    return s->Fail("unknown class id " + std::to_string(class_id)), nullptr;
  }
  uint32_t length;
  if (!s->in.GetU32(&length)) return Truncated(s), nullptr;
  if (length == 0) return s->Fail("empty class key"), nullptr;
  if (length > kMaxKeyLength) return s->Fail("class key longer than 127 characters"), nullptr;
  if (length > s->in.left()) return Truncated(s), nullptr;
  std::string key(length, '\0');
  s->in.GetBytes(&key[0], length);
  const PacketClass* cls = archive_detail::FindClassByKey(key);
  if (cls == nullptr) return s->Fail("unknown class key \"" + key + "\""), nullptr;
  return cls;
}

bool ReadRoot(ReadState* s, PacketPtr* result) {
  uint8_t tracking;
  uint32_t version;
  if (!s->in.GetU8(&tracking) || !s->in.GetU32(&version)) return Truncated(s);
  if (tracking != 0) return s->Fail("root pointer marked as tracked");
  if (version == 0) return s->Fail("old shared-pointer layout (root version 0) not supported");

  bool is_null;
  const PacketClass* cls = ReadPointerClass(s, &is_null);
  if (is_null) {
    result->reset();
    return true;
  }
  if (cls == nullptr) return false;
  bool is_new;
  if (!ReadObjectPreamble(s, &is_new)) return false;
  PacketPtr packet = cls->create();
  if (!ReadBody(*cls, packet.get(), s)) {
    // Stopped at the array to receive apart: what was read so far is the request's head.
    if (s->probe_found) s->probe->head = std::move(packet);
    return false;
  }
  *result = std::move(packet);
  return true;
}

}  // namespace

std::size_t EncodedSize(const CVtrPacket* packet) {
  std::size_t bytes = kHeaderBytes + kRootPreambleBytes + 2;  // class id
  if (packet == nullptr) return bytes;
  const PacketClass& cls = ClassOrThrow(*packet);
  if (&cls != &ClassAt(kBaseRow)) bytes += 4 + std::char_traits<char>::length(cls.key);
  bytes += kObjectPreambleBytes;
  SizeState s;
  return bytes + BodySize(cls, *packet, &s);
}

namespace {

// What a gather-form archive reserves for its own bytes at most.
constexpr std::size_t kOwnedReserve = 64 * 1024;

// Writes the archive of `packet` to the end of `*s->bytes`; cell arrays go to `*s->borrowed`
// instead when that is set. EncodedSize has checked every member before anything is written.
void WriteArchive(const CVtrPacket* packet, WriteState* state) {
  WriteState& s = *state;
  const PacketClass* cls = packet != nullptr ? &ClassOrThrow(*packet) : nullptr;
  const std::size_t start = s.bytes->size();
  const std::size_t bytes = EncodedSize(packet);
  if (s.borrowed == nullptr && s.bytes->capacity() < start + bytes) {
    s.bytes->reserve(start + bytes);
    coding::AdviseHugePages(s.bytes->data() + start, bytes);
  } else if (s.borrowed != nullptr) {
    // Without the borrowed arrays the bytes are the members and small arrays: reserved up to a
    // bound, so that a small archive is written without growing its string step by step.
    s.bytes->reserve(start + std::min(bytes, kOwnedReserve));
  }

  s.out.PutText(kArchiveSignature);
  s.out.PutU16(kLibraryVersion);
  s.out.PutBytes(kTypeSizes, sizeof kTypeSizes);
  s.out.PutI32(1);  // byte-order check

  s.out.PutU8(0);   // root: not tracked
  s.out.PutU32(1);  // root: class version of the shared pointer
  if (cls == nullptr) {
    s.out.PutI16(kNullClassId);
    return;
  }
  if (cls == &ClassAt(kBaseRow)) {
    s.out.PutI16(kBaseClassId);
  } else {
    s.out.PutI16(kDerivedClassId);
    s.out.PutText(cls->key);
  }
  s.out.PutU8(1);   // tracked
  s.out.PutU32(0);  // class version
  s.out.PutU32(s.next_object_id++);
  WriteBody(*cls, *packet, &s);
}

}  // namespace

void EncodePacket(const CVtrPacket* packet, std::string* out) {
  WriteState s(out);
  WriteArchive(packet, &s);
}

void CArchiveSegments::Clear() {
  m_Owned.clear();
  m_Ranges.clear();
  m_Size = 0;
  m_Fill.reset();
  m_FillAt = 0;
  m_FillBytes = 0;
  m_FillFailed = false;
}

std::size_t CArchiveSegments::ReadyBytes() const {
  if (m_Fill == nullptr) return m_Size;
  const std::size_t filled = m_Fill->ReadyBytes();
  // Everything after the lent cells lies in place already.
  return filled >= m_FillBytes ? m_Size : m_FillAt + filled;
}

void CArchiveSegments::FillMore() {
  if (m_Fill == nullptr || m_FillFailed) return;
  m_Fill->FillMore();
  if (m_Fill->Failed()) {
    m_FillFailed = true;
    return;
  }
  if (ReadyBytes() == m_Size) m_Fill.reset();
}

void EncodePacketSegments(const CVtrPacket* packet, CArchiveSegments* out) {
  out->Clear();
  std::vector<archive_detail::BorrowedCells> borrowed;
  std::shared_ptr<CLentFill> fill;
  std::size_t fill_first = 0;
  std::size_t fill_bytes = 0;
  try {
    WriteState s(&out->m_Owned);
    s.borrowed = &borrowed;
    WriteArchive(packet, &s);
    fill = std::move(s.fill);
    fill_first = s.fill_first;
    fill_bytes = s.fill_bytes;
  } catch (...) {
    out->Clear();
    throw;
  }
  // The owned bytes are complete, so ranges into them stay put from here on.
  const char* owned = out->m_Owned.data();
  std::size_t from = 0;
  auto add = [out](const char* data, std::size_t size) {
    if (size == 0) return;
    out->m_Ranges.push_back({data, size});
    out->m_Size += size;
  };
  for (std::size_t i = 0; i < borrowed.size(); ++i) {
    const archive_detail::BorrowedCells& cells = borrowed[i];
    add(owned + from, cells.at - from);
    if (fill != nullptr && i == fill_first) {
      out->m_Fill = fill;
      out->m_FillAt = out->m_Size;
      out->m_FillBytes = fill_bytes;
    }
    add(cells.data, cells.size);
    from = cells.at;
  }
  add(owned + from, out->m_Owned.size() - from);
  if (out->ReadyBytes() == out->m_Size) out->m_Fill.reset();
}

std::string EncodePacket(const PacketPtr& packet) {
  std::string out;
  EncodePacket(packet.get(), &out);
  return out;
}

void CInboundCells::Allocate() {
  if (is_int) {
    ints.resize(count);
    coding::AdviseHugePages(ints.data(), Bytes());
  } else {
    floats.resize(count);
    coding::AdviseHugePages(floats.data(), Bytes());
  }
}

char* CInboundCells::Data() {
  return is_int ? reinterpret_cast<char*>(ints.data()) : reinterpret_cast<char*>(floats.data());
}

InboundHead FindInboundCells(const char* data, std::size_t size, std::size_t total,
                             CInboundCells* cells) {
  ReadState s(data, size);
  s.probe_total = total;
  s.probe = cells;
  PacketPtr result;
  const bool ok = ReadHeader(&s) && ReadRoot(&s, &result);
  if (s.probe_found) return InboundHead::kCells;
  // A packet complete before the archive's end is followed by bytes that belong to none.
  if (ok || !s.truncated) return InboundHead::kFault;
  return InboundHead::kNeedMore;
}

bool DecodePacket(const char* data, std::size_t size, PacketPtr* packet, std::string* error) {
  return DecodePacket(data, size, nullptr, packet, error);
}

bool DecodePacket(const char* data, std::size_t size, CInboundCells* cells, PacketPtr* packet,
                  std::string* error) {
  ReadState s(data, size);
  s.inbound = cells;
  PacketPtr result;
  bool ok = ReadHeader(&s) && ReadRoot(&s, &result);
  if (ok && cells != nullptr && !s.inbound_taken) {
    ok = s.Fail("no cell array where the cells received apart belong");
  }
  // Nothing follows the last member; anything else means the peer and this reader disagree.
  if (ok && s.in.left() != 0) ok = s.Fail("trailing bytes after the packet");
  if (!ok) {
    *error = s.error;
    return false;
  }
  *packet = std::move(result);
  return true;
}

}  // namespace vantrel
