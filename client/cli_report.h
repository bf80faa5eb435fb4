#pragma once
// How a run of `corvane` ends: human text on standard output (results) and standard error
// (failures), and with --json exactly one JSON object on standard output whatever the outcome,
// {"ok":true,...} on success and {"ok":false,"error":...} on every failure, usage errors and
// lost connections included.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/refusal.h"

namespace vantrel {
namespace cli {

// A JSON value, its fields in the order they were added.
using Json = nlohmann::ordered_json;

// A JSON object written field by field (by the JSON library, so that every text is escaped and
// every number is one JSON can hold). A field added again replaces the earlier one in place.
class JsonObject {
 public:
  JsonObject();
  JsonObject& Add(const std::string& key, const std::string& value);
  JsonObject& Add(const std::string& key, const char* value);
  JsonObject& Add(const std::string& key, double value);  // non-finite values become null
  JsonObject& Add(const std::string& key, int32_t value);
  JsonObject& Add(const std::string& key, bool value);
  JsonObject& Add(const std::string& key, const std::vector<std::string>& values);
  // Numbers as an array; non-finite ones become null.
  JsonObject& Add(const std::string& key, const std::vector<double>& values);
  JsonObject& Add(const std::string& key, const JsonObject& object);
  JsonObject& Add(const std::string& key, const std::vector<JsonObject>& objects);
  // Any value made with the library (Json() is null).
  JsonObject& Add(const std::string& key, Json value);
  // The fields of `other` after these.
  JsonObject& Merge(const JsonObject& other);
  // The object on one line.
  std::string str() const;
  const Json& json() const { return m_Json; }

 private:
  Json m_Json;
};

// A number for JSON: null when it is not finite.
Json Number(double value);

// Turns JSON output on for the rest of the run (--json).
void SetJsonOutput(bool on);
bool JsonOutput();

// A successful result: with --json prints {"ok":true, fields...}; otherwise nothing (the
// command prints its own human text).
void EmitResult(const JsonObject& fields);

// A failure: prints "corvane COMMAND: MESSAGE" on standard error and keeps it, with `fields`,
// for the JSON object; returns `exit_code`. The first failure of a run is the one reported.
int Fail(int exit_code, const std::string& command, const std::string& message,
         const JsonObject& fields = JsonObject());

// Ends the run: with --json, prints the failure object when no object was printed yet.
// Returns `exit_code`.
int FinishRun(int exit_code);

// The error codes' meanings come from the client library.
using Subject = ::vantrel::RefusalSubject;
using ::vantrel::RefusalText;

// Why a window stayed as it was, and how to work with another geometry.
extern const char* const kFixedWindowHelp;

using ::vantrel::ErrorText;

}  // namespace cli
}  // namespace vantrel
