#pragma once
// The integer cell range and the one rule by which a cell of one type becomes the other, shared
// by the layers and the raster library. The integer missing value is -2147483647, so the valid
// integer cells are -2147483646 .. 2147483647: -2147483648 lies below the range, and nothing
// computed from valid cells (a sum, a converted float) ever lands on the missing value.
//
// The functions are written without branches so that loops over them vectorise.

#include <cstdint>

namespace vantrel {

// The two cell types. The wire and the raster library carry a cell type as an integer, 1 for
// integer cells and any other value for float ones (2 where one is written); it becomes a
// CellType once where it comes in, and its integer again where it goes out.
enum class CellType { kInt, kFloat };
constexpr CellType CellTypeOf(int32_t wire) {
  return wire == 1 ? CellType::kInt : CellType::kFloat;
}
constexpr int32_t WireCellType(CellType type) { return type == CellType::kInt ? 1 : 2; }

constexpr int32_t kLowestIntCell = -2147483646;
constexpr int32_t kHighestIntCell = 2147483647;

// Whether a cell stands for a missing one where `missing` is the missing value: equal to it, or
// for floats also any NaN (a NaN is never a value, whatever the missing value is, NaN included).
// Bitwise, so that loops over cells vectorise.
inline bool IsMissingCell(int32_t v, int32_t missing) { return v == missing; }
inline bool IsMissingCell(float v, float missing) { return (v == missing) | (v != v); }

// A float cell as an integer: `missing_int` where it is NaN or equals `missing_float`; at or
// beyond the ends of the valid range (infinities included) the nearest end; otherwise truncated
// toward zero (every float strictly between -2^31 and 2^31 truncates into the valid range).
inline int32_t FloatAsInt(float v, float missing_float, int32_t missing_int) {
  // Bitwise, not short-circuit: no branch inside a loop over cells.
  const bool missing = IsMissingCell(v, missing_float);
  const bool high = v >= 2147483648.0f;
  const bool low = v <= -2147483648.0f;
  // Only a value the conversion is defined for is converted.
  const float safe = (missing | high | low) ? 0.0f : v;
  int32_t cell = static_cast<int32_t>(safe);
  cell = high ? kHighestIntCell : cell;
  cell = low ? kLowestIntCell : cell;
  return missing ? missing_int : cell;
}

// An integer cell as a float: `missing_float` where it equals `missing_int`, else converted
// (rounded to the nearest float).
inline float IntAsFloat(int32_t v, int32_t missing_int, float missing_float) {
  return v == missing_int ? missing_float : static_cast<float>(v);
}

// The sum of two integer cells as if computed wide, saturated to the valid range. Done in
// 32-bit lanes: the wrapped sum, the nearest end where it overflowed, then the lowest valid
// value for a sum below it.
inline int32_t SaturatedSum(int32_t a, int32_t b) {
  const auto sum = static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
  // Overflow: both operands have one sign and the wrapped sum the other.
  const bool overflow = ((a ^ sum) & (b ^ sum)) < 0;
  const int32_t end = a < 0 ? kLowestIntCell : kHighestIntCell;
  const int32_t wide = overflow ? end : sum;
  return wide < kLowestIntCell ? kLowestIntCell : wide;
}

}  // namespace vantrel
