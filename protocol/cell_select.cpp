#include "protocol/cell_select.h"

namespace vantrel {
namespace {

// One body for both cell types; each public function below is cloned by the compiler for AVX2
// and for the baseline instruction set, and the loader picks the clone the processor runs.
template <class T>
inline void SelectLoop(const T* __restrict source, std::size_t count, T find,
                       T* __restrict target, T put) {
  for (std::size_t i = 0; i < count; ++i) {
    const T cell = source[i];
    target[i] = cell == find ? put : cell;
  }
}

}  // namespace

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define VTR_CELL_SELECT_CLONES \
  __attribute__((target_clones("avx2", "default"), optimize("tree-loop-vectorize")))
#else
#define VTR_CELL_SELECT_CLONES
#endif

VTR_CELL_SELECT_CLONES void CopyReplacing(const int32_t* source, std::size_t count, int32_t find,
                                          int32_t* target, int32_t put) {
  SelectLoop(source, count, find, target, put);
}

VTR_CELL_SELECT_CLONES void CopyReplacing(const float* source, std::size_t count, float find,
                                          float* target, float put) {
  SelectLoop(source, count, find, target, put);
}

}  // namespace vantrel
