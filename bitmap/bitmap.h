// Bitmap header, colour table, DIB section and the pixel converters.
#pragma once

#include <cstdint>

#include "include/balu_tif.h"  // BitmapResult, the 20-byte result record

struct CTiffDecoder;

void PrepareBitmapHeader(CTiffDecoder* d);
// biWidth and biHeight from the image's size; a size they cannot hold is
// left at 0 for CreateOutputBitmap to refuse.
void SetBitmapSize(CTiffDecoder* d);
void CreateOutputBitmap(CTiffDecoder* d, BitmapResult* result);

void ConvertIndexed(CTiffDecoder* d);

// Instruction-set levels of the converters' vector steps, lowest first.
// ConvertIndexed takes the highest the processor has, chosen per image;
// every level gives the same pixels.
enum SimdLevel : uint32_t {
  SIMD_PLAIN,   // no vector steps
  SIMD_SSSE3,   // byte shuffles
  SIMD_AVX2,    // 32-byte vectors
  SIMD_AVX512,  // 64-byte vectors with byte permutes (AVX-512 BW and VBMI)
};
SimdLevel BestSimdLevel();
// ConvertIndexed and ConvertRgb held at one level, as a converter slot's
// value, for the tests that compare the levels; a level above
// BestSimdLevel() is lowered to it. IsIndexedConverter and IsRgbConverter
// tell each converter at any level apart from the others.
typedef void (*PixelConverterFn)(CTiffDecoder* d);  // as PixelConverter in tiff/decoder.h
PixelConverterFn IndexedConverterAt(SimdLevel level);
PixelConverterFn RgbConverterAt(SimdLevel level);
bool IsIndexedConverter(PixelConverterFn converter);
bool IsRgbConverter(PixelConverterFn converter);
void ConvertRgb(CTiffDecoder* d);
void ConvertCmyk(CTiffDecoder* d);
