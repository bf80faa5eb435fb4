#include "protocol/cell_select.h"

#include "protocol/cell_values.h"
#include "protocol/vector_clones.h"

namespace vantrel {
namespace {

// One body for both cell types; each public function below is cloned by the compiler for AVX2
// and for the baseline instruction set, and the loader picks the clone the processor runs.
// `Matches` tells a cell to replace: the type's own == (Equal), or IsMissingCell (Missing).
struct Equal {
  template <class T>
  bool operator()(T cell, T find) const { return cell == find; }
};
struct Missing {
  template <class T>
  bool operator()(T cell, T find) const { return IsMissingCell(cell, find); }
};

template <class Matches, class T>
inline void SelectLoop(const T* __restrict source, std::size_t count, T find,
                       T* __restrict target, T put) {
  for (std::size_t i = 0; i < count; ++i) {
    const T cell = source[i];
    target[i] = Matches()(cell, find) ? put : cell;
  }
}

template <class T>
inline void ReplaceLoop(T* __restrict cells, std::size_t count, T find, T put) {
  for (std::size_t i = 0; i < count; ++i) cells[i] = cells[i] == find ? put : cells[i];
}

// Searches in chunks: within one the comparison runs without branches (and vectorised), and
// the search stops after the first chunk that holds a match.
template <class Matches, class T>
inline bool ContainsLoop(const T* __restrict cells, std::size_t count, T find) {
  constexpr std::size_t kChunk = 256;
  for (std::size_t from = 0; from < count; from += kChunk) {
    const std::size_t to = count - from < kChunk ? count : from + kChunk;
    int found = 0;
    for (std::size_t i = from; i < to; ++i) found |= Matches()(cells[i], find);
    if (found != 0) return true;
  }
  return false;
}

}  // namespace

VTR_VECTOR_CLONES void CopyReplacing(const int32_t* source, std::size_t count, int32_t find,
                                     int32_t* target, int32_t put) {
  SelectLoop<Equal>(source, count, find, target, put);
}

VTR_VECTOR_CLONES void CopyReplacing(const float* source, std::size_t count, float find,
                                     float* target, float put) {
  SelectLoop<Equal>(source, count, find, target, put);
}

VTR_VECTOR_CLONES void ReplaceCells(int32_t* cells, std::size_t count, int32_t find,
                                    int32_t put) {
  ReplaceLoop(cells, count, find, put);
}

VTR_VECTOR_CLONES void ReplaceCells(float* cells, std::size_t count, float find, float put) {
  ReplaceLoop(cells, count, find, put);
}

VTR_VECTOR_CLONES bool ContainsCell(const int32_t* cells, std::size_t count, int32_t find) {
  return ContainsLoop<Equal>(cells, count, find);
}

VTR_VECTOR_CLONES bool ContainsCell(const float* cells, std::size_t count, float find) {
  return ContainsLoop<Equal>(cells, count, find);
}

VTR_VECTOR_CLONES void CopyReplacingMissing(const int32_t* source, std::size_t count,
                                            int32_t find, int32_t* target, int32_t put) {
  SelectLoop<Equal>(source, count, find, target, put);
}

VTR_VECTOR_CLONES void CopyReplacingMissing(const float* source, std::size_t count,
                                            float find, float* target, float put) {
  SelectLoop<Missing>(source, count, find, target, put);
}

VTR_VECTOR_CLONES bool ContainsMissing(const int32_t* cells, std::size_t count,
                                       int32_t find) {
  return ContainsLoop<Equal>(cells, count, find);
}

VTR_VECTOR_CLONES bool ContainsMissing(const float* cells, std::size_t count, float find) {
  return ContainsLoop<Missing>(cells, count, find);
}

}  // namespace vantrel
