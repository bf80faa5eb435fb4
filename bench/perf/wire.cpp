/*
 * Moves length-prefixed frames over loopback TCP, from the client side in ExchangeFrame and from
 * the server side in CLoopbackServer. Both sides use the same SendAll and ReadFrame, which try a
 * non-blocking call first and poll only when the socket is not ready, against one absolute
 * deadline. The server's accept loop runs on its own thread and answers there or on a detached
 * thread per connection; m_Stop and m_Running let the destructor wait for all of them.
 */
#include "bench/perf/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "net/frame.h"

namespace vantrel {
namespace perf {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left before `deadline`, at least 0.
int MillisLeft(Clock::time_point deadline) {
  // The cast drops fractions, so 0.9 ms left counts as 0. Negative values must not get through,
  // because poll takes them as waiting without limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is ready for `events`; false on timeout or error.
bool Wait(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  // poll may report POLLHUP unasked; counting it as ready lets the next send or recv find out how
  // the connection ended.
  return ::poll(&p, 1, MillisLeft(deadline)) == 1 && (p.revents & (events | POLLHUP)) != 0;
}

bool SendAll(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE, and MSG_DONTWAIT keeps
    // a full send buffer from blocking past the deadline.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!Wait(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool RecvAll(int fd, char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!Wait(fd, POLLIN, deadline)) return false;
    } else {
      // Also reached when recv returns 0, meaning the peer closed before all `size` bytes came.
      return false;
    }
  }
  return true;
}

// Reads one frame's header and payload from `fd` into `*payload` (resized, not zeroed anew
// once it has held that many bytes).
bool ReadFrame(int fd, std::vector<char>* payload, Clock::time_point deadline) {
  char header[kFrameHeaderSize];
  uint32_t size = 0;
  if (!RecvAll(fd, header, sizeof header, deadline) || !ParseFrameHeader(header, &size)) {
    return false;
  }
  payload->resize(size);
  return RecvAll(fd, payload->data(), size, deadline);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

bool ExchangeFrame(uint16_t port, const std::string& request, std::vector<char>* payload,
                   Clock::time_point deadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in address = Loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (ok) {
    NoDelay(fd);
    // On failure *payload may already be resized and partly filled.
    ok = SendAll(fd, request.data(), request.size(), deadline) && ReadFrame(fd, payload, deadline);
  }
  ::close(fd);
  return ok;
}

CLoopbackServer::CLoopbackServer(std::string reply, const CCpuSet& cpus, bool thread_each)
    : m_Reply(std::move(reply)), m_Cpus(cpus), m_ThreadEach(thread_each) {
  m_Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(m_Listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (::bind(m_Listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_Listener, SOMAXCONN) != 0 ||
      ::getsockname(m_Listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("corvane_bench: baseline server");
    std::exit(1);
  }
  // getsockname has replaced the requested port 0 with the one the kernel bound.
  m_Port = ntohs(address.sin_port);
  // Started last, once the socket is listening and the port is known; clients that connect before
  // the first accept wait in the backlog.
  m_Thread = std::thread([this] { Serve(); });
}

CLoopbackServer::~CLoopbackServer() {
  // The join comes before the wait on m_Running: once Serve has ended no connection thread can be
  // added, so the count only falls.
  m_Stop = true;
  m_Thread.join();
  // Connection threads end within their exchange's deadline.
  while (m_Running > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::close(m_Listener);
}

void CLoopbackServer::Serve() {
  if (!m_Cpus.ApplyToTask(0)) std::perror("corvane_bench: baseline placement");
  std::vector<char> payload;
  while (!m_Stop) {
    // Wakes every 100 ms to notice the stop flag.
    pollfd p{m_Listener, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    const int fd = ::accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!m_ThreadEach) {
      Answer(fd, &payload);
      continue;
    }
    // Counted before the thread exists, so the destructor cannot read 0 while one is about to
    // start.
    ++m_Running;
    std::thread([this, fd] {
      // Each thread needs its own buffer, since Serve's `payload` would be shared between them.
      std::vector<char> own;
      Answer(fd, &own);
      --m_Running;
    }).detach();
  }
}

void CLoopbackServer::Answer(int fd, std::vector<char>* payload) const {
  NoDelay(fd);
  // One deadline covers both reading the request and writing the reply.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  if (ReadFrame(fd, payload, deadline)) SendAll(fd, m_Reply.data(), m_Reply.size(), deadline);
  ::close(fd);
}

}  // namespace perf
}  // namespace vantrel
