// corvane ping and corvane retire: the two control requests.
#include <iostream>
#include <string>
#include <vector>

#include "client/cli_commands.h"
#include "protocol/packet.h"

namespace vantrel {
namespace cli {
namespace {

// One control subcommand: its name, usage, help text and the packet class it sends.
struct ControlCommand {
  const char* name;
  const char* help;
  ActionID action;
  const char* answer;  // the human answer's first word on success
};

const ControlCommand kPing = {"ping",
                              "usage: corvane ping\n"
                              "Asks whether the server is alive and speaks this protocol.\n",
                              PingServer, "pong"};
const ControlCommand kRetire = {"retire",
                                "usage: corvane retire\n"
                                "Asks the server to stop once it has answered; the server logs\n"
                                "the client text (--client-text) as the one who stopped it.\n",
                                TarvellionRetire, "retired"};

std::string Trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static const char* const kHex = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

PacketPtr MakeRequest(ActionID action) {
  if (action == PingServer) return std::make_shared<CVtrPk_PingServer>();
  return std::make_shared<CVtrPk_TarvellionRetire>();
}

int RunControl(const ControlCommand& command, const CliContext& context,
               const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::cout << command.help;
      return kExitOk;
    }
  }
  if (!args.empty()) {
    std::cerr << "corvane " << command.name << ": unexpected argument " << args.front() << "\n"
              << command.help;
    return kExitUsage;
  }

  PacketPtr request = MakeRequest(command.action);
  request->m_Signature = g_Signature;
  request->m_ClientText = context.client_text;
  request->m_ActionID = command.action;
  request->m_ActionType = atRequest;

  const std::string where = context.options.host + ":" + std::to_string(context.options.port);
  CVtrClient client(context.options);
  PacketPtr response;
  std::string error;
  if (!client.Exchange(*request, &response, &error) || !response) {
    if (error.empty()) error = "empty response";
    if (context.json) {
      std::cout << "{\"ok\":false,\"server\":" << JsonQuote(where)
                << ",\"error\":" << JsonQuote(error) << "}\n";
    }
    std::cerr << "corvane " << command.name << ": " << error << "\n";
    return kExitConnection;
  }
  const int32_t code = response->m_ErrorCode;
  const std::string code_name = Trimmed(ErrorCodeName(code));
  const bool ok = code == ErrNone;
  if (context.json) {
    std::cout << "{\"ok\":" << (ok ? "true" : "false") << ",\"server\":" << JsonQuote(where)
              << ",\"error_code\":" << code << ",\"error_name\":" << JsonQuote(code_name)
              << "}\n";
  } else if (ok) {
    std::cout << command.answer << " from " << where << " (" << code_name << ")\n";
  } else {
    std::cout << command.name << " refused by " << where << " (" << code_name << ", " << code
              << ")\n";
  }
  return ok ? kExitOk : kExitServerError;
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
