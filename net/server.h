#pragma once
// The TCP server: accepts clients one after another and runs exactly one request cycle for each
// (read one request, hand it to the request processor, write the response, close). It also
// recognises a retire request: once one has been read (and neither the peer's address nor the
// request processor refused it) it stops accepting, and after a response has been written it
// raises shutdown_server. SIGTERM and SIGINT stop it the same way, without a request: no client
// is accepted any more, the connections in flight get a few seconds to finish, then Run raises
// shutdown_server. Clients whose address VTR_ALLOW_FROM does not admit are closed unread. A
// request must arrive at VTR_REQUEST_MIN_RATE after its first seconds; when descriptors run
// short, the connections that have waited longest for their requests are closed first.
// Every handler runs on the thread that calls Run, so nothing it shares is locked; only the bytes
// of answers already decided may be sent by a pool of VTR_SENDERS sender threads, whose results
// come back to that thread.

#include <chrono>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "net/address_filter.h"
#include "net/comm_pack.h"
#include "shell/service_interfaces.h"

namespace vantrel {

class CVtrServer : public IVtrServer {
 public:
  using ConnectionPtr = std::shared_ptr<CVtrCommPack>;

  // Listens on `port` of VTR_BIND_ADDRESS (default 0.0.0.0) and starts the first accept; reads
  // VTR_ALLOW_FROM and VTR_RETIRE_FROM (default: any address). Raises
  // boost::system::system_error "open: ...", "set_option: ...", "bind: ..." or "listen: ..."
  // when a step of setting up the acceptor fails, std::invalid_argument for a setting that is
  // not valid.
  CVtrServer(boost::asio::io_context& io, uint16_t port, std::shared_ptr<IVtrIO> processor);
  ~CVtrServer() override = default;

  // Runs the event loop until it has no more work; handler exceptions pass through unchanged.
  // After a stop signal, raises shutdown_server once the connections in flight have finished
  // or kDrainTime has passed.
  void Run() override;

  // How long connections in flight may take to finish after a stop signal.
  static constexpr std::chrono::seconds kDrainTime{5};
  // Descriptors kept free beside the connections (for the files requests open, and whatever
  // else the process needs one for): a client accepted when the connections would leave fewer
  // makes the connection that has waited longest for its request close.
  static constexpr std::size_t kSpareDescriptors = 16;

  // The port actually listened on (useful when constructed with port 0).
  uint16_t LocalPort() const;

 private:
  // Waits until a client is waiting to be accepted.
  void StartAccept();
  // Accepts the next waiting client as a connection with its own descriptor, and its address
  // (host byte order) in *peer: null with `*error` set when none is waiting (would_block) or
  // accepting failed. A client VTR_ALLOW_FROM does not admit is closed at once, with a line on
  // standard error; the result is then null with `*error` clear. A client accepted when the
  // open connections have taken every seat sheds the connection that has waited longest.
  ConnectionPtr TakeClient(boost::system::error_code* error, uint32_t* peer);
  // Takes the next waiting client and serves it; waits for the next client when none is left.
  void AcceptNext();
  // Runs the request cycle of `connection` as far as it goes without waiting, then waits for the
  // next client.
  void Serve(ConnectionPtr connection, uint32_t peer);
  // Decides after a failed wait or accept whether and when accepting goes on: out of
  // descriptors, the connection that has waited longest for its request is closed to make room
  // and accepting goes on at once (after a short pause when none is waiting for its request).
  void HandleAcceptError(const boost::system::error_code& error);
  // True when one connection at most is open and no client waits to be accepted.
  bool Alone();
  // Closes the connection whose request has been arriving longest; false when none is.
  bool ShedLongestWaiting();
  void HandleRead(const ConnectionPtr& connection, uint32_t peer,
                  const boost::system::error_code& error);
  void HandleWrite(const ConnectionPtr& connection, const boost::system::error_code& error);
  // True when the connection's request carries the signature and the retire action.
  static bool IsRetireRequest(const ConnectionPtr& connection);
  // Answers the connection's request: one whose cells the memory budget refused is answered
  // ErrGridMemAlloc without its handler; a retire request from an address VTR_RETIRE_FROM does not
  // admit is refused with ErrTarvellionRetireBadIOMode; every other request goes to the request
  // processor. Sets m_Retire for a retire request that neither refused.
  PacketPtr Answer(const ConnectionPtr& connection, uint32_t peer);
  // Arms the wait for SIGTERM and SIGINT.
  void WaitForSignal();
  // Stops accepting for good and ends the event loop's run; Run then lets the connections in
  // flight finish.
  void StopOnSignal(int signal_number);

  boost::asio::io_context* m_IOService;  // not owned; outlives the server
  boost::asio::ip::tcp::acceptor m_Acceptor;
  boost::asio::ip::tcp m_Protocol = boost::asio::ip::tcp::v4();  // of the listening socket
  std::shared_ptr<IVtrIO> m_IO;
  bool m_Retire = false;
  std::chrono::milliseconds m_IdleTimeout;  // for every connection, read once at construction
  uint64_t m_MinRequestRate;                // VTR_REQUEST_MIN_RATE, read once at construction
  // Connections open now: each holds a seat (CVtrCommPack::HoldSeat) that counts itself here.
  std::shared_ptr<std::size_t> m_Open = std::make_shared<std::size_t>(0);
  // Connections the open-files limit leaves room for beside the descriptors the process held
  // at construction and kSpareDescriptors (read at construction); no limit: never reached.
  std::size_t m_Seats = std::numeric_limits<std::size_t>::max();
  // The connections whose requests are arriving, oldest first (each leaves as its read ends).
  std::list<std::weak_ptr<CVtrCommPack>> m_Waiting;
  boost::asio::steady_timer m_AcceptPause;  // resumes accepting after running out of descriptors
  CAddressFilter m_AllowFrom;               // who may connect (VTR_ALLOW_FROM)
  CAddressFilter m_RetireFrom;              // who may retire the server (VTR_RETIRE_FROM)
  boost::asio::signal_set m_Signals;        // SIGTERM and SIGINT
  std::string m_StopMessage;                // set by a stop signal: the shutdown entry's text
  // The senders of large answers (VTR_SENDERS); null for none. Declared last, so that it stops
  // first and the connections its jobs hold go before the rest of the server.
  std::unique_ptr<CSenderPool> m_Senders;
};

// Writes the error's message text and a newline to standard error, as one flushed line.
void ReportNetworkError(const boost::system::error_code& error);

}  // namespace vantrel
