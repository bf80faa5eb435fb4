#include "net/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// Throws the step's system error when `error` is set.
void Check(const error_code& error, const char* step) {
  if (error) throw boost::system::system_error(error, step);
}

}  // namespace

void ReportNetworkError(const error_code& error) {
  const std::string line = error.message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

CVtrServer::CVtrServer(asio::io_context& io, uint16_t port, std::shared_ptr<IVtrIO> processor)
    : m_IOService(&io),
      m_Acceptor(io),
      m_IdleTimeout(IdleTimeoutFromEnvironment()),
      m_AcceptPause(io) {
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
  StartAccept();
}

void CVtrServer::Run() { m_IOService->run(); }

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

CVtrServer::ConnectionPtr CVtrServer::TakeClient(error_code* error) {
  int descriptor;
  do {
    descriptor = ::accept4(m_Acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    *error = error_code(errno, boost::system::system_category());
    return nullptr;
  }
  auto connection = std::make_shared<CVtrCommPack>(*m_IOService, m_IdleTimeout);
  connection->Adopt(descriptor, m_Protocol);
  return connection;
}

void CVtrServer::AcceptNext() {
  error_code error;
  ConnectionPtr connection = TakeClient(&error);
  if (!connection) {
    if (error == asio::error::would_block || error == asio::error::try_again) return StartAccept();
    return HandleAcceptError(error);
  }
  // While retiring, a newly accepted client is released unread and accepting ends.
  if (m_Retire) return;
  Serve(std::move(connection));
}

void CVtrServer::Serve(ConnectionPtr connection) {
  // The connection keeps its completion handler while an operation is pending, and the
  // operation itself keeps the connection alive; a handler holding the connection too would be a
  // cycle that outlives the event loop. So the handler holds it weakly.
  std::weak_ptr<CVtrCommPack> weak = connection;
  connection->AsyncRead(connection->m_Request, [this, weak](const error_code& e) {
    if (ConnectionPtr alive = weak.lock()) HandleRead(alive, e);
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
    case AcceptAfterError::kStop:
      return;
    case AcceptAfterError::kResume:
      if (!m_Retire) asio::post(*m_IOService, [this] { AcceptNext(); });
      return;
    case AcceptAfterError::kResumeAfterPause:
      m_AcceptPause.expires_after(kAcceptPauseWhenOutOfFiles);
      m_AcceptPause.async_wait([this](const error_code& e) {
        if (!e && !m_Retire) AcceptNext();
      });
      return;
  }
}

void CVtrServer::HandleRead(const ConnectionPtr& connection, const error_code& error) {
  if (error || m_Retire) {
    ReportNetworkError(error);
    return;
  }
  CheckRetire(connection);
  std::string error_text;
  connection->m_Response = m_IO->ProcessRequest(connection->m_Request, &error_text);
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
  // Returning releases the last reference: the connection is destroyed and its socket closed.
}

void CVtrServer::CheckRetire(const ConnectionPtr& connection) {
  const PacketPtr& request = connection->m_Request;
  if (request && request->m_Signature == g_Signature &&
      request->m_ActionID == TarvellionRetire) {
    m_Retire = true;
  }
}

std::shared_ptr<IVtrServer> CreateServer(asio::io_context& io, uint16_t port,
                                         std::shared_ptr<IVtrIO> processor) {
  return std::make_shared<CVtrServer>(io, port, std::move(processor));
}

}  // namespace vantrel
