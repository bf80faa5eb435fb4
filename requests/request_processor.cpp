// The request processor's frame: construction, the dispatch table, the request cycle with its
// lock and its last-resort error code, the common response step, and the cell-value replacement
// that the whole-grid load uses.
#include "requests/request_processor.h"

#include <array>
#include <exception>
#include <sstream>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "cache/answer_budget.h"
#include "cache/layer_cache.h"
#include "memgrid/mem_grid.h"
#include "protocol/cell_select.h"
#include "protocol/coding.h"
#include "shell/trace.h"

namespace vantrel {

template <class T, CVtrIO::Work<T> kWork, CVtrIO::Scope kScope>
PacketPtr CVtrIO::Handle(PacketPtr request, std::string* error) {
  if (kScope == Scope::kWholeGrid && CLayerCache::IsHollowMode()) {
    return MakeResponse(request, m_Log, ErrGridTooBig);
  }
  std::string scratch;
  T* packet = CastPacket<T>(request, atRequest, error != nullptr ? *error : scratch);
  if (packet == nullptr) return MakeResponse(request, m_Log, ErrPackMalformed);
  return (this->*kWork)(request, packet);
}

// One row per action id 0..16; a null entry means the action has no handler (ErrPackFunction).
struct DispatchTable {
  static constexpr int kSize = AccWndGet + 1;
  static const std::array<CVtrIO::Handler, kSize>& Rows() {
    static const std::array<CVtrIO::Handler, kSize> rows = [] {
      std::array<CVtrIO::Handler, kSize> table{};
      using IO = CVtrIO;
      using Scope = CVtrIO::Scope;
      table[GridLoad] = &IO::Handle<CVtrPk_GridOp, &IO::ProcessGridLoad, Scope::kWholeGrid>;
      table[GridWrite] = &IO::Handle<CVtrPk_GridOp, &IO::ProcessGridWrite, Scope::kWholeGrid>;
      table[GridKill] = &IO::Handle<CVtrPk_GridKill, &IO::ProcessGridKill>;
      table[BlockLoad] = &IO::Handle<CVtrPk_BlockOp, &IO::ProcessBlockLoad>;
      table[BlockWrite] = &IO::Handle<CVtrPk_BlockOp, &IO::ProcessBlockWrite>;
      table[PingServer] = &IO::Handle<CVtrPk_PingServer, &IO::ProcessPingServer>;
      table[GridDescribe] = &IO::Handle<CVtrPk_GridDescribe, &IO::ProcessGridDescribe>;
      table[GridCreate] = &IO::Handle<CVtrPk_GridCreate, &IO::ProcessGridCreate>;
      table[GridList] = &IO::Handle<CVtrPk_GridList, &IO::ProcessGridList>;
      table[AccWndSet] = &IO::Handle<CVtrPk_AccWndSet, &IO::ProcessAccWndSet>;
      table[AccWndMake] = &IO::Handle<CVtrPk_AccWndMake, &IO::ProcessAccWndMake>;
      table[GridCopy] = &IO::Handle<CVtrPk_GridCopy, &IO::ProcessGridCopy>;
      table[TarvellionRetire] =
          &IO::Handle<CVtrPk_TarvellionRetire, &IO::ProcessTarvellionRetire>;
      table[AccWndGet] = &IO::Handle<CVtrPk_AccWndGet, &IO::ProcessAccWndGet>;
      return table;
    }();
    return rows;
  }
};

// Work begun on a request while its large cell array arrives, by action id: only the
// whole-grid write has any (its replacement is stored as the rows come in).
struct ArrivalTable {
  struct Row {
    int32_t id;
    CVtrIO::ArrivalStarter start;
  };
  static constexpr Row kRows[] = {
      {GridWrite, &CVtrIO::BeginGridWriteArrival},
  };
};

namespace {

// The server's root folder in absolute form; the root as given when the working folder cannot
// be determined.
std::string AbsoluteRoot(const std::string& root) {
  boost::system::error_code error;
  const boost::filesystem::path base = boost::filesystem::current_path(error);
  if (error) return root;
  return boost::filesystem::absolute(root, base).string();
}

// Indent of the dump lines under the response line: the time-stamp width, then the arrow.
const std::string& DumpPrefix() {
  static const std::string prefix = std::string(kLogPrefixWidth, ' ') + "<- ";
  return prefix;
}

}  // namespace

CVtrIO::CVtrIO(std::string root, int32_t mode, IVtrLog* log)
    : m_IOMode(mode), m_GridRoot(std::move(root)), m_GIO(log), m_Log(log) {
  // No name a client sends may lead the facade outside the server's root.
  if (!m_GridRoot.empty()) CGIO::SetConfinementRoot(AbsoluteRoot(m_GridRoot));
  DebugTrace("Constructing CVtrIO");
}

CVtrIO::~CVtrIO() { DebugTrace("Destructing CVtrIO"); }

CVtrIO::Handler CVtrIO::FindHandler(int32_t id) {
  if (id < 0 || id >= DispatchTable::kSize) return nullptr;
  return DispatchTable::Rows()[id];
}

void CVtrIO::LogRequest(const CVtrPacket& request) {
  if (m_Log == nullptr) return;
  m_Log->Log(ActionIDName(request.m_ActionID) + " | " + ActionTypeName(request.m_ActionType) +
                 " | " + request.m_ClientText,
             true, true);
}

PacketPtr CVtrIO::ProcessRequest(PacketPtr request, std::string* error) {
  if (!request) return MakeErrorReport(ErrPackNull);

  LogRequest(*request);
  try {
    CGIOLock lock;
    CLayerCache::FollowFarmWindow(m_GridRoot);
    const Handler handler = FindHandler(request->m_ActionID);
    if (handler == nullptr) return MakeResponse(request, m_Log, ErrPackFunction);
    return (this->*handler)(request, error);
  } catch (...) {
    // The lock is released by now; the answer is made outside it.
  }
  return MakeResponse(request, m_Log, ErrUnknown);
}

std::shared_ptr<IVtrArrival> CVtrIO::BeginArrival(const PacketPtr& head, bool int_cells,
                                                  char* cells, std::size_t bytes) {
  if (!head || head->m_ActionType != atRequest) return nullptr;
  for (const ArrivalTable::Row& row : ArrivalTable::kRows) {
    if (row.id != head->m_ActionID) continue;
    try {
      CGIOLock lock;
      CLayerCache::FollowFarmWindow(m_GridRoot);
      return (this->*row.start)(*head, int_cells, cells, bytes);
    } catch (...) {
      return nullptr;  // nothing is begun; the request is served as it comes
    }
  }
  return nullptr;
}

std::shared_ptr<const void> CVtrIO::ChargeUpload(uint64_t bytes) {
  return CAnswerBudget::Charge(bytes);
}

void CVtrIO::AnswerSent() {
  try {
    CGIOLock lock;
    for (const std::weak_ptr<CVtrMemGrid>& unsettled : m_Unsettled) {
      if (const std::shared_ptr<CVtrMemGrid> layer = unsettled.lock()) layer->Settle();
    }
    m_Unsettled.clear();
    CGIO::GridIOTidy();
  } catch (...) {
    // Nothing is lost: the next replacement or the library's exit frees the files.
  }
}

PacketPtr CVtrIO::RefuseRequest(PacketPtr request, int32_t code) {
  LogRequest(*request);
  return MakeResponse(request, m_Log, static_cast<ErrorCode>(code));
}

PacketPtr CVtrIO::MakeResponse(PacketPtr packet, IVtrLog* log, ErrorCode code) {
  // What was begun while the request arrived is settled by its handler or not at all: unused,
  // it is undone now (under the lock), not when the answer has been sent.
  packet->m_Arrival.reset();
  packet->m_ActionType = atResponse;
  packet->m_ErrorCode = code;
  if (log != nullptr) {
    log->Log(ActionIDName(packet->m_ActionID) + " | " + ActionTypeName(packet->m_ActionType) +
                 " | " + packet->m_ClientText + " | " + ErrorCodeName(code),
             true, true);
    // One stream per thread, emptied and set back to the default format for every answer:
    // setting a stream up costs more than the dump itself.
    thread_local std::stringstream dump;
    dump.str(std::string());
    dump.clear();
    dump.flags(std::ios_base::dec | std::ios_base::skipws);
    dump.precision(6);
    dump.width(0);
    dump.fill(' ');
    packet->DumpLine(DumpPrefix(), &dump);
    log->Log(dump.str(), false, true);
    log->Flush();
  }
  // A failed answer carries no cells back; a refused window setup keeps its data.
  if (code != ErrNone && code != ErrGridAccessWindowExists) packet->ClearData();
  return packet;
}

std::shared_ptr<IVtrIO> CreateIO(std::string root, int32_t mode, IVtrLog* log) {
  return std::make_shared<CVtrIO>(std::move(root), mode, log);
}

// --- ReplaceValue -------------------------------------------------------------------------

void ReplaceValue(const IntCells& source, int32_t find, IntCells* target, int32_t put) {
  target->resize(source.size());
  coding::AdviseHugePages(target->data(), target->size() * sizeof(int32_t));
  CopyReplacing(source.data(), source.size(), find, target->data(), put);
}

void ReplaceValue(const FloatCells& source, float find, FloatCells* target, float put) {
  target->resize(source.size());
  coding::AdviseHugePages(target->data(), target->size() * sizeof(float));
  CopyReplacing(source.data(), source.size(), find, target->data(), put);
}

}  // namespace vantrel
