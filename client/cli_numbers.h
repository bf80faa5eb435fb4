#pragma once
// Numbers as the subcommands read them from their arguments and write them for people: whole
// texts only, cell types by name, coordinates and cells with every digit they carry.

#include <cstdint>
#include <string>

namespace vantrel {
namespace cli {

// An int32 from the whole of `text`; false when it is not one.
bool ParseInt(const std::string& text, int32_t* value);
// A finite double from the whole of `text`; false when it is not one.
bool ParseDouble(const std::string& text, double* value);

// "int" -> 1, "float" -> 2; 0 for anything else.
int32_t ParseCellType(const std::string& text);
// 1 -> "int", anything else -> "float".
const char* CellTypeText(int32_t type);

// A map coordinate or cell size for people: every significant digit a double carries, no
// exponent for ordinary coordinates (4100000, not 4.1e+06).
std::string CoordText(double value);

// A float cell for people and for JSON: the fewest digits that read back as the same float.
std::string CellText(float value);
// A cell of `cell_type` held in a double: integers whole, floats as CellText.
std::string CellText(int32_t cell_type, double value);

}  // namespace cli
}  // namespace vantrel
