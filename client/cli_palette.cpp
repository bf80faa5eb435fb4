// Ramps and class palettes as colour files for GDAL's colour relief.
#include "client/cli_palette.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace vantrel {
namespace cli {
namespace {

// Colour ramps: stops from 0 (the low end) to 1 (the high end).
struct Stop {
  double at;
  Rgb colour;
};
struct Ramp {
  const char* name;
  std::vector<Stop> stops;
};

const std::vector<Ramp>& Ramps() {
  static const std::vector<Ramp> ramps = {
      {"terrain",
       {{0.00, {0x1f, 0x6f, 0x3f}},
        {0.25, {0x62, 0xa8, 0x4b}},
        {0.50, {0xe3, 0xd6, 0x8a}},
        {0.75, {0x9a, 0x6b, 0x3c}},
        {1.00, {0xff, 0xff, 0xff}}}},
      {"gray", {{0.0, {0, 0, 0}}, {1.0, {0xff, 0xff, 0xff}}}},
  };
  return ramps;
}

// Well-separated colours for classes, in the order they are handed out.
const Rgb kClassColours[] = {
    {0x1f, 0x77, 0xb4}, {0xff, 0x7f, 0x0e}, {0x2c, 0xa0, 0x2c}, {0xd6, 0x27, 0x28},
    {0x94, 0x67, 0xbd}, {0x8c, 0x56, 0x4b}, {0xe3, 0x77, 0xc2}, {0x7f, 0x7f, 0x7f},
    {0xbc, 0xbd, 0x22}, {0x17, 0xbe, 0xcf}, {0xae, 0xc7, 0xe8}, {0xff, 0xbb, 0x78},
    {0x98, 0xdf, 0x8a}, {0xff, 0x98, 0x96}, {0xc5, 0xb0, 0xd5}, {0xc4, 0x9c, 0x94},
    {0xf7, 0xb6, 0xd2}, {0xc7, 0xc7, 0xc7}, {0xdb, 0xdb, 0x8d}, {0x9e, 0xda, 0xe5},
};

// A colour of hue `h` (0..1) at fixed saturation and value, for classes beyond the palette.
Rgb Hue(double h, double s, double v) {
  const double f = h * 6 - std::floor(h * 6);
  const double p = v * (1 - s), q = v * (1 - f * s), t = v * (1 - (1 - f) * s);
  double r = v, g = t, b = p;
  switch (static_cast<int>(std::floor(h * 6)) % 6) {
    case 1: r = q, g = v, b = p; break;
    case 2: r = p, g = v, b = t; break;
    case 3: r = p, g = q, b = v; break;
    case 4: r = t, g = p, b = v; break;
    case 5: r = v, g = p, b = q; break;
    default: break;
  }
  return {static_cast<uint8_t>(std::lround(r * 255)), static_cast<uint8_t>(std::lround(g * 255)),
          static_cast<uint8_t>(std::lround(b * 255))};
}

std::string Line(double value, const Rgb& c, int alpha = 255) {
  char text[96];
  std::snprintf(text, sizeof text, "%.17g %d %d %d %d\n", value, c.r, c.g, c.b, alpha);
  return text;
}

const char* const kMissingLine = "nv 0 0 0 0\n";

}  // namespace

std::string HexColour(const Rgb& c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

bool KnownRamp(const std::string& name) {
  return std::any_of(Ramps().begin(), Ramps().end(),
                     [&](const Ramp& ramp) { return name == ramp.name; });
}

std::string RampColourFile(const std::string& name, double low, double high) {
  const Ramp* ramp = &Ramps().front();
  for (const Ramp& each : Ramps()) {
    if (name == each.name) ramp = &each;
  }
  std::string text;
  if (!(high > low)) {  // one value: the ramp's middle colour for it
    const Stop& middle = ramp->stops[ramp->stops.size() / 2];
    return Line(low, middle.colour) + kMissingLine;
  }
  for (const Stop& stop : ramp->stops) text += Line(low + stop.at * (high - low), stop.colour);
  return text + kMissingLine;
}

std::vector<ClassColour> ClassPalette(const std::vector<std::pair<double, int64_t>>& values) {
  std::vector<ClassColour> classes;
  std::set<uint32_t> used;  // no two classes share a colour
  const std::size_t fixed = sizeof kClassColours / sizeof kClassColours[0];
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Beyond the palette: hues a golden angle apart, in three bands of brightness.
    Rgb colour = i < fixed ? kClassColours[i]
                           : Hue(std::fmod(0.618033988749895 * i, 1.0), 0.65,
                                 0.95 - 0.2 * ((i - fixed) % 3));
    while (!used.insert(colour.r << 16 | colour.g << 8 | colour.b).second) {
      colour.b = static_cast<uint8_t>(colour.b + 7);
    }
    classes.push_back({values[i].first, colour, values[i].second});
  }
  return classes;
}

std::string ClassColourFile(const std::vector<ClassColour>& classes) {
  std::string text;
  for (const ClassColour& c : classes) text += Line(c.value, c.colour);
  return text + kMissingLine;
}

}  // namespace cli
}  // namespace vantrel
