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
#include "protocol/packets.h"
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

  // One handler per action: the handler frame (Handle) around the action's work.
  using Handler = PacketPtr (CVtrIO::*)(PacketPtr request, std::string* error);
  // An action's work on its request, cast to the action's packet class; it returns through
  // MakeResponse.
  template <class T>
  using Work = PacketPtr (CVtrIO::*)(const PacketPtr& request, T* packet);
  // Whether an action is refused before its cast while new layers are hollow (block-only mode).
  enum class Scope { kAnyMode, kWholeGrid };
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

  // The handler frame, written once for every action: a whole-grid action in block-only mode
  // answers ErrGridTooBig, well-formed or not; a request that is not marked as a request or is
  // not of class T answers ErrPackMalformed (the reason in `*error`, which may be null);
  // anything else is the action's work.
  template <class T, Work<T> kWork, Scope kScope = Scope::kAnyMode>
  PacketPtr Handle(PacketPtr request, std::string* error);

  PacketPtr ProcessGridLoad(const PacketPtr& request, CVtrPk_GridOp* packet);
  PacketPtr ProcessGridWrite(const PacketPtr& request, CVtrPk_GridOp* packet);
  PacketPtr ProcessGridKill(const PacketPtr& request, CVtrPk_GridKill* packet);
  PacketPtr ProcessBlockLoad(const PacketPtr& request, CVtrPk_BlockOp* packet);
  PacketPtr ProcessBlockWrite(const PacketPtr& request, CVtrPk_BlockOp* packet);
  PacketPtr ProcessPingServer(const PacketPtr& request, CVtrPk_PingServer* packet);
  PacketPtr ProcessGridDescribe(const PacketPtr& request, CVtrPk_GridDescribe* packet);
  PacketPtr ProcessGridCreate(const PacketPtr& request, CVtrPk_GridCreate* packet);
  PacketPtr ProcessGridList(const PacketPtr& request, CVtrPk_GridList* packet);
  PacketPtr ProcessAccWndSet(const PacketPtr& request, CVtrPk_AccWndSet* packet);
  PacketPtr ProcessAccWndMake(const PacketPtr& request, CVtrPk_AccWndMake* packet);
  PacketPtr ProcessGridCopy(const PacketPtr& request, CVtrPk_GridCopy* packet);
  PacketPtr ProcessTarvellionRetire(const PacketPtr& request, CVtrPk_TarvellionRetire* packet);
  PacketPtr ProcessAccWndGet(const PacketPtr& request, CVtrPk_AccWndGet* packet);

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
