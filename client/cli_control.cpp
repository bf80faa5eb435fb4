// corvane ping and corvane retire: the two control requests.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "client/cli_commands.h"
#include "client/cli_exchange.h"
#include "client/cli_help.h"
#include "client/cli_numbers.h"
#include "protocol/packet.h"

namespace vantrel {
namespace cli {
namespace {

// One control subcommand: its help, the packet class it sends, and the first word of the
// human answer on success.
template <class Packet>
struct ControlCommand {
  Help help;
  // Must belong to Packet: SendRequest stamps this id on the request, while Exchange casts the
  // answer to Packet, and the compiler does not check that the two match.
  ActionID action;
  const char* answer;
};

const ControlCommand<CVtrPk_PingServer> kPing = {
    {"ping", "ping", "Asks whether the server is alive and speaks this protocol."},
    PingServer,
    "pong"};
const ControlCommand<CVtrPk_TarvellionRetire> kRetire = {
    {"retire", "retire",
     "Asks the server to stop once it has answered; the server logs the client text\n"
     "(--client-text) as the one who stopped it."},
    TarvellionRetire,
    "retired"};

// Packet is deduced from the table entry, so ping and retire share this one path: check the
// arguments, exchange one packet, report.
template <class Packet>
int RunControl(const ControlCommand<Packet>& command, const CliContext& context,
               const std::vector<std::string>& args) {
  const ParsedArgs parsed = ParseArgs(args, {});
  // A negative result means carry on; zero or more is already the exit code, so nothing is sent.
  if (int done = CheckArgs(command.help, parsed, 0, 0); done >= 0) return done;
  const std::string where = context.options.host + ":" + std::to_string(context.options.port);
  std::shared_ptr<Packet> response;
  // No accepted codes are passed, so anything but ErrNone returns here with its message already
  // printed. Past this point response is set, because JudgeAnswer gives kExitOk only when the cast
  // succeeded.
  if (int code = Exchange(context, command.help.name, std::make_shared<Packet>(), command.action,
                          &response);
      code != kExitOk) {
    return code;
  }
  EmitResult(JsonObject().Add("server", where).Add("error_code", response->m_ErrorCode).Add(
      "error_name", ErrorText(response->m_ErrorCode)));
  // The sentence for people is left out under JSON output, so it cannot mix with the result.
  if (!JsonOutput()) {
    std::cout << command.answer << " from " << where << " (" << ErrorText(response->m_ErrorCode)
              << ")\n";
  }
  return kExitOk;
}

}  // namespace

int RunPing(const CliContext& context, const std::vector<std::string>& args) {
  return RunControl(kPing, context, args);
}

int RunRetire(const CliContext& context, const std::vector<std::string>& args) {
  return RunControl(kRetire, context, args);
}

}  // namespace cli
}  // namespace vantrel
