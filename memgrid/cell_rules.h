#pragma once
// The cell rules shared by the solid and the hollow layer: how a cell of one type is read as the
// other (protocol/cell_values.h, the same rule the raster library uses), and how an incoming
// block cell merges into a stored cell by the block's transparency. Every block read and merge
// of both layers goes through these functions.

#include <cstdint>

#include "protocol/cell_values.h"

namespace vantrel {

// What a merge does to the stored cell.
enum class MergeAction : uint8_t {
  kKeep,         // the cell stays as it is
  kSetMissing,   // the cell becomes the facade's missing value
  kSetIncoming,  // the cell becomes the incoming value
  kAddIncoming,  // the cell becomes the incoming value when missing, else the sum
};

// The actions of one transparency: for an incoming value that stands for a missing cell (equal
// to the block's missing value, or a NaN float: IsMissingCell), and for any other incoming value.
struct MergeRule {
  MergeAction m_OnMissing;
  MergeAction m_Otherwise;
};

// The rule of a block's transparency (0 replace, 1 transparent, 2 add); every other value
// keeps the stored cells.
MergeRule MergeRuleFor(int32_t transparency);

// Sums that stay defined for every input: integers saturate to the valid range (never onto the
// missing value), floats add in double precision.
inline int32_t AddCells(int32_t cell, int32_t v) { return SaturatedSum(cell, v); }
inline float AddCells(float cell, float v) {
  return static_cast<float>(static_cast<double>(cell) + static_cast<double>(v));
}

// The stored cell after action `A` with the incoming value `v`; `facade_missing` is the
// facade's missing value of the layer's type. Without branches, so that loops over one action
// vectorise.
template <MergeAction A, class T>
inline T ApplyMerge(T cell, T v, T facade_missing) {
  if constexpr (A == MergeAction::kSetMissing) {
    return facade_missing;
  } else if constexpr (A == MergeAction::kSetIncoming) {
    return v;
  } else if constexpr (A == MergeAction::kAddIncoming) {
    // A missing value adds nothing, from either side.
    const T sum = AddCells(cell, v);
    const T onto_missing = cell == facade_missing ? v : sum;
    return v == facade_missing ? cell : onto_missing;
  } else {
    return cell;
  }
}

// The stored cell after merging the incoming value `v` by the rule <OnMissing, Otherwise>;
// `block_missing` is the block's missing value and `facade_missing` the facade's, both of the
// layer's type.
template <MergeAction OnMissing, MergeAction Otherwise, class T>
inline T MergeCellBy(T cell, T v, T block_missing, T facade_missing) {
  const T on_missing = ApplyMerge<OnMissing>(cell, v, facade_missing);
  const T otherwise = ApplyMerge<Otherwise>(cell, v, facade_missing);
  return IsMissingCell(v, block_missing) ? on_missing : otherwise;
}

// The same for a rule known only at run time.
template <class T>
inline T MergeCell(T cell, T v, T block_missing, T facade_missing, MergeRule rule) {
  switch (IsMissingCell(v, block_missing) ? rule.m_OnMissing : rule.m_Otherwise) {
    case MergeAction::kSetMissing:
      return ApplyMerge<MergeAction::kSetMissing>(cell, v, facade_missing);
    case MergeAction::kSetIncoming:
      return ApplyMerge<MergeAction::kSetIncoming>(cell, v, facade_missing);
    case MergeAction::kAddIncoming:
      return ApplyMerge<MergeAction::kAddIncoming>(cell, v, facade_missing);
    case MergeAction::kKeep:
      break;
  }
  return cell;
}

}  // namespace vantrel
