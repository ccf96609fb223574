// CMYK pixels: the light left by the black ink, times the light left by
// each colour ink. The fast path works on 8-bit samples in integers; the
// general path in doubles, with each channel scaled by 2^s (full ink
// leaves 1/2^s of the light), so the two paths can differ by one. Samples
// of 8 or 16 bits on byte boundaries take the general path's arithmetic in
// integers, which gives the same results exactly.
#include "bitmap/bitmap.h"
#include "bitmap/layout.h"
#include "bitmap/samples.h"
#include "tiff/decoder.h"

#ifdef BALU_BYTE_SHUFFLES
#include <immintrin.h>
#endif

namespace {

// Pixels from x on.
void CmykTail(const uint8_t* in, uint8_t* out, uint32_t x, uint32_t width) {
  in += size_t(x) * 4;
  out += size_t(x) * 3;
  for (; x < width; ++x, in += 4, out += 3) {
    uint32_t k = 255u - in[3];
    out[2] = uint8_t((255u - in[0]) * k / 255u);
    out[1] = uint8_t((255u - in[1]) * k / 255u);
    out[0] = uint8_t((255u - in[2]) * k / 255u);
  }
}

#ifdef BALU_BYTE_SHUFFLES
// Four pixels per step in 16-bit lanes. (255 - C)(255 - K) is at most 65025,
// so the product fits a lane, and for such x the quotient x / 255 is
// (x + 1 + (x >> 8)) >> 8 (tests check every pair of samples). The 12 result bytes are
// gathered in BGR order by one shuffle; the 16-byte store's last four are
// the next step's, so steps end while six pixels remain.
__attribute__((target("ssse3"))) uint32_t CmykShuffled(const uint8_t* in, uint8_t* out,
                                                       uint32_t width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi8(-1);
  const __m128i one = _mm_set1_epi16(1);
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  uint32_t x = 0;
  for (; x + 6 <= width; x += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + size_t(x) * 4));
    v = _mm_xor_si128(v, ones);  // 255 - each sample
    __m128i lanes[2] = {_mm_unpacklo_epi8(v, zero), _mm_unpackhi_epi8(v, zero)};
    for (__m128i& l : lanes) {
      __m128i black = _mm_shufflehi_epi16(_mm_shufflelo_epi16(l, 0xFF), 0xFF);
      __m128i product = _mm_mullo_epi16(l, black);
      l = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(product, one), _mm_srli_epi16(product, 8)), 8);
    }
    __m128i bytes = _mm_packus_epi16(lanes[0], lanes[1]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(x) * 3), _mm_shuffle_epi8(bytes, order));
  }
  return x;
}
#endif

void ConvertEightBit(CTiffDecoder* d) {
  VectorStep vector = NoVectorStep;
#ifdef BALU_BYTE_SHUFFLES
  if (d->pixelConverter.level >= SIMD_SSSE3) vector = CmykShuffled;
#endif
  ConvertRows(d, vector, CmykTail);
}

// 8- or 16-bit channels and whole-byte extra samples, which the general path
// would convert in doubles: read as bytes and computed in integers with the
// same result. With P = 2^s the general path forms 255 (1 - K/P) (1 - C/P);
// every step of it is exact in a double (K/P and 1 - K/P are dyadic with at
// most s significant bits, 255 (P - K) / P has at most s + 8, the product
// (P - C) (P - K) 255 / P^2 at most 2s + 8 = 40 of the 53), so its
// truncation is the integer quotient (P - C) (P - K) 255 >> 2s.
void ConvertWholeByteSamples(CTiffDecoder* d) {
  uint32_t bits = d->bitsPerSample;
  uint32_t bytes = bits / 8;
  size_t step = 4 * bytes + d->extraBitsPerPixel / 8;
  bool littleEndian = SampleIsLittleEndian(d, bits);
  uint64_t power = uint64_t(1) << bits;
  ForEachRow(d, [&](const uint8_t* in, uint8_t* out) {
    for (uint32_t x = 0; x < d->imageWidth; ++x, in += step, out += 3) {
      uint64_t v[4];
      for (uint32_t c = 0; c < 4; ++c)
        v[c] = bytes == 1 ? in[c] : LoadSample16(in + 2 * c, littleEndian);
      uint64_t light = (power - v[3]) * 255;
      out[2] = uint8_t((power - v[0]) * light >> 2 * bits);
      out[1] = uint8_t((power - v[1]) * light >> 2 * bits);
      out[0] = uint8_t((power - v[2]) * light >> 2 * bits);
    }
  });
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
  ForEachRow(d, [&](const uint8_t* row, uint8_t* out) {
    RowBits in = StartRow(row, d->bytesPerRow);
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
  });
}

}  // namespace

void ConvertCmyk(CTiffDecoder* d) {
  if (d->bitsPerSample == 8 && d->extraBitsPerPixel == 0)
    ConvertEightBit(d);
  else if ((d->bitsPerSample == 8 || d->bitsPerSample == 16) && d->extraBitsPerPixel % 8 == 0)
    ConvertWholeByteSamples(d);
  else
    ConvertGeneral(d);
}
