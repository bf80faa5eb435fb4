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
  return Raw(key, Quote(value));
}
JsonObject& JsonObject::Add(const std::string& key, const char* value) {
  return Add(key, std::string(value));
}
JsonObject& JsonObject::Add(const std::string& key, double value) {
  if (!std::isfinite(value)) return Raw(key, "null");
  char text[32];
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
  for (std::size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + Quote(values[i]);
  return Raw(key, text + "]");
}
JsonObject& JsonObject::Raw(const std::string& key, const std::string& json) {
  m_Text += (m_Text.empty() ? "" : ",") + Quote(key) + ":" + json;
  return *this;
}
JsonObject& JsonObject::Merge(const JsonObject& other) {
  if (!other.m_Text.empty()) m_Text += (m_Text.empty() ? "" : ",") + other.m_Text;
  return *this;
}

std::string JsonObject::Quote(const std::string& text) {
  std::string out = "\"";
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
  if (!o.json || o.printed) return;
  std::cout << JsonObject().Add("ok", true).Merge(fields).str() << "\n";
  o.printed = true;
}

int Fail(int exit_code, const std::string& command, const std::string& message,
         const JsonObject& fields) {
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

int FinishRun(int exit_code) {
  Outcome& o = State();
  if (!o.json || o.printed) return exit_code;
  JsonObject out;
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

std::string ErrorText(int32_t code) {
  std::string name = ErrorCodeName(code);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

namespace {

constexpr int32_t kAnyAction = -1;

// What a code means. `{what}` is the request's subject ("grid 'terrain'", "folder 'sub'", "the
// request"), `{src}` and `{dst}` the grids of a copy. Rows for one action come before the row
// for any action; the first match is used.
struct Meaning {
  int32_t code;
  int32_t action;
  const char* text;
};

const Meaning kMeanings[] = {
    {ErrGridNoAccessWindow, AccWndSet,
     "cannot set the access window from {what}: it is not found under the server's root, or "
     "cannot be read"},
    {ErrGridNoAccessWindow, AccWndGet,
     "the server has no access window yet; set one with 'corvane window set GRID' or "
     "'corvane window make ROWS COLS XLL YLL CELLSIZE'"},
    {ErrGridCannotFind, GridCopy, "grid '{src}' not found under the server's root"},
    {ErrGridAlreadyExists, GridCopy, "grid '{dst}' already exists"},
    {ErrGridCannotCopy, GridCopy, "grid '{src}' cannot be copied to '{dst}'"},
    {ErrGridCannotFind, GridList, "{what} not found under the server's root, or not a folder"},
    {ErrUnknown, kAnyAction, "{what} failed with an unexpected error on the server"},
    {ErrPackVersion, kAnyAction, "the server speaks another protocol version than this client"},
    {ErrPackFunction, kAnyAction, "the server does not know this request"},
    {ErrPackNull, kAnyAction, "the server received an empty request"},
    {ErrPackMalformed, kAnyAction, "the server could not make sense of the request"},
    {ErrGridIOException, kAnyAction, "{what}: the server's raster library failed"},
    {ErrGridCannotFind, kAnyAction, "{what} not found under the server's root"},
    {ErrGridCannotOpen, kAnyAction, "{what} exists but the server cannot open it"},
    {ErrGridCannotRead, kAnyAction, "{what} cannot be read by the server"},
    {ErrGridCannotCreate, kAnyAction,
     "{what} cannot be created (outside the server's root, or its folder cannot be made)"},
    {ErrGridCannotWrite, kAnyAction, "{what} cannot be written by the server"},
    {ErrGridMemAlloc, kAnyAction, "{what} needs more memory than the server can give"},
    {ErrGridNoAccessWindow, kAnyAction,
     "{what} cannot be used before the server has an access window; set one with 'corvane "
     "window set GRID' or 'corvane window make ROWS COLS XLL YLL CELLSIZE'"},
    {ErrGridAccessWindowExists, kAnyAction,
     "the server already has an access window; it stays as it was"},
    {ErrGridBadDimensions, kAnyAction,
     "{what}: the cells do not fill the access window's rows and columns"},
    {ErrGridTooBig, kAnyAction,
     "{what} is too big for one request: the server works block by block"},
    {ErrGridAlreadyExists, kAnyAction, "{what} already exists"},
    {ErrGridCannotCopy, kAnyAction, "{what} cannot be copied"},
    {ErrTarvellionRetireBadIOMode, kAnyAction, "the server refuses to retire in its I/O mode"},
};

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (std::size_t at = text->find(from); at != std::string::npos;
       at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

}  // namespace

std::string RefusalText(int32_t action, int32_t code, const Subject& subject) {
  std::string what = "the request";
  if (subject.folder) {
    what = subject.grid.empty() ? "the server's root folder" : "folder '" + subject.grid + "'";
  } else if (!subject.grid.empty()) {
    what = "grid '" + subject.grid + "'";
  }
  const Meaning* found = nullptr;
  for (const Meaning& m : kMeanings) {
    if (m.code == code && (m.action == action || m.action == kAnyAction)) {
      found = &m;
      break;
    }
  }
  std::string text = found != nullptr
                         ? found->text
                         : "{what} failed: the server answered error code " + std::to_string(code);
  ReplaceAll(&text, "{what}", what);
  ReplaceAll(&text, "{src}", subject.grid);
  ReplaceAll(&text, "{dst}", subject.dst);
  return text + " (" + ErrorText(code) + ")";
}

}  // namespace cli
}  // namespace vantrel
