// Orientation: where the stored rows and columns go in the upright bitmap,
// as TIFF 6.0 defines the values. The converters write each stored row's
// pixels left to right; rows of an image that is not stored upright reach
// the DIB through the placement here, which writes every pixel of the
// bitmap once. Only the extended build reads Orientation other than 1.
#pragma once

#include <cstdint>

#include "codecs/compression_table.h"  // kExtendedBuild
#include "tiff/tiff_values.h"

struct CTiffDecoder;

constexpr bool kTurnsImages = kExtendedBuild;

constexpr bool IsOrientation(uint32_t v) {
  return v >= kOrientationTopLeft && v <= kOrientationLeftBottom;
}
// 5 to 8: each stored row is a column of the bitmap, each stored column a row.
constexpr bool SwapsAxes(uint32_t o) { return o >= kOrientationLeftTop && o <= kOrientationLeftBottom; }

// The bitmap's size: ImageWidth x ImageLength, or the other way round when
// the axes swap.
uint32_t BitmapWidth(const CTiffDecoder* d);
uint32_t BitmapHeight(const CTiffDecoder* d);

// Converts stored row r into out: imageWidth pixels, left to right.
typedef void (*StoredRowProc)(void* context, uint32_t r, uint8_t* out);

// Every stored row of an image whose orientation is not 1 through row, each
// put where the orientation says: straight into a DIB row for 4, through a
// row of turnRows reversed for 2 and 3, and for 5 to 8 in bands of stored
// rows transposed into the DIB.
void ConvertTurned(CTiffDecoder* d, StoredRowProc row, void* context);

// Bilevel rows (one bit per pixel, no extra samples) of an image whose axes
// swap, straight from the decoded rows: 8 x 8 blocks of bits transposed,
// each stored column's byte of 8 pixels expanded through expand (eight BGR
// pixels per byte value, first pixel from the top bit) into its DIB row.
void TurnBilevel(CTiffDecoder* d, const uint8_t (*expand)[24]);
