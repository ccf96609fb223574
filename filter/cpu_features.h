// What the processor offers the vector steps of the converters and of the
// predictor, as one ladder of levels. The one place the module asks the
// processor; each user takes its level once per image and keeps it.
#pragma once

#include <cstdint>

// Instruction-set levels, lowest first; each includes the ones below it.
enum SimdLevel : uint32_t {
  SIMD_PLAIN,   // no vector steps
  SIMD_SSSE3,   // byte shuffles
  SIMD_AVX2,    // 32-byte vectors
  SIMD_AVX512,  // 64-byte vectors with byte permutes (AVX-512 F, BW and VBMI)
};
constexpr uint32_t kSimdLevels = SIMD_AVX512 + 1;

// The highest level this processor has. Asked anew on every call: it reads
// the feature bits the run-time's start-up code found when the module was
// loaded, so no state of the module's own is built and nothing is cached.
SimdLevel BestSimdLevel();
