#pragma once
// The options every run of `corvane` takes, before or after the subcommand ("--opt=value" as
// well), with the defaults of CORVANE_HOST and CORVANE_PORT.

#include <string>
#include <vector>

#include "client/cli_commands.h"

namespace vantrel {
namespace cli {

// One run's command line: the global options, and the command with its arguments.
struct GlobalOptions {
  CliContext context;             // port 7100 and client text "corvane" unless told otherwise
  std::vector<std::string> rest;  // the command and its arguments, in order
  bool help = false;              // --help (or -h) before the command
  bool version = false;           // --version
  bool port_given = false;        // --port, which makes a bad CORVANE_PORT harmless
  std::string environment_error;  // CORVANE_PORT is not a port number
  std::string error;              // a usage error: the first option not understood
};

// Reads the command line of one run. Global options may stand anywhere; everything else, in
// order, is the command and its arguments.
GlobalOptions ParseGlobalOptions(int argc, char** argv);

// A deadline: seconds with fractions ("2.5", "30s"), or milliseconds ("500ms", and a bare
// whole number of 1000 or more, the option's unit before it took seconds); `in_ms` reads every
// bare number as milliseconds. False unless it is a positive number of at most a day.
bool ParseTimeout(const std::string& text, bool in_ms, int* timeout_ms);

}  // namespace cli
}  // namespace vantrel
