// Stand-in services for the entry point. VTR_FAKE_SERVICES chooses how the run goes:
//   not-ready    the facade exists but is not ready
//   no-gio       CreateGIO returns nothing
//   no-io        CreateIO returns nothing
//   bind         CreateServer fails the way a taken port does
//   retire:TEXT  Run ends with shutdown_server for a retire request whose client text is TEXT
//   error        Run ends with a std::runtime_error
//   (other)      Run returns at once, as when the loop runs dry
// Every factory call is reported on standard error with its arguments.

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "shell/service_interfaces.h"

namespace vantrel {
namespace {

std::string Mode() {
  const char* mode = std::getenv("VTR_FAKE_SERVICES");
  return mode == nullptr ? std::string() : std::string(mode);
}

void Report(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

class CFakeGIO : public IGIO {
 public:
  bool IsReady() override { return Mode() != "not-ready"; }
  std::string NotReadyReason() override {
    return IsReady() ? std::string() : "libfake.so: cannot open shared object file";
  }
};

class CFakeIO : public IVtrIO {
 public:
  std::shared_ptr<CVtrPacket> ProcessRequest(std::shared_ptr<CVtrPacket> request,
                                             std::string*) override {
    return request;
  }
  std::shared_ptr<CVtrPacket> RefuseRequest(std::shared_ptr<CVtrPacket> request,
                                            int32_t) override {
    return request;
  }
};

class CFakeServer : public IVtrServer {
 public:
  void Run() override {
    Report("Run");
    const std::string mode = Mode();
    if (mode.rfind("retire:", 0) == 0) {
      throw shutdown_server("Operation initiated by remote station: [ " + mode.substr(7) + " ]");
    }
    if (mode == "error") throw std::runtime_error("handler failed");
  }
};

}  // namespace

std::shared_ptr<IGIO> CreateGIO() {
  Report("CreateGIO");
  if (Mode() == "no-gio") return {};
  return std::make_shared<CFakeGIO>();
}

std::shared_ptr<IVtrIO> CreateIO(std::string root, int32_t mode, IVtrLog* log) {
  Report("CreateIO root=[" + root + "] mode=" + std::to_string(mode) +
         (log != nullptr ? " log" : " no-log"));
  if (Mode() == "no-io") return {};
  return std::make_shared<CFakeIO>();
}

std::shared_ptr<IVtrServer> CreateServer(boost::asio::io_context&, uint16_t port,
                                         std::shared_ptr<IVtrIO> processor) {
  Report("CreateServer port=" + std::to_string(port) + (processor ? " processor" : ""));
  if (Mode() == "bind") {
    throw boost::system::system_error(
        boost::asio::error::make_error_code(boost::asio::error::address_in_use), "bind");
  }
  return std::make_shared<CFakeServer>();
}

}  // namespace vantrel
