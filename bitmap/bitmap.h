// Bitmap header, colour table, DIB section and the pixel converters.
#pragma once

#include <cstdint>

struct CTiffDecoder;

// BitmapResult: the 20-byte result record of ConvertBufToBmp.
#pragma pack(push, 4)
struct BitmapResult {
  void* handle;     // HBITMAP, the caller's from the moment it is stored
  uint32_t width;
  uint32_t height;
  uint32_t dpi;
};
#pragma pack(pop)
static_assert(sizeof(BitmapResult) == 20, "BitmapResult is 20 bytes");

void PrepareBitmapHeader(CTiffDecoder* d);
// biWidth and biHeight from the image's size; a size they cannot hold is
// left at 0 for CreateOutputBitmap to refuse.
void SetBitmapSize(CTiffDecoder* d);
void CreateOutputBitmap(CTiffDecoder* d, BitmapResult* result);

void ConvertIndexed(CTiffDecoder* d);
void ConvertRgb(CTiffDecoder* d);
void ConvertCmyk(CTiffDecoder* d);
