#pragma once
// One accepted client connection: its socket, the buffers of one incoming and one outgoing frame,
// and the two packets of the exchange. It reads one framed packet and writes one framed packet;
// it knows nothing of what the packets mean. Runs on the event-loop thread only; nothing is
// locked. The object lives only through the shared pointers bound into its pending handlers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "net/frame.h"
#include "net/frame_reader.h"
#include "protocol/archive.h"
#include "protocol/cells.h"
#include "protocol/packet.h"

namespace vantrel {

// Why the connection itself ended a read, beyond the errors of the socket.
enum class CommError {
  kTooSlow = 1,  // the request arrived slower than the minimum rate after its first seconds
  kShed,         // descriptors ran short and this request had waited longest
};
// Their category (whose messages name the setting or the shortage) and their error codes.
const boost::system::error_category& CommErrorCategory();
boost::system::error_code MakeCommError(CommError error);

class CVtrCommPack : public std::enable_shared_from_this<CVtrCommPack> {
 public:
  // Called exactly once per operation, on the event loop, with the operation's result. An
  // operation started from a handler that needs no waiting may complete before the call that
  // started it returns; one started from outside the event loop never does.
  using Handler = std::function<void(const boost::system::error_code&)>;

  // A connection without a socket yet (Adopt gives it one). A read that receives no byte for
  // `idle_timeout`, or a write whose peer takes no byte for it, fails with timed_out; the
  // socket closes when the connection is released.
  CVtrCommPack(boost::asio::io_context& io, std::chrono::milliseconds idle_timeout);
  ~CVtrCommPack();
  CVtrCommPack(const CVtrCommPack&) = delete;
  CVtrCommPack& operator=(const CVtrCommPack&) = delete;

  // Takes over `descriptor`, a connected stream socket of `protocol` in blocking mode; the
  // connection closes it. The event loop learns of the socket only when an operation has to wait
  // for it: an exchange that never waits costs no registration.
  void Adopt(int descriptor, const boost::asio::ip::tcp& protocol);

  // Reads one frame and decodes its payload into `packet` (which must outlive the read; the
  // server passes m_Request). Reports the read's error, invalid_argument for a header without a
  // number, an empty or undecodable payload or one that cannot be held in memory or within the
  // memory budget, timed_out after the idle timeout, CommError::kTooSlow for a request behind the
  // minimum rate, CommError::kShed after Shed.
  void AsyncRead(PacketPtr& packet, Handler handler);
  // A read must bring its request at `bytes_per_second` on average once kRateGrace has passed
  // since it began (the bytes the socket holds unread count as arrived); after that, a request
  // behind that pace fails with CommError::kTooSlow. 0 (the default): no minimum.
  void SetMinRequestRate(uint64_t bytes_per_second) { m_MinRate = bytes_per_second; }
  static constexpr std::chrono::seconds kRateGrace{10};
  // Ends the read in progress with CommError::kShed (its handler runs on the event loop, the
  // socket closes when the connection is released). False, doing nothing, when no read is in
  // progress or it is ending already.
  bool Shed();

  // Encodes `packet` and writes it as one frame. Encoding is retried (10 retries, 2 s apart) and
  // the last exception is raised from here when every attempt failed. A payload too large for the
  // header reports invalid_argument (posted, never called from inside AsyncWrite); a peer that
  // takes no byte for the idle timeout, timed_out.
  void AsyncWrite(const PacketPtr& packet, Handler handler);

  std::string m_OutboundHeader;      // header of the frame being written
  // Payload of the frame being written, as ranges: its own bytes, and the cell arrays of
  // m_OutboundPacket in place (they are sent without being copied).
  CArchiveSegments m_OutboundData;
  PacketPtr m_OutboundPacket;         // the packet being written, kept until the write completes
  CFrameReader m_Reader;              // the frame being read
  PacketPtr m_Request;                // the request read from the client; empty until read
  PacketPtr m_Response;               // the response to write; empty until processed
  std::shared_ptr<void> m_Seat;       // held for the connection's life (the server counts them)

 private:
  // Runs `work` now when called on the event loop (and not too deeply nested), else posts it.
  template <class Work>
  void Continue(Work work);
  // One non-blocking receive into `buffer`: the bytes read, or 0 with `*error` set (end of file
  // when the peer has closed, would_block when nothing is there yet).
  std::size_t ReceiveNow(boost::asio::mutable_buffer buffer, boost::system::error_code* error);
  // Sends and makes the outbound frame's bytes until all are sent, a send fails, or the socket
  // is full (then waits for room and goes on); then ends the write. `waited`: called from the
  // handler of a wait.
  void PumpWrite(bool waited);
  // Turns off the coalescing of small segments, once a frame needs more than one send: a frame
  // sent in one call goes out at once anyway (nothing of it is unacknowledged before it), but
  // the pieces of a longer one must not wait for acknowledgements of the earlier ones.
  void SendWithoutDelay();
  // Ends the write: calls its handler once with `error`.
  void FinishWrite(const boost::system::error_code& error, bool waited);
  // Sends as much of bytes [*sent, end) of `buffers` (counted across them all) as the socket
  // takes without waiting, and moves `*sent` past what went. Returns would_block when some of
  // them are left, another error when sending failed.
  boost::system::error_code SendNow(const std::vector<boost::asio::const_buffer>& buffers,
                                    std::size_t end, std::size_t* sent);
  // Reads what is there into `buffer` and calls then(this, error, bytes) on the event loop;
  // only a read that has to wait starts the idle watch.
  template <class Then>
  void ReadSome(boost::asio::mutable_buffer buffer, Then then);
  // Waits until the socket is readable, then reads and calls `then` directly.
  template <class Then>
  void WaitToRead(boost::asio::mutable_buffer buffer, Then then);
  // Receives the next bytes of the frame into the room the reader offers.
  void ReadFrame(PacketPtr* packet);
  // Hands them to the reader; ends the read once the frame is decoded or cannot be.
  void HandleFrameBytes(PacketPtr* packet, const boost::system::error_code& error,
                        std::size_t bytes);
  // The descriptor the connection transfers on, registered with the event loop or not.
  int Descriptor();
  // Hands the descriptor to m_Socket so that the event loop can wait for it; does nothing when
  // that has been done already.
  boost::system::error_code Register();
  // Ends the read: stops the idle watch and calls the handler once.
  void FinishRead(const boost::system::error_code& error);
  // Idle watch: armed when a read first has to wait for bytes (or a write for room), then one
  // wait is outstanding until the operation ends; bytes moving only push the deadline
  // (m_LastActivity), and the wait re-arms itself until the silence has lasted the whole timeout
  // or, for a read, until the request is behind the minimum rate.
  void StartIdleWatch();
  void HandleIdleWatch(const boost::system::error_code& error);
  // The moment the request falls behind the minimum rate with the bytes received so far
  // (`unread` more in the socket); the largest time point when there is no minimum.
  std::chrono::steady_clock::time_point RateDeadline(std::size_t unread) const;
  // The moment the watch looks again: the end of the silence or the rate's deadline.
  std::chrono::steady_clock::time_point WatchDeadline() const;
  // Ends the current operation with `reason` (its pending wait completes aborted).
  void Expire(const boost::system::error_code& reason);
  // Disarms the watch as an operation ends; returns the error to report for `error`
  // (the watch's reason when the watch ended the operation).
  boost::system::error_code StopIdleWatch(const boost::system::error_code& error);

  boost::asio::io_context* m_Context;  // the event loop the connection runs on
  // The socket, once registered with the event loop; until then the descriptor is kept in
  // m_Descriptor (-1 once m_Socket holds it, or before Adopt).
  boost::asio::ip::tcp::socket m_Socket;
  int m_Descriptor = -1;
  boost::asio::ip::tcp m_Protocol = boost::asio::ip::tcp::v4();
  boost::asio::steady_timer m_IdleTimer;
  std::chrono::milliseconds m_IdleTimeout;
  std::chrono::steady_clock::time_point m_LastActivity;
  bool m_Reading = false;
  bool m_Writing = false;
  // Why the current operation was ended from outside it (the idle watch, the rate, Shed); clear
  // while it runs on.
  boost::system::error_code m_Expired;
  uint64_t m_MinRate = 0;                           // bytes per second; 0: no minimum
  std::chrono::steady_clock::time_point m_ReadStart; // when the read in progress began
  std::size_t m_ReadBytes = 0;                      // bytes of the request received so far
  bool m_IdleWatching = false; // the idle timer is armed for the current operation
  // Outbound bytes sent when m_LastActivity was last set during the write.
  static constexpr std::size_t kNoActivityYet = static_cast<std::size_t>(-1);
  std::size_t m_ActivitySent = kNoActivityYet;
  Handler m_ReadHandler;
  // The frame being written as gather buffers (header, then the archive's ranges), the bytes of
  // them sent so far, and the handler of the write.
  std::vector<boost::asio::const_buffer> m_OutboundBuffers;
  std::size_t m_OutboundSent = 0;
  Handler m_WriteHandler;
  bool m_NoDelay = false;  // TCP_NODELAY is set on the socket
  int m_DirectDepth = 0;  // completions now running straight on from the handler that started them
};

// Seconds of silence after which a connection is closed: VTR_IDLE_TIMEOUT_S when it holds a
// positive number (fractions allowed), else 120.
std::chrono::milliseconds IdleTimeoutFromEnvironment();
// Bytes per second a request must average after its first seconds: VTR_REQUEST_MIN_RATE when it
// holds a whole number (0: no minimum), else 1024.
uint64_t MinRequestRateFromEnvironment();

}  // namespace vantrel
