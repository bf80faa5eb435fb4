#pragma once
// One accepted client connection: the glue between its socket, the frame reader and the frame
// writer that hold the buffers of one incoming and one outgoing frame, the idle watch over them,
// and the two packets of the exchange. It reads one framed packet and writes one framed packet;
// it knows nothing of what the packets mean. Runs on the event-loop thread; only the bytes of an
// answer handed to a sender pool are sent from a sender's thread, which touches nothing but the
// frame writer until it reports back to the event loop. The object lives only through the shared
// pointers bound into its pending handlers (and the job of a sender sending its answer).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "net/frame_reader.h"
#include "net/frame_writer.h"
#include "net/idle_watch.h"
#include "net/sender_pool.h"
#include "protocol/packet.h"

namespace vantrel {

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
  // A read must bring its request at `bytes_per_second` on average once CIdleWatch::kRateGrace
  // has passed since it began (the bytes the socket holds unread count as arrived); after that,
  // a request behind that pace fails with CommError::kTooSlow. 0 (the default): no minimum.
  void SetMinRequestRate(uint64_t bytes_per_second) { m_Watch.SetMinRate(bytes_per_second); }
  // Used for every frame read from now on (see CFrameReader): what may be begun on a request's
  // cells while they arrive, and what charges a frame's memory against a budget.
  void SetArrivalMaker(CFrameReader::ArrivalMaker maker);
  void SetCharger(CFrameReader::Charger charger);
  // Answers are sent by `senders` from now on when they are large or the socket is full, instead
  // of on the event loop; null (the default): every answer is sent on the event loop. The pool
  // must outlive every write started after this. `alone` (may be empty) says whether this
  // connection is the only client the server has now (none other open, none waiting to be
  // accepted): its answer then starts on the event loop.
  void SetSenders(CSenderPool* senders, std::function<bool()> alone) {
    m_Senders = senders;
    m_Alone = std::move(alone);
  }
  // Kept for the connection's life and let go with it (the server counts its seats so).
  void HoldSeat(std::shared_ptr<void> seat) { m_Seat = std::move(seat); }
  // Ends the read in progress with CommError::kShed (its handler runs on the event loop, the
  // socket closes when the connection is released). False, doing nothing, when no read is in
  // progress or it is ending already.
  bool Shed();

  // Encodes `packet` and writes it as one frame. Encoding is retried (10 retries, 2 s apart) and
  // the last exception is raised from here when every attempt failed. A payload too large for the
  // header reports invalid_argument (posted, never called from inside AsyncWrite); a peer that
  // takes no byte for the idle timeout, timed_out. With a sender pool, an answer of at least
  // kHandOffBytes while other clients are there, or one that fills the socket, is sent by a
  // sender (the handler still runs on the event loop).
  void AsyncWrite(const PacketPtr& packet, Handler handler);

  // True when the budget refused the cells of the request read last: it lacks them.
  bool RequestRefused() const { return m_Reader.Refused(); }
  // Bytes of memory the frame being read holds now.
  std::size_t HeldBytes() const { return m_Reader.HeldBytes(); }

  // Answers at least this large go to a sender at once; smaller ones only once the socket is
  // full, so that a short answer costs no hand-over.
  static constexpr std::size_t kHandOffBytes = 64 * 1024;

  PacketPtr m_Request;   // the request read from the client; empty until read
  PacketPtr m_Response;  // the response to write; empty until processed

 private:
  // Whether the event loop knows the socket yet: the descriptor is held bare until an operation
  // has to wait for it, and is then handed to m_Socket.
  enum class Registration {
    kNone,        // no descriptor yet (before Adopt)
    kHeld,        // m_Descriptor is held bare; m_Socket is empty
    kRegistered,  // m_Socket holds m_Descriptor
  };

  // Receives the frame's bytes for as long as the socket has them, handing them to the reader,
  // and ends the read once the frame is decoded or cannot be; waits when no byte is there.
  // `waited`: called from a handler of the event loop, not from the caller of AsyncRead.
  void ReadFrame(bool waited);
  // Waits until the socket is readable, then reads on.
  void WaitToRead(bool waited);
  // Ends the read: stops the idle watch and completes with `error`.
  void FinishRead(const boost::system::error_code& error, bool waited);
  // Sends what the frame writer has until all is sent, sending fails, or the socket is full
  // (then waits for room and goes on); then ends the write.
  void PumpWrite(bool waited);
  // True when a sender pool is set and more of the answer is left than a sender leaves to the
  // event loop.
  bool SenderCanTakeOver() const;
  // Hands the rest of the answer to a sender; its result comes back through the event loop,
  // which sends the last bytes itself.
  void HandOff();
  // Ends the write: stops the idle watch and completes with `error`.
  void FinishWrite(const boost::system::error_code& error, bool waited);
  // Calls `handler` with `error`: at once from a handler that waited, else as Continue allows.
  void Complete(Handler handler, const boost::system::error_code& error, bool waited);
  // Runs `work` now when called on the event loop (and not too deeply nested), else posts it.
  template <class Work>
  void Continue(Work work);
  // Hands the descriptor to m_Socket so that the event loop can wait for it; does nothing when
  // that has been done already.
  boost::system::error_code Register();
  // Cancels the operation in progress, which then reports why the idle watch ended it.
  void Cancel();
  // Bytes the socket holds that are not read yet.
  std::size_t Unread() const;

  boost::asio::io_context* m_Context;  // the event loop the connection runs on
  boost::asio::ip::tcp::socket m_Socket;
  int m_Descriptor = -1;  // the connection's socket, registered with the event loop or not
  Registration m_Registration = Registration::kNone;
  boost::asio::ip::tcp m_Protocol = boost::asio::ip::tcp::v4();
  CFrameReader m_Reader;  // the frame being read
  CFrameWriter m_Writer;  // the frame being written, with everything it needs until it is sent
  CIdleWatch m_Watch;     // over the read or write in progress
  PacketPtr* m_ReadInto = nullptr;  // where the read in progress puts its packet
  Handler m_ReadHandler;
  Handler m_WriteHandler;
  std::shared_ptr<void> m_Seat;
  CSenderPool* m_Senders = nullptr;  // not owned; null: answers are sent on the event loop
  std::function<bool()> m_Alone;  // see SetSenders
  int m_DirectDepth = 0;  // completions now running straight on from the handler that started them
};

}  // namespace vantrel
