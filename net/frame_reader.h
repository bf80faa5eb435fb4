#pragma once
// The receiving of one frame, apart from any socket: the bytes are received into the room it
// offers, a piece at a time as they arrive, and once the frame is complete it yields the decoded
// packet. Memory follows the bytes that really arrive, never the length the header announced
// alone.
//
// The header and the first bytes of the payload land in a small buffer. Once they show a real
// packet with a large cell array (every member before the array decodes and the frame can hold
// the array), the array is sized and the rest of its cells are received straight into it: it is
// the array the decoded packet holds (and a layer may keep), so the cells are neither copied out
// of a receive buffer nor moved while one grows. Its memory is reserved then but touched only as
// the cells arrive. Every other byte goes to the buffer, which grows with what arrives.
//
// Whoever reads through it may have work begun on the request while those cells arrive (an
// arrival maker): it is given the packet's members before the array once they are known, and
// the arrival it makes is told of every byte of the array that lands and goes with the decoded
// packet (m_Arrival); a frame that ends any other way drops it.
//
// The memory a frame holds beyond its first bytes counts against a budget (a charger): a cell
// array is charged whole when it is sized, the buffer as it grows. Cells the budget refuses are
// received into a small scratch room and dropped: the frame still ends as kDone, with the packet's
// members before the array (its array empty) and Refused() true, so that the request can be
// answered with its allocation-failure code; a buffer the budget refuses ends the frame as a
// fault. Charges are let go after the memory they stand for.
//
// Not thread-safe; one frame at a time (Start begins the next).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/frame.h"
#include "protocol/archive.h"
#include "protocol/cells.h"
#include "protocol/packet.h"

namespace vantrel {

class CFrameReader {
 public:
  enum class Status {
    kMore,   // the frame is not complete yet
    kDone,   // the frame is complete and its packet decoded (TakePacket)
    kFault,  // the frame cannot be read (Error says why): no further bytes are taken
  };
  // Room for the next bytes, inside the reader's own memory.
  struct CRoom {
    char* data;
    std::size_t size;
  };

  // Makes the arrival for a request whose cell array of `bytes` bytes at `cells` (int32 cells
  // when `int_cells`, else float32) is about to be received apart; `head` holds every member
  // before the array. Null: nothing to begin.
  using ArrivalMaker = std::function<std::shared_ptr<IVtrArrival>(
      const PacketPtr& head, bool int_cells, char* cells, std::size_t bytes)>;

  // Charges `bytes` bytes against the budget: the charge to hold while they are in memory, or
  // null when the budget refuses them.
  using Charger = std::function<std::shared_ptr<const void>(uint64_t bytes)>;

  CFrameReader() = default;
  CFrameReader(const CFrameReader&) = delete;
  CFrameReader& operator=(const CFrameReader&) = delete;

  // Used for every frame from now on (Start keeps it); empty for none.
  void SetArrivalMaker(ArrivalMaker maker) { m_MakeArrival = std::move(maker); }
  // Used for every frame from now on (Start keeps it); empty: nothing is charged.
  void SetCharger(Charger charger) { m_Charge = std::move(charger); }

  // Forgets any frame and gets ready for a new one.
  void Start();
  // Where the next bytes go: at least one byte, never beyond the frame's end once the header is
  // known (before that, bytes after the frame may land in it; they are dropped). Empty when the
  // room cannot be had in memory or the read has ended; Received(0) then reports the fault.
  CRoom Room();
  // Takes note of `bytes` bytes received into the last Room().
  Status Received(std::size_t bytes);
  // Copies bytes from `data[0, size)` into the frame until it is complete or faulty; `*used`
  // is set to the bytes taken. For callers that hold the bytes already.
  Status Feed(const char* data, std::size_t size, std::size_t* used);

  // The packet once Received reported kDone (empty for the empty-pointer archive).
  PacketPtr TakePacket() { return std::move(m_Packet); }
  // Why the frame could not be read, after kFault.
  const std::string& Error() const { return m_Error; }
  // True when the frame's first bytes have arrived (a peer that closes before has sent nothing).
  bool Begun() const { return m_Have > 0; }
  // Bytes of memory reserved for the frame now: the buffer's capacity and the cell array.
  std::size_t HeldBytes() const;
  // True when a cell array is being, or was, received apart (straight into its packet's array).
  bool CellsApart() const { return Apart(); }
  // True when the budget refused the frame's cell array: the packet lacks its cells.
  bool Refused() const { return m_Phase == Phase::kRefused; }

 private:
  // Where the frame's next bytes go: kHeader, then kLooking, then one of the last three for the
  // rest of the frame. The phase stays as it was once the frame has ended (m_Status).
  enum class Phase {
    kHeader,   // the header has not all arrived: bytes go to the buffer
    kLooking,  // bytes go to the buffer, where a cell array to receive apart may yet show
    kWhole,    // the whole payload goes to the buffer
    kApart,    // m_Cells is received apart, the bytes after it to the buffer
    kRefused,  // as kApart, but the budget refused m_Cells: its bytes are dropped
  };
  // True in the phases that receive a cell array apart (refused or not).
  bool Apart() const { return m_Phase == Phase::kApart || m_Phase == Phase::kRefused; }

  Status Fault(const std::string& why);
  // After bytes arrived in the buffer: reads the header, looks for a cell array to receive apart,
  // or decodes a complete frame.
  Status Advance();
  // Bytes of the frame that go to the buffer (header and payload, without cells received apart).
  std::size_t BufferTotal() const;
  // Decodes the payload (with the cells received apart) and lets go of the buffer.
  Status Decode();
  // Asks the arrival maker for an arrival for the cells found apart.
  void BeginArrival();

  // Sizes the buffer to `size` bytes keeping its first m_Have, charging what lies beyond the
  // first bytes; false (with m_Error set) when the memory or the budget refuses.
  bool GrowBuffer(std::size_t size);

  // The charges for m_Cells and for m_Buffer's capacity beyond its first bytes. Declared before
  // what they charge for, so that the memory goes first and the charge after it.
  std::shared_ptr<const void> m_CellsCharge;
  std::shared_ptr<const void> m_BufferCharge;
  // Header and payload bytes received, except the cells received apart.
  std::vector<char, DefaultInitAllocator<char>> m_Buffer;
  std::size_t m_Have = 0;        // bytes of m_Buffer that hold received bytes
  Phase m_Phase = Phase::kHeader;
  uint32_t m_PayloadSize = 0;    // payload length announced by the header (from kLooking on)
  std::vector<char> m_Scratch;   // where refused cells are received
  CInboundCells m_Cells;
  std::size_t m_CellsHave = 0;   // bytes of m_Cells received
  Status m_Status = Status::kMore;  // kMore until the frame has ended, then how it ended
  ArrivalMaker m_MakeArrival;
  Charger m_Charge;
  std::shared_ptr<IVtrArrival> m_Arrival;  // begun on the frame's cells, until decoded
  PacketPtr m_Packet;
  std::string m_Error;
};

}  // namespace vantrel
