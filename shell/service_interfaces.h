#pragma once
// The three long-lived services that the entry point holds, each behind an abstract interface
// made by a factory, and the exception with which the server stops the process.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

namespace vantrel {

class CVtrPacket;
class IVtrArrival;
class IVtrLog;

// The grid I/O facade as the entry point sees it: whether stored grids can be reached.
class IGIO {
 public:
  IGIO() = default;
  IGIO(const IGIO&) = delete;
  IGIO& operator=(const IGIO&) = delete;
  virtual ~IGIO() = default;
  // True when the raster library has been loaded and bound.
  virtual bool IsReady() = 0;
  // Why IsReady is false (the dynamic loader's message when the library could not be loaded);
  // empty when it is ready.
  virtual std::string NotReadyReason() = 0;
};

// The request processor: turns one decoded request into its response, on the event-loop thread.
class IVtrIO {
 public:
  IVtrIO() = default;
  IVtrIO(const IVtrIO&) = delete;
  IVtrIO& operator=(const IVtrIO&) = delete;
  virtual ~IVtrIO() = default;
  // `request` may be empty. `error` may be overwritten with a diagnostic text.
  // Returns the response, never empty (normally the request object itself, changed in place).
  virtual std::shared_ptr<CVtrPacket> ProcessRequest(std::shared_ptr<CVtrPacket> request,
                                                     std::string* error) = 0;
  // Answers a non-empty `request` that the server refuses (a retire from an address not allowed
  // to retire) with error `code` without running its handler; logs the request and the answer
  // like ProcessRequest. Returns the request, changed into the response.
  virtual std::shared_ptr<CVtrPacket> RefuseRequest(std::shared_ptr<CVtrPacket> request,
                                                    int32_t code) = 0;
  // Called as a request's large cell array of `bytes` bytes at `cells` (int32 cells when
  // `int_cells`, else float32) is about to arrive; `head` holds every member of the request
  // before the array. Returns the work begun on the
  // cells as they arrive (told of their progress, then handed back with the decoded request in
  // its m_Arrival), or null when nothing is begun. The work may not keep the grid I/O lock, or
  // any lock another process waits on, while the cells arrive.
  virtual std::shared_ptr<IVtrArrival> BeginArrival(
      const std::shared_ptr<CVtrPacket>& /*head*/, bool /*int_cells*/, char* /*cells*/,
      std::size_t /*bytes*/) {
    return nullptr;
  }
  // Charges `bytes` bytes of a request still arriving against the memory budget that answers
  // not yet sent count against too. Returns the charge, to be held while the bytes are in
  // memory, or null when the budget refuses them; the request is then answered with its
  // allocation-failure code without its cells. The default admits everything.
  virtual std::shared_ptr<const void> ChargeUpload(uint64_t /*bytes*/) {
    return std::make_shared<char>(0);
  }
  // Called after an answer has been handed to the network, when no client waits for it: does
  // the work that requests leave for later so that it does not hold up their answers.
  virtual void AnswerSent() {}
};

// The TCP server. SIGTERM and SIGINT stop it: it accepts no more clients, lets the answers in
// flight finish (for a few seconds at most) and raises shutdown_server naming the signal.
class IVtrServer {
 public:
  IVtrServer() = default;
  IVtrServer(const IVtrServer&) = delete;
  IVtrServer& operator=(const IVtrServer&) = delete;
  virtual ~IVtrServer() = default;
  // Runs the event loop on the calling thread until it has no more work. Exceptions raised by
  // completion handlers (shutdown_server among them) leave Run unchanged.
  virtual void Run() = 0;
};

// Raised by the server after the response to a retire request has been written, or once it has
// stopped on a signal.
class shutdown_server : public std::exception {
 public:
  explicit shutdown_server(std::string message) : m_Message(std::move(message)) {}
  const char* what() const noexcept override { return m_Message.c_str(); }
  std::string m_Message;
};

// Loads and binds the raster library; the result answers IsReady.
std::shared_ptr<IGIO> CreateGIO();
// The request processor over `root` in I/O `mode` (1 accepts retire requests); `log` is not owned
// and may be null.
std::shared_ptr<IVtrIO> CreateIO(std::string root, int32_t mode, IVtrLog* log);
// A server already listening on `port` of VTR_BIND_ADDRESS (default every IPv4 address), admitting
// the clients VTR_ALLOW_FROM allows and retire requests from VTR_RETIRE_FROM. Raises
// boost::system::system_error whose text names the failed step ("open", "set_option", "bind",
// "listen"), or std::invalid_argument naming a setting whose value is not valid.
std::shared_ptr<IVtrServer> CreateServer(boost::asio::io_context& io, uint16_t port,
                                         std::shared_ptr<IVtrIO> processor);

}  // namespace vantrel
