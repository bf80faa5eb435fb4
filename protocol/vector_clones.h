#pragma once
// VTR_VECTOR_CLONES before a function over many cells: on x86-64 GCC also builds it for AVX2,
// vectorised, and the loader picks the build the processor runs; elsewhere it is the plain
// function. Not under ThreadSanitizer: the loader runs the picking function of a program that
// links the code before the sanitizer's runtime is set up, and the instrumented function
// crashes there.

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define VTR_VECTOR_CLONES \
  __attribute__((target_clones("avx2", "default"), optimize("tree-loop-vectorize")))
#else
#define VTR_VECTOR_CLONES
#endif
