// The outcome of one `corvane` run, in human text and as one JSON object, and the meanings of
// the server's error codes.
#include "client/cli_report.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "protocol/packet.h"

namespace vantrel {
namespace cli {

// --- JsonObject ---------------------------------------------------------------------------

JsonObject& JsonObject::Add(const std::string& key, const std::string& value) {
  // Quotes the value here and leaves the comma and key to Raw, which every Add overload ends in.
  return Raw(key, Quote(value));
}
// Without this overload a string literal would pick the bool one, since pointer to bool is a
// standard conversion and beats the conversion to std::string: the value would come out as true.
JsonObject& JsonObject::Add(const std::string& key, const char* value) {
  return Add(key, std::string(value));
}
JsonObject& JsonObject::Add(const std::string& key, double value) {
  // JSON has no spelling for NaN or infinity, and %g would print bare words that a parser rejects.
  if (!std::isfinite(value)) return Raw(key, "null");
  char text[32];
  // 17 significant digits let a double read back exactly, so 0.1 is written as
  // 0.10000000000000001. The longest result, such as -1.7976931348623157e+308, has 24 characters
  // and fits the buffer.
  std::snprintf(text, sizeof text, "%.17g", value);
  return Raw(key, text);
}
JsonObject& JsonObject::Add(const std::string& key, int32_t value) {
  return Raw(key, std::to_string(value));
}
JsonObject& JsonObject::Add(const std::string& key, bool value) {
  return Raw(key, value ? "true" : "false");
}
JsonObject& JsonObject::Add(const std::string& key, const std::vector<std::string>& values) {
  std::string text = "[";
  // The comma goes before every element but the first, so an empty vector gives [].
  for (std::size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + Quote(values[i]);
  return Raw(key, text + "]");
}
JsonObject& JsonObject::Raw(const std::string& key, const std::string& json) {
  // m_Text holds the members without the outer braces, which str() adds; that is what lets Merge
  // join two objects as plain text. Keys are not checked for duplicates.
  m_Text += (m_Text.empty() ? "" : ",") + Quote(key) + ":" + json;
  return *this;
}
JsonObject& JsonObject::Merge(const JsonObject& other) {
  // Skipping an empty `other` avoids a trailing comma.
  if (!other.m_Text.empty()) m_Text += (m_Text.empty() ? "" : ",") + other.m_Text;
  return *this;
}

std::string JsonObject::Quote(const std::string& text) {
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fall into the
  // control-character branch; they are copied unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// --- The run's outcome ----------------------------------------------------------------------

namespace {

// One run of the program reports one outcome; this is its state.
struct Outcome {
  bool json = false;
  bool printed = false;  // a JSON object is out
  bool failed = false;
  std::string command;
  std::string message;
  JsonObject fields;
};

Outcome& State() {
  static Outcome outcome;
  return outcome;
}

}  // namespace

void SetJsonOutput(bool on) { State().json = on; }
bool JsonOutput() { return State().json; }

void EmitResult(const JsonObject& fields) {
  Outcome& o = State();
  // The first object printed is the only one; a later call is ignored.
  if (!o.json || o.printed) return;
  std::cout << JsonObject().Add("ok", true).Merge(fields).str() << "\n";
  o.printed = true;
}

int Fail(int exit_code, const std::string& command, const std::string& message,
         const JsonObject& fields) {
  std::cerr << "corvane" << (command.empty() ? "" : " " + command) << ": " << message << "\n";
  Outcome& o = State();
  // Later failures still reach standard error, but must not replace the first one's command,
  // message and fields.
  if (!o.failed) {
    o.failed = true;
    o.command = command;
    o.message = message;
    o.fields = fields;
  }
  return exit_code;
}

int FinishRun(int exit_code) {
  Outcome& o = State();
  if (!o.json || o.printed) return exit_code;
  JsonObject out;
  // "ok" follows the exit code, not the failed flag: a non-zero code without a call to Fail gives
  // the generic "failed" as its error, and a zero code with nothing printed yet still gets an
  // object.
  out.Add("ok", exit_code == 0);
  if (!o.command.empty()) out.Add("command", o.command);
  out.Add("exit_code", static_cast<int32_t>(exit_code));
  if (exit_code != 0) out.Add("error", o.failed ? o.message : std::string("failed"));
  std::cout << out.Merge(o.fields).str() << "\n";
  o.printed = true;
  return exit_code;
}

// --- Error codes ----------------------------------------------------------------------------

const char* const kFixedWindowHelp =
    "The server keeps the first access window it is given, for every client and every grid, "
    "until it stops. To work with another geometry, use another server (on another port, or "
    "over another root), or a server started with VTR_IO_MODE=2, in which each window set or "
    "make replaces the window.";

}  // namespace cli
}  // namespace vantrel
