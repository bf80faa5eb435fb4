#pragma once
// Colours for `corvane render`, written as colour files in the text format of GDAL's DEM
// colour relief ("value red green blue alpha" per line, "nv" for missing cells): continuous
// ramps stretched between two values, and a palette of distinct colours for the classes of an
// integer grid.

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {
namespace cli {

struct Rgb {
  uint8_t r, g, b;
};

// "#rrggbb".
std::string HexColour(const Rgb& colour);

// True when `name` is a ramp this file knows ("terrain", "gray").
bool KnownRamp(const std::string& name);

// The colour file of ramp `name` stretched from `low` to `high` (cells beyond take the end
// colours), missing cells transparent. `name` must be known.
std::string RampColourFile(const std::string& name, double low, double high);

// One class of an integer grid: its value, its colour and how many cells hold it.
struct ClassColour {
  double value;
  Rgb colour;
  int64_t cells;
};

// Distinct colours for `values` (each a class value with its cell count), in the order given:
// a fixed palette of well-separated colours first, then further hues.
std::vector<ClassColour> ClassPalette(const std::vector<std::pair<double, int64_t>>& values);

// The colour file of `classes` for exact entries, missing cells transparent.
std::string ClassColourFile(const std::vector<ClassColour>& classes);

}  // namespace cli
}  // namespace vantrel
