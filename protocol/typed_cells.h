#pragma once
// Cells of either type by pointer: one std::variant instead of an untyped pointer with a cell
// type beside it. The work on cells visits it once and runs typed from there, so that the loops
// over cells are the same as if written for one type.

#include <cstdint>
#include <variant>

#include "protocol/cell_values.h"

namespace vantrel {

// Cells to change, and cells only read.
using CCellPtr = std::variant<int32_t*, float*>;
using CConstCellPtr = std::variant<const int32_t*, const float*>;

inline CellType TypeOf(const CConstCellPtr& cells) {
  return std::holds_alternative<const int32_t*>(cells) ? CellType::kInt : CellType::kFloat;
}
inline CellType TypeOf(const CCellPtr& cells) {
  return std::holds_alternative<int32_t*>(cells) ? CellType::kInt : CellType::kFloat;
}

inline CConstCellPtr AsConst(const CCellPtr& cells) {
  return std::visit([](auto* p) { return CConstCellPtr(p); }, cells);
}

// The array of `type` of the two: `ints` or `floats` (each an array's first cell).
inline CCellPtr CellsOfType(CellType type, int32_t* ints, float* floats) {
  if (type == CellType::kInt) return ints;
  return floats;
}
inline CConstCellPtr CellsOfType(CellType type, const int32_t* ints, const float* floats) {
  if (type == CellType::kInt) return ints;
  return floats;
}

// `bytes` read as cells of `type` (both types are four bytes wide): for arrays that arrive as
// bytes.
inline CCellPtr CellsInBytes(CellType type, void* bytes) {
  return CellsOfType(type, static_cast<int32_t*>(bytes), static_cast<float*>(bytes));
}
inline CConstCellPtr CellsInBytes(CellType type, const void* bytes) {
  return CellsOfType(type, static_cast<const int32_t*>(bytes), static_cast<const float*>(bytes));
}

// `cells` moved on by `count` cells.
inline CCellPtr Advanced(const CCellPtr& cells, int64_t count) {
  return std::visit([count](auto* p) { return CCellPtr(p + count); }, cells);
}
inline CConstCellPtr Advanced(const CConstCellPtr& cells, int64_t count) {
  return std::visit([count](auto* p) { return CConstCellPtr(p + count); }, cells);
}

// The first cell's address, for the raster library's untyped entry points.
inline const void* Address(const CConstCellPtr& cells) {
  return std::visit([](auto* p) { return static_cast<const void*>(p); }, cells);
}
inline void* Address(const CCellPtr& cells) {
  return std::visit([](auto* p) { return static_cast<void*>(p); }, cells);
}

}  // namespace vantrel
