#include "net/comm_pack.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace vantrel {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Completions that need no waiting run straight on from the handler that started them, up to
// this many nested at once; deeper ones go through the event loop so the stack stays bounded.
constexpr int kMaxDirectDepth = 8;

// Receives on the frame's next turn at most this many times in a row; then the read goes on
// through the event loop, so that a client whose bytes keep coming does not hold it up.
constexpr int kReceivesPerTurn = 16;

bool MustWait(const error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// One non-blocking receive into `room`: the bytes read, or 0 with `*error` set (end of file when
// the peer has closed, would_block when nothing is there yet). The socket itself stays in
// blocking mode, which saves switching it for the many exchanges that never wait.
std::size_t ReceiveNow(int descriptor, const CFrameReader::CRoom& room, error_code* error) {
  for (;;) {
    const ssize_t n = ::recv(descriptor, room.data, room.size, MSG_DONTWAIT);
    if (n > 0) {
      error->clear();
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      *error = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    *error = error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

}  // namespace

CVtrCommPack::CVtrCommPack(asio::io_context& io, std::chrono::milliseconds idle_timeout)
    : m_Context(&io),
      m_Socket(io),
      m_Watch(io, idle_timeout, [this] { Cancel(); }, [this] { return Unread(); }) {}

CVtrCommPack::~CVtrCommPack() {
  // The socket closes before the seat and the packets are let go.
  if (m_Registration == Registration::kHeld) ::close(m_Descriptor);
  error_code ignored;
  m_Socket.close(ignored);
}

void CVtrCommPack::SetArrivalMaker(CFrameReader::ArrivalMaker maker) {
  m_Reader.SetArrivalMaker(std::move(maker));
}

void CVtrCommPack::SetCharger(CFrameReader::Charger charger) {
  m_Reader.SetCharger(std::move(charger));
}

void CVtrCommPack::Adopt(int descriptor, const asio::ip::tcp& protocol) {
  if (m_Registration == Registration::kHeld) ::close(m_Descriptor);
  error_code ignored;
  m_Socket.close(ignored);
  m_Descriptor = descriptor;
  m_Registration = Registration::kHeld;
  m_Protocol = protocol;
}

error_code CVtrCommPack::Register() {
  if (m_Registration != Registration::kHeld) return error_code();
  error_code error;
  m_Socket.assign(m_Protocol, m_Descriptor, error);
  if (!error) m_Registration = Registration::kRegistered;
  return error;
}

// --- reading ------------------------------------------------------------------------------

void CVtrCommPack::AsyncRead(PacketPtr& packet, Handler handler) {
  m_ReadHandler = std::move(handler);
  m_ReadInto = &packet;
  m_Watch.BeginRead();
  m_Reader.Start();
  // Reads are tried at once and wait on the event loop only when no byte is there yet.
  ReadFrame(false);
}

void CVtrCommPack::ReadFrame(bool waited) {
  for (int receives = 0;; ++receives) {
    // Ended from outside while its next step was on the way.
    if (m_Watch.Expired()) return FinishRead(m_Watch.Expired(), waited);
    if (receives == kReceivesPerTurn) {
      asio::post(*m_Context, [self = shared_from_this()] { self->ReadFrame(true); });
      return;
    }
    // No room: the frame cannot be held in memory, which the reader reports below.
    const CFrameReader::CRoom room = m_Reader.Room();
    std::size_t bytes = 0;
    if (room.size > 0) {
      error_code error;
      bytes = ReceiveNow(m_Descriptor, room, &error);
      if (MustWait(error)) return WaitToRead(waited);
      // The peer closing before the whole frame came is reported like a short exact read.
      if (error) return FinishRead(error, waited);
    }
    m_Watch.Received(bytes);
    switch (m_Reader.Received(bytes)) {
      case CFrameReader::Status::kMore:
        continue;
      case CFrameReader::Status::kDone:
        *m_ReadInto = m_Reader.TakePacket();
        return FinishRead(error_code(), waited);
      case CFrameReader::Status::kFault:
        return FinishRead(asio::error::invalid_argument, waited);
    }
  }
}

void CVtrCommPack::WaitToRead(bool waited) {
  // Nothing there yet: from here on the silence is watched. The wait is for readiness only, so
  // the read is not tried a second time before any byte can have arrived.
  const error_code registered = Register();
  if (registered) return FinishRead(registered, waited);
  m_Watch.Arm(weak_from_this());
  m_Socket.async_wait(asio::socket_base::wait_read,
                      [self = shared_from_this()](const error_code& error) {
                        if (error) return self->FinishRead(error, true);
                        self->ReadFrame(true);
                      });
}

void CVtrCommPack::FinishRead(const error_code& error, bool waited) {
  m_ReadInto = nullptr;
  Complete(std::exchange(m_ReadHandler, nullptr), m_Watch.End(error), waited);
}

void CVtrCommPack::Complete(Handler handler, const error_code& error, bool waited) {
  if (!handler) return;
  if (waited) return handler(error);
  Continue([handler = std::move(handler), error] { handler(error); });
}

template <class Work>
void CVtrCommPack::Continue(Work work) {
  if (m_DirectDepth < kMaxDirectDepth && m_Context->get_executor().running_in_this_thread()) {
    // Already on the event loop, inside a handler that holds the connection: no need for a
    // round through the loop. The depth is restored even when the work throws.
    const std::shared_ptr<CVtrCommPack> self = shared_from_this();
    struct DepthGuard {
      int* depth;
      ~DepthGuard() { --*depth; }
    } guard{&m_DirectDepth};
    ++m_DirectDepth;
    work();
    return;
  }
  asio::post(*m_Context, [self = shared_from_this(), work] { work(); });
}

// --- ending from outside --------------------------------------------------------------

bool CVtrCommPack::Shed() {
  return m_Watch.Reading() && m_Watch.Expire(MakeCommError(CommError::kShed));
}

void CVtrCommPack::Cancel() {
  error_code ignored;
  // Cancelling (not closing) lets the pending read or write complete with operation_aborted and
  // report the reason first; the socket closes when the connection is released after that.
  m_Socket.cancel(ignored);
}

std::size_t CVtrCommPack::Unread() const {
  int unread = 0;
  if (::ioctl(m_Descriptor, FIONREAD, &unread) != 0) unread = 0;
  return static_cast<std::size_t>(std::max(unread, 0));
}

// --- writing ------------------------------------------------------------------------------

void CVtrCommPack::AsyncWrite(const PacketPtr& packet, Handler handler) {
  if (!m_Writer.Start(packet)) {
    asio::post(*m_Context, [self = shared_from_this(), handler = std::move(handler)] {
      handler(asio::error::invalid_argument);
    });
    return;
  }
  m_WriteHandler = std::move(handler);
  m_Watch.BeginWrite();
  // While its client is the only one, an answer starts on the event loop, which has nothing
  // else to do, as far as the socket takes it (a hand-over would only add a thread's wake-up;
  // cells read from a file band by band leave just after each band is read); the rest then
  // goes to a sender. With other clients there, a large answer goes to a sender at once, its
  // cells read from a file all read first (HandOff), so that the event loop only reads.
  if (m_Senders != nullptr && m_Writer.Size() >= kHandOffBytes && !(m_Alone && m_Alone())) {
    return HandOff();
  }
  PumpWrite(false);
}

bool CVtrCommPack::SenderCanTakeOver() const {
  return m_Senders != nullptr &&
         m_Writer.Size() - m_Writer.Sent() > CSenderPool::kLeftToCaller;
}

void CVtrCommPack::HandOff() {
  // Cells made from what another request may change are all made here, before the event loop
  // serves anything else, so that the answer holds the cells of one moment.
  m_Writer.MakeCellsBeforeWaiting();
  // The work guard keeps the event loop's run going until the result is posted to it; the
  // connection itself (and with it every reference to the answer's cells) is let go there.
  m_Senders->Send(m_Descriptor, &m_Writer, m_Watch.IdleTimeout(),
                  [self = shared_from_this(), work = asio::make_work_guard(*m_Context),
                   context = m_Context](const error_code& error) mutable {
                    // The last bytes are sent from the event loop, which then ends the write
                    // as one that never left it would.
                    asio::post(*context, [self = std::move(self), error] {
                      if (error) return self->FinishWrite(error, true);
                      self->PumpWrite(true);
                    });
                  });
}

void CVtrCommPack::PumpWrite(bool waited) {
  const std::size_t sent_before = m_Writer.Sent();
  switch (m_Writer.Send(m_Descriptor)) {
    case CFrameWriter::Status::kDone:
      return FinishWrite(error_code(), waited);
    case CFrameWriter::Status::kFault:
      return FinishWrite(m_Writer.Error(), waited);
    case CFrameWriter::Status::kFull:
      break;
  }
  if (SenderCanTakeOver()) return HandOff();
  // The socket is full: wait on the event loop until it has room. A peer that takes no byte
  // for the idle timeout ends the write, as silence ends a read; until then the answer (and any
  // cells it holds on to) stays in memory for it. The silence counts from the first wait, then
  // from the last wait that followed bytes taken.
  const error_code registered = Register();
  if (registered) return FinishWrite(registered, waited);
  if (m_Writer.Sent() != sent_before || !m_Watch.Armed()) m_Watch.Moved();
  m_Watch.Arm(weak_from_this());
  m_Socket.async_wait(asio::ip::tcp::socket::wait_write,
                      [self = shared_from_this()](const error_code& error) {
                        if (error) return self->FinishWrite(error, true);
                        self->PumpWrite(true);
                      });
}

void CVtrCommPack::FinishWrite(const error_code& error, bool waited) {
  Complete(std::exchange(m_WriteHandler, nullptr), m_Watch.End(error), waited);
}

}  // namespace vantrel
