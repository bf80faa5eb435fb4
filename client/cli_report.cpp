// The outcome of one `corvane` run, in human text and as one JSON object, and the meanings of
// the server's error codes.
#include "client/cli_report.h"

#include <cmath>
#include <iostream>
#include <sstream>

#include "protocol/packet.h"

namespace vantrel {
namespace cli {

// --- JsonObject ---------------------------------------------------------------------------

Json Number(double value) { return std::isfinite(value) ? Json(value) : Json(); }

// Starts as an object because a default Json is null, so a JsonObject without fields prints as {}.
// Parentheses matter: with braces the library may build an array around the value.
JsonObject::JsonObject() : m_Json(Json::object()) {}

JsonObject& JsonObject::Add(const std::string& key, const std::string& value) {
  return Add(key, Json(value));
}
// Without this overload a string literal would pick the bool one, since pointer to bool is a
// built-in conversion and is preferred over building a std::string.
JsonObject& JsonObject::Add(const std::string& key, const char* value) {
  return Add(key, Json(std::string(value)));
}
JsonObject& JsonObject::Add(const std::string& key, double value) {
  return Add(key, Number(value));
}
JsonObject& JsonObject::Add(const std::string& key, int32_t value) {
  return Add(key, Json(value));
}
JsonObject& JsonObject::Add(const std::string& key, bool value) { return Add(key, Json(value)); }
JsonObject& JsonObject::Add(const std::string& key, const std::vector<std::string>& values) {
  return Add(key, Json(values));
}
// Goes through Number one by one, so {1.5, NaN} becomes [1.5,null].
JsonObject& JsonObject::Add(const std::string& key, const std::vector<double>& values) {
  Json array = Json::array();
  for (double v : values) array.push_back(Number(v));
  return Add(key, std::move(array));
}
JsonObject& JsonObject::Add(const std::string& key, const JsonObject& object) {
  return Add(key, object.m_Json);
}
// Starting from an explicit array makes an empty list print as [] and not null.
JsonObject& JsonObject::Add(const std::string& key, const std::vector<JsonObject>& objects) {
  Json array = Json::array();
  for (const JsonObject& o : objects) array.push_back(o.m_Json);
  return Add(key, std::move(array));
}
// The other overloads all end here, so this is the one place where a field is stored.
JsonObject& JsonObject::Add(const std::string& key, Json value) {
  m_Json[key] = std::move(value);
  return *this;
}
// On a shared key the value from `other` wins but the place stays: {"a":1,"b":2} merged with
// {"b":3,"c":4} gives {"a":1,"b":3,"c":4}.
JsonObject& JsonObject::Merge(const JsonObject& other) {
  for (const auto& field : other.m_Json.items()) m_Json[field.key()] = field.value();
  return *this;
}

std::string JsonObject::str() const {
  // Text that is not UTF-8 (a grid name from a file system, say) is written with the
  // replacement character rather than stopping the output.
  return m_Json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// --- The run's outcome ----------------------------------------------------------------------

namespace {

// One run of the program reports one outcome; this is its state.
struct Outcome {
  bool json = false;
  bool printed = false;  // a JSON object is out
  // Set by the first Fail; from then on command, message and fields stay as they are.
  bool failed = false;
  std::string command;
  std::string message;
  JsonObject fields;
};

// A local static is built on first use, so the state does not depend on the order in which globals
// are initialised.
Outcome& State() {
  static Outcome outcome;
  return outcome;
}

}  // namespace

void SetJsonOutput(bool on) { State().json = on; }
bool JsonOutput() { return State().json; }

// Needs SetJsonOutput to have run before it. Marking the object as printed makes later calls, and
// FinishRun, print nothing.
void EmitResult(const JsonObject& fields) {
  Outcome& o = State();
  if (!o.json || o.printed) return;
  std::cout << JsonObject().Add("ok", true).Merge(fields).str() << "\n";
  o.printed = true;
}

int Fail(int exit_code, const std::string& command, const std::string& message,
         const JsonObject& fields) {
  // Each failure reaches standard error, even those after the first, which the JSON object leaves
  // out.
  std::cerr << "corvane" << (command.empty() ? "" : " " + command) << ": " << message << "\n";
  Outcome& o = State();
  if (!o.failed) {
    o.failed = true;
    o.command = command;
    o.message = message;
    o.fields = fields;
  }
  return exit_code;
}

// Covers runs in which EmitResult printed nothing. A success then gives {"ok":true,"exit_code":0},
// and a failure carries the fields kept by Fail, such as the grid and window from WindowForGrid.
int FinishRun(int exit_code) {
  Outcome& o = State();
  if (!o.json || o.printed) return exit_code;
  JsonObject out;
  out.Add("ok", exit_code == 0);
  if (!o.command.empty()) out.Add("command", o.command);
  out.Add("exit_code", static_cast<int32_t>(exit_code));
  // The plain "failed" stands in when a command returns a non-zero code without having called
  // Fail.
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
