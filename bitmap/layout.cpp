#include "bitmap/layout.h"

#include "bitmap/bitmap.h"
#include "filter/errors.h"
#include "tiff/decoder.h"

namespace {

struct ConverterNeeds {
  uint32_t channels;
  uint32_t maxBits;  // widest channel the converter's arithmetic holds
};

// ConvertIndexed shifts a 64-bit sample down to its top byte; ConvertRgb
// multiplies by 255 in 64 bits (so 56 bits at most); ConvertCmyk keeps
// values and powers of two in 32 bits.
bool NeedsOf(const CTiffDecoder* d, ConverterNeeds* needs) {
  if (IsIndexedConverter(d->pixelConverter)) {
    *needs = {1, 63};
  } else if (IsRgbConverter(d->pixelConverter)) {
    *needs = {3, 56};
  } else if (d->pixelConverter == ConvertCmyk) {
    *needs = {4, 31};
  } else {
    return false;
  }
  return true;
}

}  // namespace

uint32_t ChannelSize(const CTiffDecoder* d, uint32_t i) {
  return d->bitsPerSampleList ? d->bitsPerSampleList[i] : d->bitsPerSample;
}

void CheckPixelLayout(const CTiffDecoder* d) {
  ConverterNeeds needs;
  if (!NeedsOf(d, &needs)) return;
  if (d->bitsPerSampleList && d->bitsPerSampleListCount < needs.channels) RaiseError(ERR_CORRUPT);
  uint64_t bits = d->extraBitsPerPixel;
  for (uint32_t i = 0; i < needs.channels; ++i) {
    uint32_t size = ChannelSize(d, i);
    if (size > needs.maxBits) RaiseError(ERR_UNSUPPORTED);
    bits += size;
  }
  // Each pixel consumes its channels and the extra bits; more than the
  // pixel holds would take them from the next pixel and finally past the row.
  if (bits > d->bitsPerPixel) RaiseError(ERR_CORRUPT);
}
