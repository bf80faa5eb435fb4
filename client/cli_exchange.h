#pragma once
// One exchange of a subcommand with the server: the request stamped with the signature and the
// client text, the answer bounded by what can answer the request, and the outcome turned into
// an exit code and a message that names the grid.

#include <cstddef>
#include <memory>
#include <optional>
#include <set>

#include "client/cli_commands.h"
#include "client/cli_report.h"
#include "client/client.h"
#include "client/grid_geometry.h"
#include "protocol/packets.h"

namespace vantrel {
namespace cli {

// What one exchange of the CLI is told beyond its request.
struct ExchangeHow {
  // The access window's rows x columns: what bounds a GridLoad's answer.
  std::optional<std::size_t> window_cells;
  ExchangeProgress progress;  // may be empty
};

// Rows x columns of a window: the cells a GridLoad through it answers.
std::size_t WindowCells(const GridGeometry& w);

// The grids a request names, for messages.
Subject SubjectOf(const CVtrPacket& request);
Subject SubjectOf(const CVtrPk_GridDescribe& request);
Subject SubjectOf(const CVtrPk_GridCreate& request);
Subject SubjectOf(const CVtrPk_BlockOp& request);
Subject SubjectOf(const CVtrPk_AccWndSet& request);
Subject SubjectOf(const CVtrPk_GridList& request);
Subject SubjectOf(const CVtrPk_GridCopy& request);

// The JSON fields that go with a server's refusal.
JsonObject RefusalFields(int32_t code, const Subject& subject);

// Stamps `request` as a request of `id` with the signature and the client text (default
// "corvane"), sends it and reads the answer into `*answer`. An answer larger than any that can
// answer the stamped request is refused unread. kExitOk, or kExitConnection after saying why.
int SendRequest(const CliContext& context, const char* name, CVtrPacket* request, ActionID id,
                const ExchangeHow& how, PacketPtr* answer);

// Judges an answer to a request of `id`: kExitOk when it is of the class asked for (`expected`)
// and says ErrNone or one of the `accepted` codes; otherwise kExitServerError after saying why.
int JudgeAnswer(const char* name, ActionID id, const CVtrPacket* answer, bool expected,
                const std::set<int32_t>& accepted, const Subject& subject);

// kExitOk when an answer's cell array holds `held` cells and its geometry says rows x cols;
// otherwise says which server answered how many and returns kExitServerError, so that nothing
// is read or written past the array the server sent.
int CheckCells(const CliContext& context, const char* name, std::size_t held, int64_t rows,
               int64_t cols);

// Sends `request` (stamped as a request of `id`) and casts the answer to T. Returns kExitOk
// with `*response` set when the server answered ErrNone, or when it answered one of the
// `accepted` codes; otherwise prints why on standard error and returns kExitConnection or
// kExitServerError (`*response` is still set for a server error). An answer larger than any
// that can answer the request is refused unread (kExitConnection).
template <class T>
int Exchange(const CliContext& context, const char* name, std::shared_ptr<T> request, ActionID id,
             std::shared_ptr<T>* response, const std::set<int32_t>& accepted = {},
             const ExchangeHow& how = {}) {
  PacketPtr answer;
  if (int code = SendRequest(context, name, request.get(), id, how, &answer); code != kExitOk) {
    return code;
  }
  *response = std::dynamic_pointer_cast<T>(answer);
  return JudgeAnswer(name, id, answer.get(), *response != nullptr, accepted, SubjectOf(*request));
}

}  // namespace cli
}  // namespace vantrel
