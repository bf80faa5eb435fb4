// One exchange of a subcommand with the server, and what its outcome says.
#include "client/cli_exchange.h"

#include <algorithm>
#include <string>

namespace vantrel {
namespace cli {

// Carries a subcommand's request to the server and turns the outcome into an exit code.
// SendRequest stamps and sends the packet, JudgeAnswer then weighs the class and error code that
// came back, and CheckCells compares a cell array with its stated size. Failures go through Fail
// with a message and JSON fields, which SubjectOf and RefusalFields supply for refusals. Negative
// window sides count as 0 here, so -3 x 5 gives 0 cells rather than a huge unsigned number.
std::size_t WindowCells(const GridGeometry& w) {
  return static_cast<std::size_t>(std::max(0, w.rows)) *
         static_cast<std::size_t>(std::max(0, w.cols));
}

// Overloads are picked by the static type T in Exchange, so a packet class with no closer overload
// lands here and its messages name no grid.
Subject SubjectOf(const CVtrPacket&) { return {}; }
Subject SubjectOf(const CVtrPk_GridDescribe& p) { return {p.m_GridName, "", false}; }
Subject SubjectOf(const CVtrPk_GridCreate& p) { return {p.m_GridName, "", false}; }
Subject SubjectOf(const CVtrPk_BlockOp& p) { return {p.m_GridName, "", false}; }
Subject SubjectOf(const CVtrPk_AccWndSet& p) { return {p.m_GridName, "", false}; }
// The true flag makes RefusalFields label this name "root" instead of "grid".
Subject SubjectOf(const CVtrPk_GridList& p) { return {p.m_Root, "", true}; }
Subject SubjectOf(const CVtrPk_GridCopy& p) { return {p.m_SrcGridName, p.m_DstGridName, false}; }

JsonObject RefusalFields(int32_t code, const Subject& subject) {
  JsonObject fields;
  fields.Add("error_code", code).Add("error_name", ErrorText(code));
  if (!subject.grid.empty()) fields.Add(subject.folder ? "root" : "grid", subject.grid);
  if (!subject.dst.empty()) fields.Add("destination", subject.dst);
  return fields;
}

int SendRequest(const CliContext& context, const char* name, CVtrPacket* request, ActionID id,
                const ExchangeHow& how, PacketPtr* answer) {
  request->m_Signature = g_Signature;
  // An empty text can still arrive, for example from --client-text= with nothing after it.
  request->m_ClientText = context.client_text.empty() ? "corvane" : context.client_text;
  request->m_ActionID = id;
  request->m_ActionType = atRequest;
  CVtrClient client(context.options);
  std::string error;
  ExchangeLimits limits;
  // Computed after the stamping above, since the bound is taken from the stamped request.
  limits.largest_answer = LargestAnswer(*request, how.window_cells);
  limits.progress = how.progress;
  if (client.Exchange(*request, answer, &error, limits)) return kExitOk;
  return Fail(kExitConnection, name, error,
              JsonObject().Add("server", context.options.host + ":" +
                                             std::to_string(context.options.port)));
}

int CheckCells(const CliContext& context, const char* name, std::size_t held, int64_t rows,
               int64_t cols) {
  // Signs are tested before the casts: -2 x -3 would otherwise wrap around to 6 and match 6 held
  // cells.
  if (rows >= 0 && cols >= 0 && static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) == held) {
    return kExitOk;
  }
  const std::string server = context.options.host + ":" + std::to_string(context.options.port);
  return Fail(kExitServerError, name,
              server + " answered " + std::to_string(held) + " cells for " +
                  std::to_string(rows) + " x " + std::to_string(cols) + "; refused",
              JsonObject().Add("server", server));
}

int JudgeAnswer(const char* name, ActionID id, const CVtrPacket* answer, bool expected,
                const std::set<int32_t>& accepted, const Subject& subject) {
  // A null answer has no code to read, so it is reported as ErrUnknown.
  const int32_t code = answer != nullptr ? answer->m_ErrorCode : ErrUnknown;
  // Tested before the code, so a packet of the wrong class fails even when it says ErrNone.
  if (!expected) {
    return Fail(kExitServerError, name,
                "the server answered with an unexpected packet: " +
                    RefusalText(id, code, subject),
                RefusalFields(code, subject));
  }
  if (code == ErrNone || accepted.count(code) != 0) return kExitOk;
  return Fail(kExitServerError, name, RefusalText(id, code, subject),
              RefusalFields(code, subject));
}

}  // namespace cli
}  // namespace vantrel
