// Bilevel, grey and palette pixels: each pixel's first sample picks a
// colour-table entry, or on the general path a ColorMap colour directly.
// The fast paths for 1, 4 and 8 bits per pixel expand whole bytes through
// per-image tables, those for samples of 8 or 16 bits on byte boundaries
// read bytes; the general path reads samples of any size.
//
// The 1-, 4- and 8-bit paths run vector steps where the processor has them
// (bitmap/indexed_simd.cpp), at the level of the converter slot; each row
// is finished by the plain code from where the vector steps stop, so a
// row's tail and narrow rows take the plain code and every level gives the
// same bytes.
#include <cstring>
#include <initializer_list>

#include "bitmap/bitmap.h"
#include "bitmap/indexed_simd.h"
#include "bitmap/layout.h"
#include "bitmap/samples.h"
#include "tiff/decoder.h"

namespace {

void PutEntry(uint8_t* out, const RGBQUAD& e) {
  out[0] = e.rgbBlue;
  out[1] = e.rgbGreen;
  out[2] = e.rgbRed;
}

// Eight pixels of BGR for every byte value, from the two table entries.
void ConvertOneBit(CTiffDecoder* d, const IndexedSteps* steps) {
  uint8_t expand[256][24];
  const RGBQUAD* table = d->dibInfo.bmiColors;
  for (uint32_t byte = 0; byte < 256; ++byte)
    for (uint32_t k = 0; k < 8; ++k) PutEntry(&expand[byte][3 * k], table[(byte >> (7 - k)) & 1]);
  uint8_t patterns[2][kPatternBytes];
  for (uint32_t o = 0; o < kPatternBytes; o += 3) {
    PutEntry(&patterns[0][o], table[0]);
    PutEntry(&patterns[1][o], table[1]);
  }

  if (kTurnsImages && SwapsAxes(d->orientation)) return TurnBilevel(d, expand);
  const uint32_t width = d->imageWidth;
  ForEachRow(d, [&](const uint8_t* in, uint8_t* out) {
    uint32_t x = steps ? steps->oneBit(in, out, width, patterns[0]) : 0;  // a multiple of 8
    in += x / 8;
    out += size_t(x) * 3;
    for (; x + 8 <= width; x += 8, out += 24) std::memcpy(out, expand[*in++], 24);
    if (x < width) std::memcpy(out, expand[*in], 3 * size_t(width - x));
  });
}

// Two pixels of BGR for every byte value: high nibble first.
void ConvertFourBit(CTiffDecoder* d, const IndexedSteps* steps) {
  uint8_t expand[256][6];
  const RGBQUAD* table = d->dibInfo.bmiColors;
  for (uint32_t byte = 0; byte < 256; ++byte) {
    PutEntry(&expand[byte][0], table[byte >> 4]);
    PutEntry(&expand[byte][3], table[byte & 15]);
  }
  uint8_t planes[3][16];
  for (uint32_t i = 0; i < 16; ++i) {
    planes[0][i] = table[i].rgbBlue;
    planes[1][i] = table[i].rgbGreen;
    planes[2][i] = table[i].rgbRed;
  }

  const uint32_t width = d->imageWidth;
  ForEachRow(d, [&](const uint8_t* in, uint8_t* out) {
    uint32_t x = steps ? steps->fourBit(in, out, width, planes[0]) : 0;  // even
    in += x / 2;
    out += size_t(x) * 3;
    for (; x + 2 <= width; x += 2, out += 6) std::memcpy(out, expand[*in++], 6);
    if (x < width) std::memcpy(out, expand[*in], 3);
  });
}

// A table whose every entry is grey, rising (i, i, i) or falling from white
// (255 - i); 0xFF for falling, 0 for rising, -1 for any other.
int32_t GreyRamp(const RGBQUAD* table) {
  for (int32_t flip : {0, 0xFF}) {
    bool ramp = true;
    for (uint32_t i = 0; i < 256 && ramp; ++i) {
      const uint8_t v = uint8_t(i ^ uint32_t(flip));
      ramp = table[i].rgbBlue == v && table[i].rgbGreen == v && table[i].rgbRed == v;
    }
    if (ramp) return flip;
  }
  return -1;
}

// Four pixels per step, each one table load, written as 12 bytes at once.
void ConvertEightBit(CTiffDecoder* d, const IndexedSteps* steps) {
  uint32_t bgr[256];
  BgrTable(d, bgr);
  const RGBQUAD* table = d->dibInfo.bmiColors;
  const int32_t ramp = steps ? GreyRamp(table) : -1;
  uint8_t planes[3][256];
  const bool looked = steps && ramp < 0 && steps->eightBit;
  if (looked)
    for (uint32_t i = 0; i < 256; ++i) {
      planes[0][i] = table[i].rgbBlue;
      planes[1][i] = table[i].rgbGreen;
      planes[2][i] = table[i].rgbRed;
    }

  const uint32_t width = d->imageWidth;
  ForEachRow(d, [&](const uint8_t* in, uint8_t* out) {
    uint32_t x = ramp >= 0 ? steps->greyRamp(in, out, width, uint8_t(ramp))
                 : looked  ? steps->eightBit(in, out, width, planes[0])
                           : 0;
    out += size_t(x) * 3;
    for (; x + 4 <= width; x += 4, out += 12)
      PutFourPixels(out, bgr[in[x]], bgr[in[x + 1]], bgr[in[x + 2]], bgr[in[x + 3]]);
    for (; x < width; ++x, out += 3) PutPixel(out, bgr[in[x]]);
  });
}

// First samples of 8 or 16 bits with whole-byte extra samples: every sample
// starts on a byte, so it is read as bytes, with the general path's rules
// (ColorMap below its length, else the table by the top eight bits).
void ConvertWholeByteSamples(CTiffDecoder* d) {
  uint32_t bits = ChannelSize(d, 0);
  size_t step = (bits + d->extraBitsPerPixel) / 8;
  bool littleEndian = SampleIsLittleEndian(d, bits);
  const uint32_t* map = d->colorMap;
  uint32_t m = map ? d->colorMapEntries : 0;
  uint32_t bgr[256];
  BgrTable(d, bgr);
  ForEachRow(d, [&](const uint8_t* in, uint8_t* out) {
    for (uint32_t x = 0; x < d->imageWidth; ++x, in += step, out += 3) {
      uint32_t v = bits == 8 ? in[0] : LoadSample16(in, littleEndian);
      if (v < m) {
        out[0] = uint8_t(map[2 * size_t(m) + v] / 256);
        out[1] = uint8_t(map[m + v] / 256);
        out[2] = uint8_t(map[v] / 256);
      } else {
        PutPixel(out, bgr[bits == 8 ? v : v >> 8]);
      }
    }
  });
}

// Samples of any size below 64 bits (CheckPixelLayout), then the extra
// samples skipped. A sample below the ColorMap's length takes its colour
// straight from the ColorMap (high bytes); any other goes through the
// table by its top eight bits, so the index is always below 256.
void ConvertGeneral(CTiffDecoder* d) {
  uint32_t bits = ChannelSize(d, 0);
  uint32_t shift = bits > 8 ? bits - 8 : 0;
  bool littleEndian = SampleIsLittleEndian(d, bits);
  const uint32_t* map = d->colorMap;
  uint64_t m = map ? d->colorMapEntries : 0;
  const RGBQUAD* table = d->dibInfo.bmiColors;

  ForEachRow(d, [&](const uint8_t* row, uint8_t* out) {
    RowBits in = StartRow(row, d->bytesPerRow);
    for (uint32_t x = 0; x < d->imageWidth; ++x, out += 3) {
      uint64_t v = ReadSample(&in, bits, littleEndian);
      if (v < m) {
        out[0] = uint8_t(map[2 * m + v] / 256);
        out[1] = uint8_t(map[m + v] / 256);
        out[2] = uint8_t(map[v] / 256);
      } else {
        PutEntry(out, table[v >> shift]);
      }
      SkipBits(&in, d->extraBitsPerPixel);
    }
  });
}

}  // namespace

void ConvertIndexed(CTiffDecoder* d) {
  const IndexedSteps* steps = IndexedStepsAt(d->pixelConverter.level);
  if (d->extraBitsPerPixel == 0 && d->bitsPerPixel == 1)
    ConvertOneBit(d, steps);
  else if (d->extraBitsPerPixel == 0 && d->bitsPerPixel == 4)
    ConvertFourBit(d, steps);
  else if (d->extraBitsPerPixel == 0 && d->bitsPerPixel == 8)
    ConvertEightBit(d, steps);
  else if ((ChannelSize(d, 0) == 8 || ChannelSize(d, 0) == 16) && d->extraBitsPerPixel % 8 == 0)
    ConvertWholeByteSamples(d);
  else
    ConvertGeneral(d);
}
