#pragma once
// The archive in which one packet travels: a binary archive at library version 9 with 32-bit
// int and long, little-endian, holding one polymorphic shared pointer to CVtrPacket. Written
// and read directly from its bytes, driven by one registry table of the packet classes.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "protocol/cells.h"
#include "protocol/packet.h"

namespace vantrel {

// Appends the archive of `packet` (may be null: the empty-pointer archive) to `*out`.
// Throws std::runtime_error when the packet's class is not registered, and std::length_error
// when a text or array has more than 2^32 - 1 elements; in both cases nothing is appended.
void EncodePacket(const CVtrPacket* packet, std::string* out);

// The exact number of bytes EncodePacket writes for `packet` (may be null). Throws as
// EncodePacket does.
std::size_t EncodedSize(const CVtrPacket* packet);

// Convenience: the archive of `packet` as a new string.
std::string EncodePacket(const PacketPtr& packet);

// The archive of one packet as a list of byte ranges for a gather write, so that large cell
// arrays reach the socket without being copied: the ranges in wire order are exactly the bytes
// of EncodePacket, where every cell array of 16 KiB or more is a range inside the packet's own
// array and everything else lies in bytes this object owns. Valid while the packet lives and its
// arrays are neither resized nor freed. Not copyable or movable (ranges point into it).
// Lent cells that are made only as they are sent (CLentFill) keep that: the bytes from
// ReadyBytes() on are final only once FillMore has got that far.
class CArchiveSegments {
 public:
  struct CRange {
    const char* data;
    std::size_t size;
  };

  CArchiveSegments() = default;
  CArchiveSegments(const CArchiveSegments&) = delete;
  CArchiveSegments& operator=(const CArchiveSegments&) = delete;

  // The ranges in wire order; none is empty.
  const std::vector<CRange>& Ranges() const { return m_Ranges; }
  // Bytes of all ranges together.
  std::size_t Size() const { return m_Size; }
  // Bytes, counted from the start, that hold their final value: Size() once nothing is left to
  // fill.
  std::size_t ReadyBytes() const;
  // Fills the next part of the bytes that are not ready; does nothing when all are.
  void FillMore();
  // True while bytes are still to be filled that must all be filled before the sender waits
  // for the peer (CLentFill::FinishBeforeWaiting).
  bool FillBeforeWaiting() const { return m_Fill != nullptr && m_Fill->FinishBeforeWaiting(); }
  // True once filling failed: the bytes from ReadyBytes() on will never be final.
  bool FillFailed() const { return m_FillFailed; }
  // Forgets the archive (and the owned bytes).
  void Clear();

 private:
  friend void EncodePacketSegments(const CVtrPacket* packet, CArchiveSegments* out);
  std::string m_Owned;
  std::vector<CRange> m_Ranges;
  std::size_t m_Size = 0;
  std::shared_ptr<CLentFill> m_Fill;  // the lent cells still to be filled, if any
  std::size_t m_FillAt = 0;           // byte offset of their first byte
  std::size_t m_FillBytes = 0;        // their bytes together
  bool m_FillFailed = false;          // the fill failed; it is kept, never ready
};

// Replaces `*out` with the archive of `packet` (may be null). Throws as EncodePacket does, in
// which case `*out` is left empty.
void EncodePacketSegments(const CVtrPacket* packet, CArchiveSegments* out);

// Decodes exactly one archive from `data[0, size)`. On success returns true and stores the packet
// (empty for the empty-pointer archive) in `*packet`. On any fault returns false, leaves `*packet`
// unchanged and explains in `*error`. Never reads past `size`; never allocates more than the
// input can hold.
bool DecodePacket(const char* data, std::size_t size, PacketPtr* packet, std::string* error);

// A large cell array received apart from the rest of its archive, straight into the array the
// decoded packet will hold: its cells are neither copied out of a receive buffer nor moved while
// one grows. FindInboundCells places it from the first bytes of the archive, the receiver sizes
// it (Allocate) and fills Data() with its Bytes(), and DecodePacket takes the array over.
struct CInboundCells {
  std::size_t at = 0;   // archive offset of the array's first cell byte
  uint32_t count = 0;   // its cells
  bool is_int = false;  // int32 cells; float32 otherwise
  IntCells ints;        // the array of its kind, once allocated
  FloatCells floats;
  // FindInboundCells: the packet with every member before the array read (the array and
  // what follows it not yet); a view of the request for deciding what to begin on it early.
  PacketPtr head;

  // Sizes the array of its kind to `count` cells, left unwritten: memory the cells have not
  // reached yet is not touched. Throws std::bad_alloc.
  void Allocate();
  char* Data();
  std::size_t Bytes() const { return std::size_t{count} * 4; }
};

// Arrays of at least this many bytes are received apart.
constexpr std::size_t kInboundCellsMinBytes = 16 * 1024;

enum class InboundHead {
  kNeedMore,  // the bytes end before any such array (or before the packet's last member)
  kCells,     // *cells places the first such array (at, count, is_int; not allocated)
  kFault,     // the bytes are not the start of an archive of `total` bytes
};

// Reads the first `size` bytes of an archive of `total` bytes (size < total) up to the first
// cell array of at least kInboundCellsMinBytes whose cells are not all among them. Every member
// before it is checked as DecodePacket checks it, and the array must fit in the archive.
InboundHead FindInboundCells(const char* data, std::size_t size, std::size_t total,
                             CInboundCells* cells);

// Decodes an archive whose cell array `*cells` (filled) was received apart: `data[0, size)`
// holds the archive's other bytes, those before cells->at followed by those after the array.
// On success the packet holds the array, taken out of *cells. Otherwise as DecodePacket above;
// `cells` may be null (nothing received apart).
bool DecodePacket(const char* data, std::size_t size, CInboundCells* cells, PacketPtr* packet,
                  std::string* error);

}  // namespace vantrel
