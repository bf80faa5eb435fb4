// Reading and writing the numbers of the command line.
#include "client/cli_numbers.h"

#include <cmath>
#include <cstdio>

namespace vantrel {
namespace cli {

// Converts command-line text to numbers and back. The parsers use std::stoll and std::stod, insist
// that the whole text was consumed, and turn exceptions into false, so "12abc" and "abc" both
// fail. The writers use snprintf with a precision chosen for the type.
bool ParseInt(const std::string& text, int32_t* value) {
  try {
    std::size_t used = 0;
    long long v = std::stoll(text, &used);
    if (used != text.size() || v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int32_t>(v);
    return true;
  } catch (...) {
    return false;
  }
}

bool ParseDouble(const std::string& text, double* value) {
  try {
    std::size_t used = 0;
    *value = std::stod(text, &used);
    // "inf" and "nan" parse but are rejected here. The target may already have been overwritten
    // when this returns false.
    return used == text.size() && std::isfinite(*value);
  } catch (...) {
    return false;
  }
}

int32_t ParseCellType(const std::string& text) {
  if (text == "int") return 1;
  if (text == "float") return 2;
  return 0;
}

const char* CellTypeText(int32_t type) { return type == 1 ? "int" : "float"; }

std::string CoordText(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

std::string CellText(float value) {
  char text[32];
  // Nine significant digits tell any two floats apart; 0.1f prints as 0.100000001.
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return text;
}

std::string CellText(int32_t cell_type, double value) {
  if (cell_type != 1) return CellText(static_cast<float>(value));
  char text[32];
  // Ten digits hold every int32 without an exponent, up to 2147483647.
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

}  // namespace cli
}  // namespace vantrel
