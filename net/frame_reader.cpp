#include "net/frame_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace vantrel {
namespace {

// The header and the start of the payload are taken in together, this many bytes at first.
constexpr std::size_t kFirstBytes = 4096;
// The buffer never grows by more than this at once, nor by more than it already holds.
constexpr std::size_t kFirstChunk = 64 * 1024;
// A cell array to receive apart is looked for in this many first payload bytes at most.
constexpr std::size_t kLookLimit = 64 * 1024;
// Buffers up to this many bytes are not charged: every request has them.
constexpr std::size_t kUnchargedBytes = 64 * 1024;
// Cells the budget refused are received into a room of this many bytes and dropped.
constexpr std::size_t kScratchBytes = 64 * 1024;

}  // namespace

void CFrameReader::Start() {
  decltype(m_Buffer)().swap(m_Buffer);
  m_BufferCharge.reset();
  m_Have = 0;
  m_Phase = Phase::kHeader;
  m_PayloadSize = 0;
  m_Cells = CInboundCells();
  m_CellsCharge.reset();
  std::vector<char>().swap(m_Scratch);
  m_CellsHave = 0;
  m_Status = Status::kMore;
  m_Arrival.reset();
  m_Packet.reset();
  m_Error.clear();
}

void CFrameReader::BeginArrival() {
  if (!m_MakeArrival || !m_Cells.head) return;
  m_Arrival = m_MakeArrival(m_Cells.head, m_Cells.is_int, m_Cells.Data(), m_Cells.Bytes());
  m_Cells.head.reset();
  if (m_Arrival && m_CellsHave > 0) m_Arrival->Arrived(m_CellsHave);
}

std::size_t CFrameReader::BufferTotal() const {
  return kFrameHeaderSize + m_PayloadSize - (Apart() ? m_Cells.Bytes() : 0);
}

std::size_t CFrameReader::HeldBytes() const {
  return m_Buffer.capacity() + m_Cells.ints.capacity() * 4 + m_Cells.floats.capacity() * 4 +
         m_Scratch.capacity();
}

bool CFrameReader::GrowBuffer(std::size_t size) {
  if (size > kUnchargedBytes && m_Charge) {
    // The new charge is taken before the old one goes, so that the buffer is never uncharged.
    std::shared_ptr<const void> charge = m_Charge(size - kUnchargedBytes);
    if (!charge) {
      m_Error = "the frame's bytes are beyond the memory budget";
      return false;
    }
    m_BufferCharge = std::move(charge);
  }
  try {
    if (size > m_Buffer.capacity()) {
      // Grown by hand: the vector's own reallocation moves the bytes one at a time through
      // the allocator, which costs more than the receive itself.
      decltype(m_Buffer) grown;
      grown.resize(size);
      if (m_Have > 0) std::memcpy(grown.data(), m_Buffer.data(), m_Have);
      m_Buffer.swap(grown);
    } else {
      m_Buffer.resize(size);
    }
  } catch (const std::bad_alloc&) {
    m_Error = "the frame cannot be held in memory";
    return false;
  } catch (const std::length_error&) {
    m_Error = "the frame cannot be held in memory";
    return false;
  }
  return true;
}

CFrameReader::CRoom CFrameReader::Room() {
  if (m_Status != Status::kMore || !m_Error.empty()) return {nullptr, 0};
  if (Apart() && m_CellsHave < m_Cells.Bytes()) {
    const std::size_t left = m_Cells.Bytes() - m_CellsHave;
    if (m_Phase == Phase::kApart) return {m_Cells.Data() + m_CellsHave, left};
    return {m_Scratch.data(), std::min(left, m_Scratch.size())};
  }
  const bool header_known = m_Phase != Phase::kHeader;
  const std::size_t total = header_known ? BufferTotal() : kFirstBytes;
  const std::size_t end = std::min(total, m_Buffer.size());
  if (m_Have < end) return {m_Buffer.data() + m_Have, end - m_Have};
  const std::size_t chunk = header_known ? std::min(total - m_Have, std::max(kFirstChunk, m_Have))
                                          : kFirstBytes - m_Have;
  if (!GrowBuffer(m_Have + chunk)) return {nullptr, 0};
  return {m_Buffer.data() + m_Have, chunk};
}

CFrameReader::Status CFrameReader::Fault(const std::string& why) {
  m_Status = Status::kFault;
  if (m_Error.empty()) m_Error = why;
  decltype(m_Buffer)().swap(m_Buffer);
  m_BufferCharge.reset();
  // What was begun on the cells is undone before they go.
  m_Arrival.reset();
  m_Cells = CInboundCells();
  m_CellsCharge.reset();
  std::vector<char>().swap(m_Scratch);
  return Status::kFault;
}

CFrameReader::Status CFrameReader::Received(std::size_t bytes) {
  if (m_Status != Status::kMore) return Fault("the frame has ended");
  if (!m_Error.empty()) return Fault(m_Error);
  if (Apart() && m_CellsHave < m_Cells.Bytes()) {
    m_CellsHave += bytes;
    if (m_Arrival && bytes > 0) m_Arrival->Arrived(m_CellsHave);
    if (m_CellsHave == m_Cells.Bytes() && m_Have == BufferTotal()) return Decode();
    return Status::kMore;
  }
  m_Have += bytes;
  return Advance();
}

CFrameReader::Status CFrameReader::Advance() {
  if (m_Phase == Phase::kHeader) {
    if (m_Have < kFrameHeaderSize) return Status::kMore;
    uint32_t size = 0;
    if (!ParseFrameHeader(m_Buffer.data(), &size)) return Fault("no length in the frame header");
    // An empty payload cannot hold an archive: a fault like an undecodable one.
    if (size == 0) return Fault("empty payload");
    m_Phase = Phase::kLooking;
    m_PayloadSize = size;
    // Bytes beyond the announced payload belong to no request of this frame.
    m_Have = std::min<std::size_t>(m_Have, kFrameHeaderSize + size);
  }
  if (m_Phase == Phase::kLooking && m_Have < BufferTotal()) {
    const char* payload = m_Buffer.data() + kFrameHeaderSize;
    const std::size_t got = m_Have - kFrameHeaderSize;
    switch (FindInboundCells(payload, got, m_PayloadSize, &m_Cells)) {
      case InboundHead::kCells: {
        if (m_Charge) m_CellsCharge = m_Charge(m_Cells.Bytes());
        const bool refused = m_Charge && !m_CellsCharge;
        try {
          if (refused) {
            m_Scratch.resize(kScratchBytes);
          } else {
            m_Cells.Allocate();
          }
        } catch (const std::bad_alloc&) {
          return Fault("the frame's cells cannot be held in memory");
        }
        m_Phase = refused ? Phase::kRefused : Phase::kApart;
        // The cells that came with the first bytes move to the array (or are dropped), and
        // whatever came after them stays in the buffer right after the bytes before the array.
        const std::size_t after = got - m_Cells.at;
        m_CellsHave = std::min(after, m_Cells.Bytes());
        if (!refused) std::memcpy(m_Cells.Data(), payload + m_Cells.at, m_CellsHave);
        const std::size_t rest = after - m_CellsHave;
        char* at = m_Buffer.data() + kFrameHeaderSize + m_Cells.at;
        std::memmove(at, at + m_CellsHave, rest);
        m_Have = kFrameHeaderSize + m_Cells.at + rest;
        // Nothing is begun on cells that are dropped.
        if (!refused) BeginArrival();
        break;
      }
      case InboundHead::kNeedMore:
        if (got >= kLookLimit) m_Phase = Phase::kWhole;
        break;
      case InboundHead::kFault:
        // Read on to the frame's end; decoding it reports the fault, as for any other payload.
        m_Phase = Phase::kWhole;
        break;
    }
  }
  if (m_Have == BufferTotal() && (!Apart() || m_CellsHave == m_Cells.Bytes())) return Decode();
  return Status::kMore;
}

CFrameReader::Status CFrameReader::Decode() {
  if (m_Phase == Phase::kRefused) {
    // The request as far as its members before the array, to be answered without its cells.
    m_Status = Status::kDone;
    m_Packet = std::move(m_Cells.head);
    decltype(m_Buffer)().swap(m_Buffer);
    m_BufferCharge.reset();
    m_Cells = CInboundCells();
    m_CellsCharge.reset();
    std::vector<char>().swap(m_Scratch);
    return Status::kDone;
  }
  std::string why;
  const bool decoded =
      DecodePacket(m_Buffer.data() + kFrameHeaderSize, m_Have - kFrameHeaderSize,
                   Apart() ? &m_Cells : nullptr, &m_Packet, &why);
  if (!decoded) return Fault("undecodable payload: " + why);
  m_Status = Status::kDone;
  if (m_Packet) m_Packet->m_Arrival = std::move(m_Arrival);
  m_Arrival.reset();
  // The payload is not needed any more; a large upload should not stay in memory twice while
  // the request is processed.
  decltype(m_Buffer)().swap(m_Buffer);
  m_BufferCharge.reset();
  m_Cells = CInboundCells();
  // The cells are the request's now, which is answered before another frame is read: its
  // memory is the request's to account for (a layer that keeps them, the cache's).
  m_CellsCharge.reset();
  return Status::kDone;
}

CFrameReader::Status CFrameReader::Feed(const char* data, std::size_t size, std::size_t* used) {
  *used = 0;
  for (;;) {
    const CRoom room = Room();
    if (room.size == 0) return Received(0);
    std::size_t n = std::min(room.size, size - *used);
    // Up to the header first, so that no byte beyond the frame is taken.
    if (m_Phase == Phase::kHeader) n = std::min(n, kFrameHeaderSize - m_Have);
    if (n == 0) return Status::kMore;
    std::memcpy(room.data, data + *used, n);
    *used += n;
    const Status status = Received(n);
    if (status != Status::kMore) return status;
  }
}

}  // namespace vantrel
