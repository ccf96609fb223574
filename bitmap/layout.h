// The channels each pixel converter takes from a pixel, and the check that
// an image's samples give it what it takes.
#pragma once

#include <cstdint>

struct CTiffDecoder;

// Size in bits of channel i (0 = first sample). Only valid for the channels
// of the installed converter once CheckPixelLayout has accepted the image.
uint32_t ChannelSize(const CTiffDecoder* d, uint32_t i);

// Refuses, before any pixel is written, an image whose pixels the installed
// converter cannot read within the row or within bitsPerSampleList, taking
// what the converter reads from the pixelConverter slot: ERR_INTERNAL when
// the slot is empty or holds a choice IsKnownConverter does not know;
// ERR_CORRUPT when the sample counts are inconsistent (the list is shorter
// than the channels, or the channels and extra samples need more bits than
// a pixel has); ERR_UNSUPPORTED for a channel wider than the converter's
// arithmetic holds (first grey or palette sample of 64 bits or more, RGB
// channel above 56 bits, CMYK channel of 32 bits or more).
void CheckPixelLayout(const CTiffDecoder* d);
