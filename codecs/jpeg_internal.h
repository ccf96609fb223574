// What the JPEG decoder's files share: the Huffman table builder, the
// scratch layout and the steps of the inverse DCT, upsampling and colour
// conversion, each chosen per SIMD level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/jpeg.h"

namespace jpeg {

// Coefficients and the inverse DCT's column results keep 16 bits, as the
// vector code's packs do.
inline int16_t Saturate16(int32_t v) { return int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// Builds a decode table from the 16 code counts and the values of a DHT
// table (T.81 C.2, F.2.2.3); false when the counts over-subscribe the code
// space.
bool BuildHuffmanTable(const uint8_t counts[kMaxCodeLength], const uint8_t* values, uint32_t valueCount,
                       HuffmanTable& table);

// Where each part of the scratch block lies, in bytes from its start.
struct ScratchLayout {
  uint64_t plane[kMaxComponents][2];  // one MCU row of samples, two buffers
  uint64_t above[kMaxComponents];     // the last row of the MCU row before the previous one
  uint64_t upsampled[kMaxComponents]; // one full-width row of a subsampled component
  uint64_t total;
};
ScratchLayout LayoutScratch(const Frame& frame);

// The inverse DCT of one dequantised block (natural order) into an 8 x 8
// square of samples at out, rows stride bytes apart.
typedef void (*IdctFn)(const int16_t* block, uint8_t* out, size_t stride);
IdctFn IdctAt(SimdLevel level);
// The same for a block whose coefficients outside the top-left 4 x 4 are
// all zero (those up to zig-zag position kLowFrequencyLast): it leaves out
// the products of the zeros, which add exactly nothing, so its bytes are
// IdctAt(level)'s.
constexpr uint32_t kLowFrequencyLast = 9;
IdctFn LowFrequencyIdctAt(SimdLevel level);
void IdctPlain(const int16_t* block, uint8_t* out, size_t stride);
// A block whose only coefficient is the DC: the same samples IdctPlain gives.
void IdctDcOnly(int16_t dc, uint8_t* out, size_t stride);

// YCbCr rows (full resolution each) to interleaved R, G, B.
typedef void (*YccToRgbFn)(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out, uint32_t width);
YccToRgbFn YccToRgbAt(SimdLevel level);
void YccToRgbPlain(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out, uint32_t width);

// Upsampling of one output row of a component sampled at half the width
// (and/or half the height) of the frame's largest factors. near is the
// component's row that holds the output row, far the one above it (for
// the upper output row of the pair) or below it (the lower), the edge row
// itself at the frame's edges. inWidth is the component's width in samples,
// at least kNarrowestFiltered + 1; outWidth the output row's, 2 * inWidth
// or one less.
struct UpsampleSteps {
  void (*h2v1)(const uint8_t* near, uint32_t inWidth, uint8_t* out, uint32_t outWidth);
  void (*h2v2)(const uint8_t* near, const uint8_t* far, uint32_t inWidth, uint8_t* out, uint32_t outWidth);
  void (*h1v2)(const uint8_t* near, const uint8_t* far, uint32_t width, uint8_t* out, bool lower);
};
const UpsampleSteps& UpsampleAt(SimdLevel level);

// A component at half the width is filtered only when it is wider than
// this; narrower ones (frames of up to 4 pixels) have each sample
// replicated, across and (at half the height) down, as libjpeg does.
constexpr uint32_t kNarrowestFiltered = 2;
void UpsampleH2V1Replicate(const uint8_t* in, uint8_t* out, uint32_t outWidth);

}  // namespace jpeg
