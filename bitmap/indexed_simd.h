// Vector steps of the bilevel, grey and palette converter, one set per
// instruction-set level. Each step converts a row from its first pixel on
// for as many whole vector steps as the row holds and returns the pixels it
// did; the plain code of bitmap/indexed.cpp finishes the row. A step never
// reads past the row's last byte nor writes past its last pixel, and gives
// exactly the bytes the plain code would.
#pragma once

#include <cstdint>

#include "filter/cpu_features.h"

// A colour's three bytes repeated over 192 bytes (blue, green, red, blue
// ...), as the 1-bit steps take the two colours.
constexpr uint32_t kPatternBytes = 192;

struct IndexedSteps {
  // 1 bit per pixel; patterns: entry 0's pattern, then entry 1's.
  uint32_t (*oneBit)(const uint8_t* in, uint8_t* out, uint32_t width, const uint8_t* patterns);
  // 8 bits per pixel through a colour table given as three planes of 256
  // bytes (blue, green, red); null where the level has no table look-up.
  uint32_t (*eightBit)(const uint8_t* in, uint8_t* out, uint32_t width, const uint8_t* planes);
  // 8 bits per pixel where entry i is (i, i, i), or (255 - i, ...) when
  // flip is 0xFF: each byte repeated three times, flipped.
  uint32_t (*greyRamp)(const uint8_t* in, uint8_t* out, uint32_t width, uint8_t flip);
  // 4 bits per pixel through the first 16 entries, as planes of 16 bytes.
  uint32_t (*fourBit)(const uint8_t* in, uint8_t* out, uint32_t width, const uint8_t* planes);
};

// The steps of a level above SIMD_PLAIN, or null when the module is built
// without them. Only valid for levels the processor has.
const IndexedSteps* IndexedStepsAt(SimdLevel level);
