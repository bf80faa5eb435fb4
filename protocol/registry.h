#pragma once
// The registry of packet classes that travel in an archive: one row per class with its export
// key, its factory, its direct base in the archive and the functions that size, write and read
// its own members. The archive codec walks the base chain through this table; adding a packet
// class is one row plus its member list. Internal to the protocol library.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "protocol/archive.h"
#include "protocol/cells.h"
#include "protocol/coding.h"
#include "protocol/packet.h"

namespace vantrel {
namespace archive_detail {

// One archive being sized: bytes so far, and whether the array-of-texts type was met.
struct SizeState {
  std::size_t bytes = 0;
  bool text_array_seen = false;
};

// A cell array left out of the written bytes: it belongs at byte offset `at` of them.
struct BorrowedCells {
  std::size_t at;
  const char* data;
  std::size_t size;
};

// Cell arrays of at least this many bytes are borrowed rather than copied when the writer
// collects borrowed arrays; smaller ones are cheaper to copy than to send as a piece of their own.
constexpr std::size_t kBorrowMinBytes = 16 * 1024;

// One archive being written.
struct WriteState {
  explicit WriteState(std::string* out) : out(out), bytes(out) {}
  coding::Writer out;
  std::string* bytes;                      // what `out` appends to
  std::vector<BorrowedCells>* borrowed = nullptr;  // when set, large cell arrays go here
  // With `borrowed`: the one array of lent cells left to be filled while it is sent, the index
  // in `borrowed` of its first run and the bytes of all its runs. Further such arrays are filled
  // as they are written.
  std::shared_ptr<CLentFill> fill;
  std::size_t fill_first = 0;
  std::size_t fill_bytes = 0;
  uint32_t next_object_id = 0;   // tracked objects are numbered in the order written
  bool text_array_seen = false;  // its class preamble precedes the first array of texts only
};

// One archive being read. The first fault stops reading and is described in `error`.
struct ReadState {
  ReadState(const char* data, std::size_t size) : in(data, size), size(size) {}
  coding::Reader in;
  std::size_t size;  // bytes of the input
  uint32_t library_version = 0;
  uint32_t objects_read = 0;  // tracked objects met so far; lower object ids refer back
  bool text_array_seen = false;
  std::string error;
  // Reading the first bytes of a longer archive (FindInboundCells): its length, and where the
  // first large cell array not wholly there is described once met (reading stops there).
  std::size_t probe_total = 0;
  CInboundCells* probe = nullptr;
  bool probe_found = false;
  bool truncated = false;  // reading stopped because the input ended, not at a fault
  // Decoding with a cell array received apart: it stands at input offset inbound->at.
  CInboundCells* inbound = nullptr;
  bool inbound_taken = false;

  // Input bytes consumed so far.
  std::size_t Offset() const { return size - in.left(); }
  // Records that the input ended early; always returns false.
  bool Truncated(const std::string& why) {
    truncated = true;
    return Fail(why);
  }

  // Records `why` as the error unless one is already set; always returns false.
  bool Fail(const std::string& why) {
    if (error.empty()) error = why;
    return false;
  }
};

// A class of the registry.
struct PacketClass {
  const char* key;             // export key, e.g. "vantrel::CVtrPk_GridOp"
  const std::type_info* type;  // the concrete C++ class
  int base;                    // row of the direct base in the archive, -1 for none
  PacketPtr (*create)();       // a default-constructed packet of the class
  // Own members only (not those of the bases), in wire order.
  void (*size_members)(const CVtrPacket& p, SizeState* s);
  void (*write_members)(const CVtrPacket& p, WriteState* s);
  bool (*read_members)(CVtrPacket* p, ReadState* s);  // false on a fault, explained in s->error
};

// The row of CVtrPacket itself, whose pointer class id is 1 in every archive.
constexpr int kBaseRow = 0;

// Row `index` of the table (0 <= index < ClassCount()).
const PacketClass& ClassAt(int index);
int ClassCount();
// The row of the packet's dynamic class, or null when it is not registered.
const PacketClass* FindClassOf(const CVtrPacket& packet);
// The row with export key `key`, or null.
const PacketClass* FindClassByKey(const std::string& key);

}  // namespace archive_detail
}  // namespace vantrel
