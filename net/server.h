#pragma once
// The TCP server: accepts clients one after another and runs exactly one request cycle for each
// (read one request, hand it to the request processor, write the response, close). It also
// recognises a retire request: once one has been read it stops accepting, and after a response
// has been written it raises shutdown_server. Single-threaded: every handler runs on the thread
// that calls Run, so nothing is locked.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "net/comm_pack.h"
#include "shell/service_interfaces.h"

namespace vantrel {

class CVtrServer : public IVtrServer {
 public:
  using ConnectionPtr = std::shared_ptr<CVtrCommPack>;

  // Listens on `port` of VTR_BIND_ADDRESS (default 0.0.0.0) and starts the first accept.
  // Raises boost::system::system_error "open: ...", "set_option: ...", "bind: ..." or
  // "listen: ..." when a step of setting up the acceptor fails.
  CVtrServer(boost::asio::io_context& io, uint16_t port, std::shared_ptr<IVtrIO> processor);
  ~CVtrServer() override = default;

  // Runs the event loop until it has no more work; handler exceptions pass through unchanged.
  void Run() override;

  // The port actually listened on (useful when constructed with port 0).
  uint16_t LocalPort() const;

 private:
  // Waits until a client is waiting to be accepted.
  void StartAccept();
  // Accepts the next waiting client as a connection with its own descriptor: null with `*error`
  // set when none is waiting (would_block) or accepting failed.
  ConnectionPtr TakeClient(boost::system::error_code* error);
  // Takes the next waiting client and serves it; waits for the next client when none is left.
  void AcceptNext();
  // Runs the request cycle of `connection` as far as it goes without waiting, then waits for the
  // next client.
  void Serve(ConnectionPtr connection);
  // Decides after a failed wait or accept whether and when accepting goes on.
  void HandleAcceptError(const boost::system::error_code& error);
  void HandleRead(const ConnectionPtr& connection, const boost::system::error_code& error);
  void HandleWrite(const ConnectionPtr& connection, const boost::system::error_code& error);
  // Sets m_Retire when the connection's request carries the signature and the retire action.
  void CheckRetire(const ConnectionPtr& connection);

  boost::asio::io_context* m_IOService;  // not owned; outlives the server
  boost::asio::ip::tcp::acceptor m_Acceptor;
  boost::asio::ip::tcp m_Protocol = boost::asio::ip::tcp::v4();  // of the listening socket
  std::shared_ptr<IVtrIO> m_IO;
  bool m_Retire = false;
  std::chrono::milliseconds m_IdleTimeout;  // for every connection, read once at construction
  boost::asio::steady_timer m_AcceptPause;  // resumes accepting after running out of descriptors
};

// Writes the error's message text and a newline to standard error, as one flushed line.
void ReportNetworkError(const boost::system::error_code& error);

}  // namespace vantrel
