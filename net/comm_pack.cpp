#include "net/comm_pack.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace vantrel {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Completions that need no waiting run straight on from the handler that started them, up to
// this many nested at once; deeper ones go through the event loop so the stack stays bounded.
constexpr int kMaxDirectDepth = 8;

// The error of a failed transfer call, as Asio reports it.
error_code LastSystemError() { return error_code(errno, asio::error::get_system_category()); }

bool MustWait(const error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

}  // namespace

CVtrCommPack::CVtrCommPack(asio::io_context& io, std::chrono::milliseconds idle_timeout)
    : m_Context(&io),
      m_Socket(io),
      m_Watch(io, idle_timeout, [this] { Cancel(); }, [this] { return Unread(); }) {}

CVtrCommPack::~CVtrCommPack() {
  // The socket closes before the seat and the packets are let go.
  if (m_Descriptor >= 0) {
    ::close(m_Descriptor);
    return;
  }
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
  if (m_Descriptor >= 0) ::close(m_Descriptor);
  m_Descriptor = descriptor;
  m_Protocol = protocol;
}

int CVtrCommPack::Descriptor() {
  return m_Descriptor >= 0 ? m_Descriptor : m_Socket.native_handle();
}

error_code CVtrCommPack::Register() {
  if (m_Descriptor < 0) return error_code();
  error_code error;
  m_Socket.assign(m_Protocol, m_Descriptor, error);
  if (!error) m_Descriptor = -1;
  return error;
}

// --- reading ------------------------------------------------------------------------------

void CVtrCommPack::AsyncRead(PacketPtr& packet, Handler handler) {
  m_ReadHandler = std::move(handler);
  m_Watch.BeginRead();
  m_Reader.Start();
  // Reads are tried at once and wait on the event loop only when no byte is there yet.
  ReadFrame(&packet);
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
  asio::post(m_Socket.get_executor(), [self = shared_from_this(), work] { work(); });
}

std::size_t CVtrCommPack::ReceiveNow(asio::mutable_buffer buffer, error_code* error) {
  // A non-blocking receive on the native socket: the socket itself stays in blocking mode, which
  // saves switching it for the many exchanges that never wait.
  for (;;) {
    const ssize_t n = ::recv(Descriptor(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      error->clear();
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      *error = buffer.size() == 0 ? error_code() : error_code(asio::error::eof);
      return 0;
    }
    if (errno == EINTR) continue;
    *error = LastSystemError();
    return 0;
  }
}

template <class Then>
void CVtrCommPack::ReadSome(asio::mutable_buffer buffer, Then then) {
  error_code error;
  const std::size_t bytes = ReceiveNow(buffer, &error);
  if (!MustWait(error)) {
    // Completed without waiting: the continuation runs on the event loop, straight on when the
    // read was started from there.
    Continue([this, then, error, bytes] { then(this, error, bytes); });
    return;
  }
  WaitToRead(buffer, then);
}

template <class Then>
void CVtrCommPack::WaitToRead(asio::mutable_buffer buffer, Then then) {
  // Nothing there yet: from here on the silence is watched. The wait is for readiness only, so
  // the read is not tried a second time before any byte can have arrived.
  const error_code registered = Register();
  if (registered) {
    Continue([this, then, registered] { then(this, registered, std::size_t{0}); });
    return;
  }
  m_Watch.Arm(weak_from_this());
  m_Socket.async_wait(asio::socket_base::wait_read,
                      [self = shared_from_this(), buffer, then](const error_code& e) {
                        if (e) return then(self.get(), e, std::size_t{0});
                        error_code error;
                        const std::size_t bytes = self->ReceiveNow(buffer, &error);
                        if (MustWait(error)) return self->WaitToRead(buffer, then);
                        then(self.get(), error, bytes);
                      });
}

void CVtrCommPack::ReadFrame(PacketPtr* packet) {
  // Ended from outside while its next step was on the way.
  if (m_Watch.Expired()) return FinishRead(m_Watch.Expired());
  const CFrameReader::CRoom room = m_Reader.Room();
  // No room: the frame cannot be held in memory.
  if (room.size == 0) return HandleFrameBytes(packet, error_code(), 0);
  ReadSome(asio::buffer(room.data, room.size),
           [packet](CVtrCommPack* self, const error_code& error, std::size_t bytes) {
             self->HandleFrameBytes(packet, error, bytes);
           });
}

void CVtrCommPack::HandleFrameBytes(PacketPtr* packet, const error_code& error,
                                    std::size_t bytes) {
  // The peer closing before the whole frame came is reported like a short exact read (a
  // receive that fails has received nothing).
  if (error) return FinishRead(error);
  const CFrameReader::Status status = m_Reader.Received(bytes);
  m_Watch.Received(bytes);
  switch (status) {
    case CFrameReader::Status::kMore:
      return ReadFrame(packet);
    case CFrameReader::Status::kDone:
      *packet = m_Reader.TakePacket();
      return FinishRead(error_code());
    case CFrameReader::Status::kFault:
      break;
  }
  FinishRead(asio::error::invalid_argument);
}

void CVtrCommPack::FinishRead(const error_code& error) {
  const error_code reported = m_Watch.End(error);
  Handler handler = std::move(m_ReadHandler);
  m_ReadHandler = nullptr;
  if (handler) handler(reported);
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

std::size_t CVtrCommPack::Unread() {
  int unread = 0;
  if (::ioctl(Descriptor(), FIONREAD, &unread) != 0) unread = 0;
  return static_cast<std::size_t>(std::max(unread, 0));
}

// --- writing ------------------------------------------------------------------------------

void CVtrCommPack::AsyncWrite(const PacketPtr& packet, Handler handler) {
  if (!m_Writer.Start(packet)) {
    asio::post(m_Socket.get_executor(), [self = shared_from_this(), handler = std::move(handler)] {
      handler(asio::error::invalid_argument);
    });
    return;
  }
  m_WriteHandler = std::move(handler);
  m_Watch.BeginWrite();
  PumpWrite(false);
}

void CVtrCommPack::PumpWrite(bool waited) {
  const std::size_t sent_before = m_Writer.Sent();
  switch (m_Writer.Send(Descriptor())) {
    case CFrameWriter::Status::kDone:
      return FinishWrite(error_code(), waited);
    case CFrameWriter::Status::kFault:
      return FinishWrite(m_Writer.Error(), waited);
    case CFrameWriter::Status::kFull:
      break;
  }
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
  const error_code reported = m_Watch.End(error);
  Handler handler = std::move(m_WriteHandler);
  m_WriteHandler = nullptr;
  // A write that waited completes from its own handler on the event loop; one that did not
  // completes as Continue allows.
  if (waited) return handler(reported);
  Continue([handler = std::move(handler), reported] { handler(reported); });
}

}  // namespace vantrel
