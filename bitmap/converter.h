// The pixel converter as the decoder holds it: the function and what it
// takes from each pixel, chosen together once per image, so that the layout
// check (bitmap/layout.cpp) reads the converter's needs from the slot
// instead of recognising the function.
#pragma once

#include <cstdint>

#include "filter/cpu_features.h"

struct CTiffDecoder;

// Fills the DIB's pixels from the decoded rows.
typedef void (*PixelConverter)(CTiffDecoder* decoder);

// Which converter; 0 is none (a zero-filled slot, a transparency mask).
enum ConverterFamily : uint32_t {
  CONVERTER_NONE,
  CONVERTER_INDEXED,  // bilevel, grey and palette: the first sample
  CONVERTER_RGB,
  CONVERTER_CMYK,
};

struct ConverterChoice {
  ConverterFamily family;
  uint32_t channels;       // samples taken from each pixel, the first ones
  uint32_t maxBits;        // widest channel the converter's arithmetic holds
  SimdLevel level;         // vector steps it may run; one the processor has
  PixelConverter convert;  // null for CONVERTER_NONE
};

// The converter of a family with the processor's best vector steps; asks
// the processor once. CONVERTER_NONE gives the empty choice.
ConverterChoice ChooseConverterFor(ConverterFamily family);
// The same held at a level, which must be one BestSimdLevel() allows: the
// tests compare the levels through it.
ConverterChoice ConverterAtLevel(ConverterFamily family, SimdLevel level);
// True only for a choice ConverterAtLevel makes, at any level.
bool IsKnownConverter(const ConverterChoice& choice);
