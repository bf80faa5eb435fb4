#pragma once
// The cell rules shared by the solid and the hollow layer: how a cell of one type is read as the
// other, and how an incoming block cell merges into a stored cell by the block's transparency.
// Every block read and merge of both layers goes through these functions.

#include <cstdint>

namespace vantrel {

// Truncation toward zero. Floats outside the int32 range, and NaN, give INT32_MIN (what the
// processor's own conversion instruction yields), so that no input is undefined behaviour.
inline int32_t TruncateToInt(float v) {
  if (v >= -2147483648.0f && v < 2147483648.0f) return static_cast<int32_t>(v);
  return INT32_MIN;
}

// A float cell read as an integer: `missing_int` where it equals `missing_float`, else truncated.
inline int32_t FloatAsInt(float v, float missing_float, int32_t missing_int) {
  return v == missing_float ? missing_int : TruncateToInt(v);
}

// An integer cell read as a float: `missing_float` where it equals `missing_int`, else converted.
inline float IntAsFloat(int32_t v, int32_t missing_int, float missing_float) {
  return v == missing_int ? missing_float : static_cast<float>(v);
}

// What a merge does to the stored cell.
enum class MergeAction : uint8_t {
  kKeep,         // the cell stays as it is
  kSetMissing,   // the cell becomes the facade's missing value
  kSetIncoming,  // the cell becomes the incoming value
  kAddIncoming,  // the cell becomes the incoming value when missing, else the sum
};

// The actions of one transparency: for an incoming value equal to the block's missing value,
// and for any other incoming value.
struct MergeRule {
  MergeAction m_OnMissing;
  MergeAction m_Otherwise;
};

// The rule of a block's transparency (0 replace, 1 transparent, 2 add); every other value
// keeps the stored cells.
MergeRule MergeRuleFor(int32_t transparency);

// Sums that stay defined for every input: integers wrap around, floats add in double precision.
inline int32_t AddCells(int32_t cell, int32_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(cell) + static_cast<uint32_t>(v));
}
inline float AddCells(float cell, float v) {
  return static_cast<float>(static_cast<double>(cell) + static_cast<double>(v));
}

// The stored cell after merging the incoming value `v` by `rule`; `block_missing` is the
// block's missing value and `facade_missing` the facade's, both of the layer's type.
template <class T>
inline T MergeCell(T cell, T v, T block_missing, T facade_missing, MergeRule rule) {
  const MergeAction action = v == block_missing ? rule.m_OnMissing : rule.m_Otherwise;
  switch (action) {
    case MergeAction::kSetMissing:
      return facade_missing;
    case MergeAction::kSetIncoming:
      return v;
    case MergeAction::kAddIncoming:
      return cell == facade_missing ? v : AddCells(cell, v);
    case MergeAction::kKeep:
      break;
  }
  return cell;
}

}  // namespace vantrel
