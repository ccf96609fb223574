/*
 * Tests x86-64 features from widest to narrowest, returning the first level met.
 */
#include "filter/cpu_features.h"

#if defined(__x86_64__)

SimdLevel BestSimdLevel() {
  // Lacking any one of these three drops to the AVX2 test.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi"))
    return SIMD_AVX512;
  if (__builtin_cpu_supports("avx2")) return SIMD_AVX2;
  if (__builtin_cpu_supports("ssse3")) return SIMD_SSSE3;
  return SIMD_PLAIN;
}

#else

SimdLevel BestSimdLevel() { return SIMD_PLAIN; }

#endif
