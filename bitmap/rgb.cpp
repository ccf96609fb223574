// RGB pixels. Each channel v of s bits becomes v x 255 / 2^s: the divisor
// is the power of two, not 2^s - 1, so a full 8-bit or deeper channel gives
// 254 and a full 1-bit channel 127. The fast path takes 8-bit channels as
// they are and steps over whole-byte extra samples (alpha).
#include "bitmap/bitmap.h"
#include "bitmap/layout.h"
#include "bitmap/samples.h"
#include "tiff/decoder.h"

namespace {

void ConvertEightBit(CTiffDecoder* d) {
  size_t step = 3 + size_t(d->extraBitsPerPixel / 8);
  for (uint32_t r = 0; r < d->imageLength; ++r) {
    const uint8_t* in = SourceRow(d, r);
    uint8_t* out = DibRow(d, r);
    for (uint32_t x = 0; x < d->imageWidth; ++x, in += step, out += 3) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
    }
  }
}

// Channels of up to 56 bits (CheckPixelLayout), so v x 255 fits 64 bits and
// the division by 2^s is a shift.
void ConvertGeneral(CTiffDecoder* d) {
  uint32_t bits[3];
  bool littleEndian[3];
  for (uint32_t c = 0; c < 3; ++c) {
    bits[c] = ChannelSize(d, c);
    littleEndian[c] = SampleIsLittleEndian(d, bits[c]);
  }
  for (uint32_t r = 0; r < d->imageLength; ++r) {
    RowBits in = StartRow(SourceRow(d, r), d->bytesPerRow);
    uint8_t* out = DibRow(d, r);
    for (uint32_t x = 0; x < d->imageWidth; ++x, out += 3) {
      for (uint32_t c = 0; c < 3; ++c) {
        uint64_t v = ReadSample(&in, bits[c], littleEndian[c]);
        out[2 - c] = uint8_t(v * 255 >> bits[c]);  // red, green, blue into BGR
      }
      SkipBits(&in, d->extraBitsPerPixel);
    }
  }
}

}  // namespace

void ConvertRgb(CTiffDecoder* d) {
  if (d->bitsPerSample == 8 && d->extraBitsPerPixel % 8 == 0)
    ConvertEightBit(d);
  else
    ConvertGeneral(d);
}
