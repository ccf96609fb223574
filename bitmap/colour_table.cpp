#include "bitmap/colour_table.h"

#include <cstring>

#include "codecs/compression_table.h"
#include "filter/errors.h"
#include "tiff/decoder.h"
#include "tiff/tiff_values.h"

namespace {

void SetGrey(RGBQUAD* entry, uint32_t v) {
  entry->rgbBlue = entry->rgbGreen = entry->rgbRed = uint8_t(v);
  entry->rgbReserved = 0;
}

// ColorMap values are 16-bit intensities; the high byte is the colour. The
// array holds all reds, then all greens, then all blues.
void FillFromColorMap(CTiffDecoder* d, uint32_t n) {
  const uint32_t* map = d->colorMap;
  uint32_t m = d->colorMapEntries;
  for (uint32_t i = 0; i < n; ++i) {
    RGBQUAD& e = d->dibInfo.bmiColors[i];
    e.rgbRed = uint8_t(map[i] / 256);
    e.rgbGreen = uint8_t(map[m + i] / 256);
    e.rgbBlue = uint8_t(map[2 * m + i] / 256);
    e.rgbReserved = 0;
  }
}

// 2 x 10^unit, in 32-bit arithmetic that wraps on purpose, so that a curve
// of an absurd unit still has a defined scale. From unit 31 on the product
// holds the factor 2^32 and wraps to 0, so no loop is needed to find that.
uint32_t WrappingCurveScale(uint32_t unit) {
  if (unit >= 31) return 0;
  uint32_t scale = 1;
  for (uint32_t i = 0; i < unit; ++i) scale *= 10u;
  return scale * 2u;
}

// Curve values scale to 0..255 by 255 / (2 x 10^unit); a curve that runs
// against the photometric sense is flipped. Nothing is clamped: values
// above the scale keep only the low byte of their quotient.
void FillFromGrayCurve(CTiffDecoder* d, uint32_t n) {
  const uint32_t* curve = d->grayResponseCurve;
  bool invert = (d->photometric == kPhotometricBlackIsZero && curve[0] > curve[n - 1]) ||
                (d->photometric == kPhotometricWhiteIsZero && curve[0] < curve[n - 1]);
  uint32_t scale = WrappingCurveScale(d->grayResponseUnit);
  if (scale == 0) RaiseError(ERR_INTERNAL);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t v = curve[i] * 255u / scale;
    if (invert) v = 255u - v;
    SetGrey(&d->dibInfo.bmiColors[i], v);
  }
}

// Index 0 is black unless inverted. WhiteIsZero is always inverted and
// BlackIsZero never; any other image (a palette without a usable ColorMap)
// is inverted like WhiteIsZero, except in fax-coded data.
void FillRamp(CTiffDecoder* d, uint32_t n) {
  if (n == 1) RaiseError(ERR_INTERNAL);
  bool invert = IsFaxCompression(d->compression) ? d->photometric == kPhotometricWhiteIsZero
                                                 : d->photometric != kPhotometricBlackIsZero;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t v = i * 255u / (n - 1);
    if (invert) v = 255u - v;
    SetGrey(&d->dibInfo.bmiColors[i], v);
  }
}

}  // namespace

uint32_t ColourTableSize(const CTiffDecoder* d) {
  uint32_t depth = d->bitsPerPixel - d->extraBitsPerPixel;
  if (depth <= 8) return 1u << depth;
  bool grey = d->photometric == kPhotometricWhiteIsZero || d->photometric == kPhotometricBlackIsZero;
  return grey ? 256 : 0;
}

void BuildColourTable(CTiffDecoder* d, uint32_t n) {
  std::memset(d->dibInfo.bmiColors, 0, sizeof d->dibInfo.bmiColors);
  if (n == 0) return;
  if (d->colorMap && d->colorMapEntries >= n)
    FillFromColorMap(d, n);
  else if (d->grayResponseCurve && d->grayResponseCurveCount >= n)
    FillFromGrayCurve(d, n);
  else
    FillRamp(d, n);
}
