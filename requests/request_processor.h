#pragma once
// The request processor: turns each decoded request into its response. It logs a line for every
// request, takes the grid I/O lock, selects the handler by action id from one dispatch table and
// turns every failure into a protocol error code, so that each request gets exactly one response.
// Knows nothing of sockets. Runs on the event-loop thread, one request at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/cells.h"
#include "protocol/packet.h"
#include "shell/multi_log.h"
#include "shell/service_interfaces.h"
#include "storage/gio.h"

namespace vantrel {

class CVtrMemGrid;

class CVtrIO : public IVtrIO {
 public:
  // `mode` 1 accepts retire requests and keeps the first access window; 2 forces window setups.
  // `log` is not owned and may be null.
  CVtrIO(std::string root, int32_t mode, IVtrLog* log);
  ~CVtrIO() override;

  PacketPtr ProcessRequest(PacketPtr request, std::string* error) override;
  PacketPtr RefuseRequest(PacketPtr request, int32_t code) override;
  // Work begun on the cells of a request while they arrive, chosen by its action id from one
  // table (under lock "A"); null when its action begins none or the request does not qualify.
  std::shared_ptr<IVtrArrival> BeginArrival(const PacketPtr& head, bool int_cells, char* cells,
                                            std::size_t bytes) override;
  // Charges an upload's bytes to the answer budget (CAnswerBudget): answers not yet sent and
  // uploads not yet complete share it.
  std::shared_ptr<const void> ChargeUpload(uint64_t bytes) override;
  // Completes the work block writes left until their answers were sent (the layers' merges
  // in memory) and frees the files that whole-grid replacements set aside (under lock "A").
  void AnswerSent() override;

  // Sets the response type and code, logs the response line and the packet's one-line dump, and
  // clears the cell data unless the code is ErrNone or ErrGridAccessWindowExists.
  static PacketPtr MakeResponse(PacketPtr packet, IVtrLog* log, ErrorCode code);

  // One handler per action; each casts the request, works, and returns through MakeResponse.
  using Handler = PacketPtr (CVtrIO::*)(PacketPtr request, std::string* error);
  // One per action that begins work on its cells as they arrive (see BeginArrival).
  using ArrivalStarter = std::shared_ptr<IVtrArrival> (CVtrIO::*)(const CVtrPacket& head,
                                                                   bool int_cells, char* cells,
                                                                   std::size_t bytes);

 private:
  friend struct DispatchTable;
  friend struct ArrivalTable;

  // A solid whole-grid write whose cells match the access window: its replacement, stored as
  // the rows arrive.
  std::shared_ptr<IVtrArrival> BeginGridWriteArrival(const CVtrPacket& head, bool int_cells,
                                                     char* cells, std::size_t bytes);

  PacketPtr ProcessGridLoad(PacketPtr request, std::string* error);
  PacketPtr ProcessGridWrite(PacketPtr request, std::string* error);
  PacketPtr ProcessGridKill(PacketPtr request, std::string* error);
  PacketPtr ProcessBlockLoad(PacketPtr request, std::string* error);
  PacketPtr ProcessBlockWrite(PacketPtr request, std::string* error);
  PacketPtr ProcessPingServer(PacketPtr request, std::string* error);
  PacketPtr ProcessGridDescribe(PacketPtr request, std::string* error);
  PacketPtr ProcessGridCreate(PacketPtr request, std::string* error);
  PacketPtr ProcessGridList(PacketPtr request, std::string* error);
  PacketPtr ProcessAccWndSet(PacketPtr request, std::string* error);
  PacketPtr ProcessAccWndMake(PacketPtr request, std::string* error);
  PacketPtr ProcessGridCopy(PacketPtr request, std::string* error);
  PacketPtr ProcessTarvellionRetire(PacketPtr request, std::string* error);
  PacketPtr ProcessAccWndGet(PacketPtr request, std::string* error);

  // The request line: action, type and client text.
  void LogRequest(const CVtrPacket& request);

  // The handler for `id`, or null when the action has none.
  static Handler FindHandler(int32_t id);

  // Layers a block write left work in (see CVtrMemGrid::Settle), settled once an answer is
  // sent; a layer that is touched earlier settles itself first.
  std::vector<std::weak_ptr<CVtrMemGrid>> m_Unsettled;
  int32_t m_IOMode;
  std::string m_GridRoot;
  CGIO m_GIO;
  IVtrLog* m_Log;
};

// Copies `source` into `target`, putting `put` wherever a source cell equals `find` exactly
// (a NaN never matches).
void ReplaceValue(const IntCells& source, int32_t find, IntCells* target, int32_t put);
void ReplaceValue(const FloatCells& source, float find, FloatCells* target, float put);

}  // namespace vantrel
