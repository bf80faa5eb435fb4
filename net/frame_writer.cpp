#include "net/frame_writer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>

#include "net/frame.h"
#include "protocol/iovec_walk.h"

namespace vantrel {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

bool MustWait(const error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// Sends as much of bytes [*sent, end) of `buffers` (counted across them all) as `descriptor`
// takes without waiting, and moves `*sent` past what went. Returns would_block when some of
// them are left, another error when sending failed.
error_code SendNow(int descriptor, const std::vector<asio::const_buffer>& buffers,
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
    const ssize_t n = ::sendmsg(descriptor, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_code(errno, asio::error::get_system_category());
    }
    *sent += static_cast<std::size_t>(n);
    AdvancePieces(pieces.data(), &first, static_cast<std::size_t>(n));
  }
  return error_code();
}

}  // namespace

CFrameWriter::CFrameWriter(CEncodeRetry retry, Encoder encode)
    : m_Retry(retry), m_Encode(encode ? std::move(encode) : Encoder(EncodePacketSegments)) {}

bool CFrameWriter::Start(PacketPtr packet) {
  m_Packet.reset();
  m_Header.clear();
  m_Buffers.clear();
  m_Sent = 0;
  m_Error.clear();
  for (int retries = 0;; ++retries) {
    try {
      m_Encode(packet.get(), &m_Data);
      break;
    } catch (const std::exception&) {
      m_Data.Clear();
      if (retries >= m_Retry.retries) throw;
      std::this_thread::sleep_for(m_Retry.pause);
    }
  }
  std::string header = FormatFrameHeader(m_Data.Size());
  if (header.size() != kFrameHeaderSize) {
    m_Data.Clear();
    return false;
  }
  m_Header = std::move(header);
  // The archive's ranges point into the packet's cell arrays: it stays alive with the frame.
  m_Packet = std::move(packet);
  m_Buffers.reserve(1 + m_Data.Ranges().size());
  m_Buffers.push_back(asio::buffer(m_Header));
  for (const CArchiveSegments::CRange& range : m_Data.Ranges()) {
    m_Buffers.push_back(asio::buffer(range.data, range.size));
  }
  // The first part of cells made as they are sent goes with the bytes before it rather than
  // after them on its own; a failure shows at the first Send.
  if (m_Data.ReadyBytes() < m_Data.Size()) m_Data.FillMore();
  return true;
}

bool CFrameWriter::FillMore() {
  m_Data.FillMore();
  if (!m_Data.FillFailed()) return true;
  m_Error = asio::error::fault;
  return false;
}

void CFrameWriter::MakeCellsBeforeWaiting() {
  while (m_Data.FillBeforeWaiting() && !m_Data.FillFailed()) m_Data.FillMore();
}

CFrameWriter::Status CFrameWriter::Send(int descriptor, std::size_t end) {
  if (m_Data.FillFailed()) {
    m_Error = asio::error::fault;
    return Status::kFault;
  }
  const std::size_t total = std::min(Size(), end);
  for (;;) {
    const std::size_t ready = std::min(m_Header.size() + m_Data.ReadyBytes(), total);
    const error_code error = SendNow(descriptor, m_Buffers, ready, &m_Sent);
    if (error && !MustWait(error)) {
      m_Error = error;
      return Status::kFault;
    }
    // A frame sent in more than one call, or in parts, is set TCP_NODELAY before its later
    // bytes: they must not wait for acknowledgements of the earlier ones.
    if (m_Sent == total && total == Size()) return Status::kDone;
    if (!m_NoDelay) {
      m_NoDelay = true;
      const int one = 1;
      // Also sends at once what the socket may still hold back.
      ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (m_Sent == total) return Status::kDone;
    // With the socket full, cells are made no further ahead of it than kFillAhead, unless they
    // must all be made before the sender waits.
    if (ready < total &&
        (!error || ready - m_Sent < kFillAhead || m_Data.FillBeforeWaiting())) {
      if (!FillMore()) return Status::kFault;
      continue;
    }
    return Status::kFull;
  }
}

}  // namespace vantrel
