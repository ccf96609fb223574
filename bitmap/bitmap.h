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

// The pixel converters, installed through a ConverterChoice
// (bitmap/converter.h). Each runs the vector steps of the level its choice
// holds, the processor's best unless a test holds it lower; every level
// gives the same pixels.
void ConvertIndexed(CTiffDecoder* d);
void ConvertRgb(CTiffDecoder* d);
void ConvertCmyk(CTiffDecoder* d);
// ConvertRgb's path for planes read where they lie (bitmap/rgb_planes.cpp).
void ConvertRgbPlanes(CTiffDecoder* d);
