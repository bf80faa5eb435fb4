#pragma once
// The sending of one frame, apart from whoever owns the socket: the packet is encoded (a failed
// encoding is tried again after a pause), framed with its header, and sent in gather writes of
// the archive's own bytes and the packet's cell arrays in place, which are not copied.
//
// Cells that are made only as they are sent (CLentFill) are made a part at a time between the
// sends, also while the socket is full, so that the next bytes are ready when it has room again;
// but no further than kFillAhead beyond what the socket has taken, unless they are made from what
// another request may change (FinishBeforeWaiting): those are all made before Send reports the
// socket full. No byte leaves before it is made; a fill that fails ends the frame with `fault`,
// and the peer sees a cut frame, never cells that were not made.
//
// From Start until the next Start or its end, the writer owns everything the frame needs: the
// packet (and so its cell arrays and the lent cells it holds), the header and the buffers. Send
// needs nothing but a descriptor, so the frame can be sent from wherever the descriptor is.
//
// One writer serves one socket, one frame at a time. Not thread-safe.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "protocol/archive.h"
#include "protocol/packet.h"

namespace vantrel {

// How a failed encoding is tried again: `retries` more times, `pause` apart.
struct CEncodeRetry {
  int retries = 10;
  std::chrono::milliseconds pause{2000};
};

class CFrameWriter {
 public:
  enum class Status {
    kDone,   // the whole frame is sent
    kFull,   // the socket takes no more now: Send again once it has room
    kFault,  // sending or making the cells failed (Error says how): the frame stays cut
  };
  // Encodes a packet into its archive, as EncodePacketSegments does (may throw).
  using Encoder = std::function<void(const CVtrPacket* packet, CArchiveSegments* out)>;

  // Cells made as they are sent are made at most this far ahead of what the socket has taken.
  static constexpr std::size_t kFillAhead = 4 * 1024 * 1024;

  // `encode`: empty for EncodePacketSegments.
  explicit CFrameWriter(CEncodeRetry retry = CEncodeRetry(), Encoder encode = nullptr);
  CFrameWriter(const CFrameWriter&) = delete;
  CFrameWriter& operator=(const CFrameWriter&) = delete;

  // Lets go of the last frame and makes `packet` (may be null) the frame to send: encodes it,
  // tries again as CEncodeRetry says while encoding throws and raises the last exception once every
  // attempt failed, then makes the first part of any cells made as they are sent (so that it
  // leaves with the bytes before it). False, holding nothing, when the payload is too large for
  // the header.
  bool Start(PacketPtr packet);

  // Sends on `descriptor`, without waiting, what is made of the frame, making more between the
  // sends as the pacing allows, until the frame is sent, the socket is full, or sending or
  // making fails. Once the frame needs more than one send, the socket is set TCP_NODELAY (once
  // per writer): its later pieces must not wait for acknowledgements of the earlier ones.
  // With `end` (bytes of the frame, header included), sends no further than that and reports
  // kDone once that much is sent (the socket is then set TCP_NODELAY, as the rest follows).
  Status Send(int descriptor, std::size_t end = static_cast<std::size_t>(-1));

  // True while cells are left to make that must all be made before the sender waits for the
  // peer (FinishBeforeWaiting).
  bool CellsLeftBeforeWaiting() const { return m_Data.FillBeforeWaiting(); }
  // Makes all of those here rather than between sends; a failure shows at the next Send.
  void MakeCellsBeforeWaiting();

  // Bytes of the frame (header included) sent so far, and in all.
  std::size_t Sent() const { return m_Sent; }
  std::size_t Size() const { return m_Header.size() + m_Data.Size(); }
  // Why Send reported kFault: the system error of the send, or `fault` for cells that could
  // not be made.
  const boost::system::error_code& Error() const { return m_Error; }

 private:
  // Fills the next part of the cells made as they are sent; false when that failed.
  bool FillMore();

  CEncodeRetry m_Retry;
  Encoder m_Encode;
  PacketPtr m_Packet;       // the packet being sent: the archive's ranges point into its cells
  std::string m_Header;     // the frame header
  CArchiveSegments m_Data;  // the payload as ranges: owned bytes and the packet's cell arrays
  // Header and payload as gather buffers, and the bytes of them sent so far.
  std::vector<boost::asio::const_buffer> m_Buffers;
  std::size_t m_Sent = 0;
  boost::system::error_code m_Error;
  bool m_NoDelay = false;  // TCP_NODELAY is set on the socket
};

}  // namespace vantrel
