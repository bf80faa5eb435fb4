#include "net/comm_pack.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>

#include "protocol/iovec_walk.h"


namespace vantrel {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Serialization retry of an outgoing packet.
constexpr int kSerializeRetries = 10;
constexpr std::chrono::milliseconds kSerializeRetryPause(2000);

constexpr std::chrono::milliseconds kDefaultIdleTimeout(120 * 1000);
constexpr uint64_t kDefaultMinRequestRate = 1024;

// Cells made as they are sent are made at most this far ahead of what the socket has taken.
constexpr std::size_t kFillAhead = 4 * 1024 * 1024;

// Completions that need no waiting run straight on from the handler that started them, up to
// this many nested at once; deeper ones go through the event loop so the stack stays bounded.
constexpr int kMaxDirectDepth = 8;

// The error of a failed transfer call, as Asio reports it.
error_code LastSystemError() { return error_code(errno, asio::error::get_system_category()); }

bool MustWait(const error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

class CCommErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "connection"; }
  std::string message(int value) const override {
    switch (static_cast<CommError>(value)) {
      case CommError::kTooSlow:
        return "Connection closed: its request arrived slower than VTR_REQUEST_MIN_RATE bytes "
               "per second";
      case CommError::kShed:
        return "Connection closed: descriptors ran short and its request had waited longest";
    }
    return "Connection closed";
  }
};

}  // namespace

const boost::system::error_category& CommErrorCategory() {
  static const CCommErrorCategory category;
  return category;
}

error_code MakeCommError(CommError error) {
  return error_code(static_cast<int>(error), CommErrorCategory());
}

uint64_t MinRequestRateFromEnvironment() {
  const char* text = std::getenv("VTR_REQUEST_MIN_RATE");
  if (text == nullptr || *text == '\0') return kDefaultMinRequestRate;
  char* end = nullptr;
  const unsigned long long rate = std::strtoull(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != '\0') return kDefaultMinRequestRate;
  return rate;
}

std::chrono::milliseconds IdleTimeoutFromEnvironment() {
  const char* text = std::getenv("VTR_IDLE_TIMEOUT_S");
  if (text == nullptr || *text == '\0') return kDefaultIdleTimeout;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(seconds > 0) || seconds > 1e9) return kDefaultIdleTimeout;
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 + 0.5));
}

CVtrCommPack::CVtrCommPack(asio::io_context& io, std::chrono::milliseconds idle_timeout)
    : m_Context(&io), m_Socket(io), m_IdleTimer(io), m_IdleTimeout(idle_timeout) {}

CVtrCommPack::~CVtrCommPack() {
  // A registered socket is closed by m_Socket itself.
  if (m_Descriptor >= 0) ::close(m_Descriptor);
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
  m_Reading = true;
  m_Expired.clear();
  m_IdleWatching = false;
  m_LastActivity = std::chrono::steady_clock::now();
  m_ReadStart = m_LastActivity;
  m_ReadBytes = 0;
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
  if (!m_IdleWatching) StartIdleWatch();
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
  if (m_Expired) return FinishRead(m_Expired);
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
  m_LastActivity = std::chrono::steady_clock::now();
  m_ReadBytes += bytes;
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
  m_Reading = false;
  const error_code reported = StopIdleWatch(error);
  Handler handler = std::move(m_ReadHandler);
  m_ReadHandler = nullptr;
  if (handler) handler(reported);
}

// --- idle watch ---------------------------------------------------------------------------

bool CVtrCommPack::Shed() {
  if (!m_Reading || m_Expired) return false;
  Expire(MakeCommError(CommError::kShed));
  return true;
}

void CVtrCommPack::Expire(const error_code& reason) {
  m_Expired = reason;
  error_code ignored;
  // Cancelling (not closing) lets the pending read or write complete with operation_aborted and
  // report the reason first; the socket closes when the connection is released after that.
  m_Socket.cancel(ignored);
}

std::chrono::steady_clock::time_point CVtrCommPack::RateDeadline(std::size_t unread) const {
  if (!m_Reading || m_MinRate == 0) return std::chrono::steady_clock::time_point::max();
  // The request keeps the pace for as long as its bytes would take at the minimum rate.
  const double bytes = static_cast<double>(m_ReadBytes) + static_cast<double>(unread);
  const double seconds = std::min(bytes / static_cast<double>(m_MinRate), 1e9);
  const auto paced = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
  return m_ReadStart + std::max<std::chrono::steady_clock::duration>(kRateGrace, paced);
}

std::chrono::steady_clock::time_point CVtrCommPack::WatchDeadline() const {
  return std::min(m_LastActivity + m_IdleTimeout, RateDeadline(0));
}

void CVtrCommPack::StartIdleWatch() {
  m_IdleWatching = true;
  // The silence is counted from the last byte received (or from the start of the read), or
  // from the last byte the peer took of the answer.
  m_IdleTimer.expires_at(WatchDeadline());
  // The watch holds no strong reference: it never keeps a connection alive by itself.
  std::weak_ptr<CVtrCommPack> weak = weak_from_this();
  m_IdleTimer.async_wait([weak](const error_code& error) {
    if (auto self = weak.lock()) self->HandleIdleWatch(error);
  });
}

error_code CVtrCommPack::StopIdleWatch(const error_code& error) {
  if (m_IdleWatching) {
    m_IdleWatching = false;
    m_IdleTimer.cancel();
  }
  // An operation ended from outside reports why, not the cancellation it caused.
  return m_Expired ? m_Expired : error;
}

void CVtrCommPack::HandleIdleWatch(const error_code& error) {
  if (error == asio::error::operation_aborted || !(m_Reading || m_Writing) || m_Expired) return;
  const auto now = std::chrono::steady_clock::now();
  if (now >= m_LastActivity + m_IdleTimeout) return Expire(asio::error::timed_out);
  if (now >= RateDeadline(0)) {
    // Bytes the event loop has not taken yet (it may have been busy) were sent in time.
    int unread = 0;
    if (::ioctl(Descriptor(), FIONREAD, &unread) != 0) unread = 0;
    if (now >= RateDeadline(static_cast<std::size_t>(std::max(unread, 0)))) {
      return Expire(MakeCommError(CommError::kTooSlow));
    }
  }
  // Bytes arrived meanwhile: wait for the rest of the silence from the last of them, or for
  // the moment the request falls behind the rate.
  const auto deadline = std::max(WatchDeadline(), now + std::chrono::milliseconds(1));
  m_IdleTimer.expires_at(deadline);
  std::weak_ptr<CVtrCommPack> weak = weak_from_this();
  m_IdleTimer.async_wait([weak](const error_code& e) {
    if (auto self = weak.lock()) self->HandleIdleWatch(e);
  });
}

// --- writing ------------------------------------------------------------------------------

void CVtrCommPack::AsyncWrite(const PacketPtr& packet, Handler handler) {
  for (int retries = 0;; ++retries) {
    try {
      EncodePacketSegments(packet.get(), &m_OutboundData);
      break;
    } catch (const std::exception&) {
      m_OutboundData.Clear();
      if (retries >= kSerializeRetries) throw;
      std::this_thread::sleep_for(kSerializeRetryPause);
    }
  }

  std::string header = FormatFrameHeader(m_OutboundData.Size());
  if (header.size() != kFrameHeaderSize) {
    asio::post(m_Socket.get_executor(), [self = shared_from_this(), handler = std::move(handler)] {
      handler(asio::error::invalid_argument);
    });
    return;
  }
  m_OutboundHeader = std::move(header);
  // The archive's ranges point into the packet's cell arrays: it stays alive until the end.
  m_OutboundPacket = packet;
  // Header and payload leave in gather writes; the cells are not copied on the way.
  m_OutboundBuffers.clear();
  m_OutboundBuffers.reserve(1 + m_OutboundData.Ranges().size());
  m_OutboundBuffers.push_back(asio::buffer(m_OutboundHeader));
  for (const CArchiveSegments::CRange& range : m_OutboundData.Ranges()) {
    m_OutboundBuffers.push_back(asio::buffer(range.data, range.size));
  }
  m_OutboundSent = 0;
  m_WriteHandler = std::move(handler);
  m_Writing = true;
  m_Expired.clear();
  m_ActivitySent = kNoActivityYet;
  // The first part of cells made as they are sent goes with the bytes before it rather than
  // after them on its own.
  if (m_OutboundData.ReadyBytes() < m_OutboundData.Size()) m_OutboundData.FillMore();
  if (m_OutboundData.FillFailed()) return FinishWrite(asio::error::fault, false);
  PumpWrite(false);
}

void CVtrCommPack::PumpWrite(bool waited) {
  const std::size_t total = m_OutboundHeader.size() + m_OutboundData.Size();
  for (;;) {
    const std::size_t ready = m_OutboundHeader.size() + m_OutboundData.ReadyBytes();
    const error_code error = SendNow(m_OutboundBuffers, ready, &m_OutboundSent);
    if (error && !MustWait(error)) return FinishWrite(error, waited);
    if (m_OutboundSent == total) return FinishWrite(error_code(), waited);
    SendWithoutDelay();
    // Cells still to be made are made while the socket is full too, so the next bytes are ready
    // when it has room again; but no further ahead of the socket than kFillAhead, unless they
    // are made from what another request may change: those are all made before the wait.
    if (ready < total && (!error || ready - m_OutboundSent < kFillAhead ||
                          m_OutboundData.FillBeforeWaiting())) {
      m_OutboundData.FillMore();
      // Cells that cannot be made end the answer short: the peer sees a cut frame, never
      // cells that were not read.
      if (m_OutboundData.FillFailed()) return FinishWrite(asio::error::fault, waited);
      continue;
    }
    break;
  }
  // The socket is full: wait on the event loop until it has room. A peer that takes no byte
  // for the idle timeout ends the write, as silence ends a read; until then the answer (and any
  // cells it holds on to) stays in memory for it.
  const error_code registered = Register();
  if (registered) return FinishWrite(registered, waited);
  if (m_OutboundSent != m_ActivitySent) {
    m_ActivitySent = m_OutboundSent;
    m_LastActivity = std::chrono::steady_clock::now();
  }
  if (!m_IdleWatching) StartIdleWatch();
  m_Socket.async_wait(asio::ip::tcp::socket::wait_write,
                      [self = shared_from_this()](const error_code& error) {
                        if (error) return self->FinishWrite(error, true);
                        self->PumpWrite(true);
                      });
}

void CVtrCommPack::SendWithoutDelay() {
  if (m_NoDelay) return;
  m_NoDelay = true;
  const int one = 1;
  // Also sends at once what the socket may still hold back.
  ::setsockopt(Descriptor(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void CVtrCommPack::FinishWrite(const error_code& error, bool waited) {
  m_Writing = false;
  const error_code reported = StopIdleWatch(error);
  Handler handler = std::move(m_WriteHandler);
  m_WriteHandler = nullptr;
  // A write that waited completes from its own handler on the event loop; one that did not
  // completes as Continue allows.
  if (waited) return handler(reported);
  Continue([handler = std::move(handler), reported] { handler(reported); });
}

error_code CVtrCommPack::SendNow(const std::vector<asio::const_buffer>& buffers,
                                 std::size_t end, std::size_t* sent) {
  // The pieces of bytes [*sent, end).
  std::vector<iovec> pieces;
  pieces.reserve(buffers.size());
  std::size_t at = 0;
  for (const asio::const_buffer& buffer : buffers) {
    const std::size_t from = std::max(at, *sent);
    const std::size_t to = std::min(at + buffer.size(), end);
    if (from < to) {
      pieces.push_back({const_cast<char*>(static_cast<const char*>(buffer.data())) + (from - at),
                        to - from});
    }
    at += buffer.size();
    if (at >= end) break;
  }
  std::size_t first = 0;  // the first piece not wholly sent
  while (first < pieces.size()) {
    msghdr message{};
    message.msg_iov = pieces.data() + first;
    message.msg_iovlen = std::min<std::size_t>(pieces.size() - first, IOV_MAX);
    const ssize_t n =
        ::sendmsg(Descriptor(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastSystemError();
    }
    *sent += static_cast<std::size_t>(n);
    AdvancePieces(pieces.data(), &first, static_cast<std::size_t>(n));
  }
  return error_code();
}

}  // namespace vantrel
