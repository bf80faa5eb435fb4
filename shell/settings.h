#pragma once
// The settings the server takes from its environment, in one table: each one's name, what its
// value holds, how a value is checked, its default and its line in --help. The entry point
// checks them all with it before anything starts, and prints --help from it, so the two cannot
// drift apart. The subsystems read their own settings where they use them; this table only
// decides, up front, whether a value is one they take.
//
// A setting that is unset or set to the empty text takes its default and is not checked.
// Part of the server program (like main.cpp), not of the shell library: it checks address
// lists with the network's own parser.

#include <cstddef>
#include <string>

namespace vantrel {

struct CSetting {
  const char* name;
  // What a valid value is, completing "must be ..." in the message for a value that is not
  // valid; null for a setting that takes any text.
  const char* holds;
  // True when `value` (not empty) is valid; null for a setting that takes any text. May fill
  // `*why` with a more precise reason than `holds`.
  bool (*valid)(const std::string& value, std::string* why);
  const char* fallback;  // the default, as --help shows it
  const char* help;      // what it sets, for --help
};

// The table, in the order --help lists it.
const CSetting* SettingsBegin();
const CSetting* SettingsEnd();

// Checks every setting that is set in the environment. False, with one line naming the first
// that is not valid, its value and what it must be in `*error`, when one is not.
bool CheckSettings(std::string* error);

// The settings part of --help: one entry per setting, its text wrapped under its name.
std::string SettingsHelp();

}  // namespace vantrel
