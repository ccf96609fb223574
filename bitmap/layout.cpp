#include "bitmap/layout.h"

#include "bitmap/bitmap.h"
#include "filter/errors.h"
#include "tiff/decoder.h"

uint32_t ChannelSize(const CTiffDecoder* d, uint32_t i) {
  return d->bitsPerSampleList ? d->bitsPerSampleList[i] : d->bitsPerSample;
}

void CheckPixelLayout(const CTiffDecoder* d) {
  // The needs come from the slot; a slot whose needs cannot be vouched for
  // is a fault of ours, never a reason to skip the check.
  const ConverterChoice& c = d->pixelConverter;
  if (!IsKnownConverter(c)) RaiseError(ERR_INTERNAL);
  if (d->bitsPerSampleList && d->bitsPerSampleListCount < c.channels) RaiseError(ERR_CORRUPT);
  uint64_t bits = d->extraBitsPerPixel;
  for (uint32_t i = 0; i < c.channels; ++i) {
    uint32_t size = ChannelSize(d, i);
    if (size > c.maxBits) RaiseError(ERR_UNSUPPORTED);
    bits += size;
  }
  // Each pixel consumes its channels and the extra bits; more than the
  // pixel holds would take them from the next pixel and finally past the row.
  if (bits > d->bitsPerPixel) RaiseError(ERR_CORRUPT);
}
