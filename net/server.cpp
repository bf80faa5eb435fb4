#include "net/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "protocol/packet.h"

namespace vantrel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::chrono::milliseconds kAcceptPauseWhenOutOfFiles(100);

// What a failed accept means for accepting further clients.
enum class AcceptAfterError { kStop, kResume, kResumeAfterPause };

// Accept errors that concern one connection or a passing shortage let the server go on; the
// shortage of descriptors would fail again at once, so accepting pauses briefly first.
struct PassingAcceptError {
  int value;
  AcceptAfterError then;
};
constexpr PassingAcceptError kPassingAcceptErrors[] = {
    {EMFILE, AcceptAfterError::kResumeAfterPause},
    {ENFILE, AcceptAfterError::kResumeAfterPause},
    {ENOBUFS, AcceptAfterError::kResumeAfterPause},
    {ENOMEM, AcceptAfterError::kResumeAfterPause},
    {ECONNABORTED, AcceptAfterError::kResume},
    {EPROTO, AcceptAfterError::kResume},
    {ECONNRESET, AcceptAfterError::kResume},
};

AcceptAfterError ClassifyAcceptError(const error_code& error) {
  if (error.category() == boost::system::system_category()) {
    for (const PassingAcceptError& entry : kPassingAcceptErrors) {
      if (error.value() == entry.value) return entry.then;
    }
  }
  return AcceptAfterError::kStop;
}

// The address to listen on: VTR_BIND_ADDRESS, or every IPv4 address.
asio::ip::address_v4 BindAddress() {
  const char* text = std::getenv("VTR_BIND_ADDRESS");
  if (text == nullptr || *text == '\0') return asio::ip::address_v4::any();
  error_code error;
  asio::ip::address_v4 address = asio::ip::make_address_v4(text, error);
  if (error) throw boost::system::system_error(error, "bind");
  return address;
}

// The peer's address as text, for the lines on standard error.
std::string AddressText(uint32_t address) { return asio::ip::address_v4(address).to_string(); }

// Writes `text` and a newline to standard error, as one flushed line.
void ReportLine(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Throws the step's system error when `error` is set.
void Check(const error_code& error, const char* step) {
  if (error) throw boost::system::system_error(error, step);
}

}  // namespace

void ReportNetworkError(const error_code& error) { ReportLine(error.message()); }

CVtrServer::CVtrServer(asio::io_context& io, uint16_t port, std::shared_ptr<IVtrIO> processor)
    : m_IOService(&io),
      m_Acceptor(io),
      m_IdleTimeout(IdleTimeoutFromEnvironment()),
      m_MinRequestRate(MinRequestRateFromEnvironment()),
      m_AcceptPause(io),
      m_AllowFrom(CAddressFilter::FromEnvironment("VTR_ALLOW_FROM")),
      m_RetireFrom(CAddressFilter::FromEnvironment("VTR_RETIRE_FROM")),
      m_Signals(io) {
  const tcp::endpoint endpoint(BindAddress(), port);
  error_code error;
  m_Protocol = endpoint.protocol();
  m_Acceptor.open(m_Protocol, error);
  Check(error, "open");
  m_Acceptor.set_option(asio::socket_base::reuse_address(true), error);
  Check(error, "set_option");
  m_Acceptor.bind(endpoint, error);
  Check(error, "bind");
  m_Acceptor.listen(asio::socket_base::max_listen_connections, error);
  Check(error, "listen");
  // Clients are accepted with accept4 on the listening descriptor, which must not block once
  // the waiting clients are taken.
  m_Acceptor.non_blocking(true, error);
  Check(error, "listen");
  m_IO = std::move(processor);
  m_Retire = false;
  // The senders' poll sets and wake-up counters are made first, so that the seats below count
  // them among the descriptors the process holds.
  if (const int senders = SendersFromEnvironment(); senders > 0) {
    m_Senders = std::make_unique<CSenderPool>(senders);
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // Descriptors are handed out lowest first: the next one's number is about how many the
    // process holds now.
    const int next = ::fcntl(m_Acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (next >= 0) ::close(next);
    const rlim_t held = static_cast<rlim_t>(std::max(next, 0)) + kSpareDescriptors;
    m_Seats = files.rlim_cur > held ? static_cast<std::size_t>(files.rlim_cur - held) : 0;
  }
  m_Signals.add(SIGTERM);
  m_Signals.add(SIGINT);
  WaitForSignal();
  StartAccept();
}

void CVtrServer::Run() {
  m_IOService->run();
  if (m_StopMessage.empty()) return;
  // Stopped by a signal: the accept is closed, and what is left in the loop are the connections
  // in flight. The run ends when they are done, or when the drain time is over.
  m_IOService->restart();
  m_IOService->run_for(kDrainTime);
  throw shutdown_server(m_StopMessage);
}

void CVtrServer::WaitForSignal() {
  m_Signals.async_wait([this](const error_code& error, int signal_number) {
    if (!error) StopOnSignal(signal_number);
  });
}

void CVtrServer::StopOnSignal(int signal_number) {
  const char* name = signal_number == SIGINT ? "SIGINT" : "SIGTERM";
  m_StopMessage = std::string("Operation initiated by signal: [ ") + name + " ]";
  error_code ignored;
  m_Acceptor.close(ignored);
  m_AcceptPause.cancel();
  // The set is not armed again (a pending wait would keep the loop from running dry), but it
  // stays installed: a second signal during the drain is held by it instead of killing the
  // process.
  m_IOService->stop();
}

uint16_t CVtrServer::LocalPort() const {
  error_code error;
  return m_Acceptor.local_endpoint(error).port();
}

void CVtrServer::StartAccept() {
  // The wait completes once a client is waiting, including one that arrived while the last was
  // served: the wait re-arms the listener's readiness.
  m_Acceptor.async_wait(tcp::acceptor::wait_read, [this](const error_code& error) {
    if (error) return HandleAcceptError(error);
    AcceptNext();
  });
}

CVtrServer::ConnectionPtr CVtrServer::TakeClient(error_code* error, uint32_t* peer) {
  int descriptor;
  sockaddr_in address{};
  do {
    socklen_t length = sizeof(address);
    descriptor = ::accept4(m_Acceptor.native_handle(), reinterpret_cast<sockaddr*>(&address),
                           &length, SOCK_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    *error = error_code(errno, boost::system::system_category());
    return nullptr;
  }
  *peer = ntohl(address.sin_addr.s_addr);
  // Every seat taken: the connection that has waited longest for its request makes room, so
  // that a few descriptors stay free for the files requests open.
  if (*m_Open >= m_Seats) ShedLongestWaiting();
  if (!m_AllowFrom.Admits(*peer)) {
    // Closed before a byte is read: the client sees the connection end.
    ::close(descriptor);
    ReportLine("Connection from " + AddressText(*peer) + " refused (not in VTR_ALLOW_FROM)");
    return nullptr;
  }
  auto connection = std::make_shared<CVtrCommPack>(*m_IOService, m_IdleTimeout);
  connection->Adopt(descriptor, m_Protocol);
  connection->SetMinRequestRate(m_MinRequestRate);
  ++*m_Open;
  connection->SetSenders(m_Senders.get(), [this] { return Alone(); });
  connection->HoldSeat(std::shared_ptr<void>(nullptr, [open = m_Open](void*) { --*open; }));
  // The request processor may begin work on a large upload while its cells arrive. The
  // processor outlives every connection (both end with the event loop's run).
  IVtrIO* processor = m_IO.get();
  connection->SetArrivalMaker(
      [processor](const PacketPtr& head, bool int_cells, char* cells, std::size_t bytes) {
        return processor->BeginArrival(head, int_cells, cells, bytes);
      });
  connection->SetCharger(
      [processor](uint64_t bytes) { return processor->ChargeUpload(bytes); });
  return connection;
}

void CVtrServer::AcceptNext() {
  error_code error;
  uint32_t peer = 0;
  ConnectionPtr connection;
  // A refused client is closed already; the next one may be waiting.
  do {
    error.clear();
    connection = TakeClient(&error, &peer);
  } while (!connection && !error);
  if (!connection) {
    if (error == asio::error::would_block || error == asio::error::try_again) return StartAccept();
    return HandleAcceptError(error);
  }
  // While retiring, a newly accepted client is released unread and accepting ends.
  if (m_Retire) return;
  Serve(std::move(connection), peer);
}

void CVtrServer::Serve(ConnectionPtr connection, uint32_t peer) {
  // The connection keeps its completion handler while an operation is pending, and the
  // operation itself keeps the connection alive; a handler holding the connection too would be a
  // cycle that outlives the event loop. So the handler holds it weakly.
  std::weak_ptr<CVtrCommPack> weak = connection;
  const auto waiting = m_Waiting.insert(m_Waiting.end(), weak);
  connection->AsyncRead(connection->m_Request, [this, weak, peer, waiting](const error_code& e) {
    m_Waiting.erase(waiting);
    if (ConnectionPtr alive = weak.lock()) HandleRead(alive, peer, e);
  });
  // An exchange that needed no waiting is over by now: releasing it closes its socket before
  // the next client is taken.
  connection.reset();
  // The next client comes through the event loop, so other connections' ready handlers run
  // between two clients. Waiting costs less than trying to accept: a failed accept4 still
  // allocates (and frees) a socket and a file, about 2 us, which a server with one client at a
  // time would pay on every exchange.
  StartAccept();
}

void CVtrServer::HandleAcceptError(const error_code& error) {
  if (error == asio::error::operation_aborted) return;  // the acceptor was closed
  ReportNetworkError(error);
  switch (ClassifyAcceptError(error)) {
    case AcceptAfterError::kStop: {
      // Accepting is over for good. The wait for a stop signal would keep the loop alive for
      // ever; without it the run ends once the open connections are done.
      error_code ignored;
      m_Signals.cancel(ignored);
      return;
    }
    case AcceptAfterError::kResume:
      if (!m_Retire) asio::post(*m_IOService, [this] { AcceptNext(); });
      return;
    case AcceptAfterError::kResumeAfterPause:
      if ((error.value() == EMFILE || error.value() == ENFILE) && ShedLongestWaiting()) {
        // Its descriptor is free once its read has ended, which is queued before this.
        if (!m_Retire) asio::post(*m_IOService, [this] { AcceptNext(); });
        return;
      }
      m_AcceptPause.expires_after(kAcceptPauseWhenOutOfFiles);
      m_AcceptPause.async_wait([this](const error_code& e) {
        if (!e && !m_Retire) AcceptNext();
      });
      return;
  }
}

bool CVtrServer::Alone() {
  if (*m_Open > 1) return false;
  pollfd waiting{m_Acceptor.native_handle(), POLLIN, 0};
  return ::poll(&waiting, 1, 0) == 0;
}

bool CVtrServer::ShedLongestWaiting() {
  for (const std::weak_ptr<CVtrCommPack>& waiting : m_Waiting) {
    const ConnectionPtr connection = waiting.lock();
    if (connection && connection->Shed()) return true;
  }
  return false;
}

void CVtrServer::HandleRead(const ConnectionPtr& connection, uint32_t peer,
                            const error_code& error) {
  if (error || m_Retire) {
    ReportNetworkError(error);
    return;
  }
  connection->m_Response = Answer(connection, peer);
  std::weak_ptr<CVtrCommPack> weak = connection;
  connection->AsyncWrite(connection->m_Response, [this, weak](const error_code& e) {
    if (ConnectionPtr alive = weak.lock()) HandleWrite(alive, e);
  });
}

void CVtrServer::HandleWrite(const ConnectionPtr& connection, const error_code&) {
  // A failed write ends the connection just like a completed one.
  if (m_Retire) {
    const std::string client_text =
        connection->m_Request ? connection->m_Request->m_ClientText : std::string();
    throw shutdown_server("Operation initiated by remote station: [ " + client_text + " ]");
  }
  // The answer is with the network now: what requests left for later is done before the next
  // client is served. Returning releases the last reference: the connection is destroyed and
  // its socket closed.
  m_IO->AnswerSent();
}

PacketPtr CVtrServer::Answer(const ConnectionPtr& connection, uint32_t peer) {
  // Cells beyond the memory budget were dropped as they came: the request is refused as its
  // handler refuses what it cannot allocate.
  if (connection->RequestRefused() && connection->m_Request) {
    return m_IO->RefuseRequest(connection->m_Request, ErrGridMemAlloc);
  }
  if (!IsRetireRequest(connection)) {
    std::string error_text;
    return m_IO->ProcessRequest(connection->m_Request, &error_text);
  }
  if (!m_RetireFrom.Admits(peer)) {
    ReportLine("Retire request from " + AddressText(peer) + " refused (not in VTR_RETIRE_FROM)");
    return m_IO->RefuseRequest(connection->m_Request, ErrTarvellionRetireBadIOMode);
  }
  std::string error_text;
  PacketPtr response = m_IO->ProcessRequest(connection->m_Request, &error_text);
  // A processor that refuses to retire (I/O mode 2) keeps the server running: its answer says
  // the server stays, so it must.
  m_Retire = !(response && response->m_ErrorCode == ErrTarvellionRetireBadIOMode);
  return response;
}

bool CVtrServer::IsRetireRequest(const ConnectionPtr& connection) {
  const PacketPtr& request = connection->m_Request;
  return request && request->m_Signature == g_Signature &&
         request->m_ActionID == TarvellionRetire;
}

std::shared_ptr<IVtrServer> CreateServer(asio::io_context& io, uint16_t port,
                                         std::shared_ptr<IVtrIO> processor) {
  return std::make_shared<CVtrServer>(io, port, std::move(processor));
}

}  // namespace vantrel
