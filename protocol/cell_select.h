#pragma once
// The one loop that every whole-array cell copy with a missing-value mapping runs through: a
// branch-free select, built for the widest vector unit the processor has; and the search that
// tells whether such a copy would change anything.

#include <cstddef>
#include <cstdint>

namespace vantrel {

// Copies `count` cells from `source` to `target`, writing `put` for every cell equal to `find`
// by the type's own == (so for floats a NaN never matches, not even a NaN `find`). The two
// arrays must not overlap.
void CopyReplacing(const int32_t* source, std::size_t count, int32_t find, int32_t* target,
                   int32_t put);
void CopyReplacing(const float* source, std::size_t count, float find, float* target, float put);

// The same in place: writes `put` over every one of the `count` cells equal to `find`.
void ReplaceCells(int32_t* cells, std::size_t count, int32_t find, int32_t put);
void ReplaceCells(float* cells, std::size_t count, float find, float put);

// True when one of the `count` cells equals `find` by the same == as CopyReplacing: exactly
// when CopyReplacing would change something, whatever it put.
bool ContainsCell(const int32_t* cells, std::size_t count, int32_t find);
bool ContainsCell(const float* cells, std::size_t count, float find);

// The same two for cells coming in to be stored, where `find` is the writer's missing value:
// every cell that stands for a missing one by IsMissingCell (protocol/cell_values.h), that is
// equal to `find` and, for floats, also every NaN whatever `find` is (a NaN `find` finds NaN
// cells alone). For integers they are CopyReplacing and ContainsCell.
void CopyReplacingMissing(const int32_t* source, std::size_t count, int32_t find, int32_t* target,
                          int32_t put);
void CopyReplacingMissing(const float* source, std::size_t count, float find, float* target,
                          float put);
bool ContainsMissing(const int32_t* cells, std::size_t count, int32_t find);
bool ContainsMissing(const float* cells, std::size_t count, float find);

}  // namespace vantrel
