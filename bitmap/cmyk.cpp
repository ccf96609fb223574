// CMYK pixels: the light left by the black ink, times the light left by
// each colour ink. The fast path works on 8-bit samples in integers; the
// general path in doubles, with each channel scaled by 2^s (full ink
// leaves 1/2^s of the light), so the two paths can differ by one.
#include "bitmap/bitmap.h"
#include "bitmap/layout.h"
#include "bitmap/samples.h"
#include "tiff/decoder.h"

namespace {

void ConvertEightBit(CTiffDecoder* d) {
  for (uint32_t r = 0; r < d->imageLength; ++r) {
    const uint8_t* in = SourceRow(d, r);
    uint8_t* out = DibRow(d, r);
    for (uint32_t x = 0; x < d->imageWidth; ++x, in += 4, out += 3) {
      uint32_t k = 255u - in[3];
      out[2] = uint8_t((255u - in[0]) * k / 255u);
      out[1] = uint8_t((255u - in[1]) * k / 255u);
      out[0] = uint8_t((255u - in[2]) * k / 255u);
    }
  }
}

// Channels of up to 31 bits (CheckPixelLayout): values and 2^s fit 32 bits
// and convert to doubles exactly. The order of operations is fixed, black's
// factor times 255 first, so results are reproducible to the last bit.
void ConvertGeneral(CTiffDecoder* d) {
  uint32_t bits[4];
  bool littleEndian[4];
  double power[4];
  for (uint32_t c = 0; c < 4; ++c) {
    bits[c] = ChannelSize(d, c);
    littleEndian[c] = SampleIsLittleEndian(d, bits[c]);
    power[c] = double(uint32_t(1) << bits[c]);
  }
  for (uint32_t r = 0; r < d->imageLength; ++r) {
    RowBits in = StartRow(SourceRow(d, r), d->bytesPerRow);
    uint8_t* out = DibRow(d, r);
    for (uint32_t x = 0; x < d->imageWidth; ++x, out += 3) {
      double v[4];
      for (uint32_t c = 0; c < 4; ++c)
        v[c] = double(uint32_t(ReadSample(&in, bits[c], littleEndian[c])));
      SkipBits(&in, d->extraBitsPerPixel);
      double light = 255.0 * (1.0 - v[3] / power[3]);
      out[2] = uint8_t(int32_t((1.0 - v[0] / power[0]) * light));
      out[1] = uint8_t(int32_t((1.0 - v[1] / power[1]) * light));
      out[0] = uint8_t(int32_t((1.0 - v[2] / power[2]) * light));
    }
  }
}

}  // namespace

void ConvertCmyk(CTiffDecoder* d) {
  if (d->bitsPerSample == 8 && d->extraBitsPerPixel == 0)
    ConvertEightBit(d);
  else
    ConvertGeneral(d);
}
