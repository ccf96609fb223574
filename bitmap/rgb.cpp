// RGB pixels. Each channel v of s bits becomes v x 255 / 2^s: the divisor
// is the power of two, not 2^s - 1, so a full 8-bit or deeper channel gives
// 254 and a full 1-bit channel 127. The fast path takes 8-bit channels as
// they are and steps over whole-byte extra samples (alpha); 16-bit channels
// on byte boundaries are read as bytes; the general path reads any size.
//
// 8-bit rows without extra samples or with one (RGBA), and 16-bit rows
// without, are reordered 16 bytes at a time with SSSE3 byte shuffles where
// the processor has them, 8-bit ones 64 bytes at a time with AVX-512 byte
// permutes where it has those (the level of the converter slot, as for the
// indexed converter; every level gives the same bytes). A vector step
// stores 16 bytes of which only some are its pixels; the rest is written
// again by the next step. Vector steps therefore end while a few pixels
// remain (six; nine for 16 bits), so that neither a load nor a store passes
// the row's last pixel and the bytes after it are never touched.
#include "bitmap/bitmap.h"
#include "bitmap/layout.h"
#include "bitmap/samples.h"
#include "tiff/decoder.h"

#ifdef BALU_BYTE_SHUFFLES
#include <immintrin.h>
#endif

namespace {

// Pixels from x on, each step bytes apart.
void ReorderTail(const uint8_t* in, uint8_t* out, uint32_t x, uint32_t width, size_t step) {
  in += x * step;
  out += size_t(x) * 3;
  for (; x < width; ++x, in += step, out += 3) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
  }
}

#ifdef BALU_BYTE_SHUFFLES
// Five pixels per step: bytes 0..14 are reversed in threes.
__attribute__((target("ssse3"))) uint32_t ReorderRgbShuffled(const uint8_t* in, uint8_t* out,
                                                             uint32_t width) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  uint32_t x = 0;
  for (; x + 6 <= width; x += 5) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + size_t(x) * 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(x) * 3), _mm_shuffle_epi8(v, order));
  }
  return x;
}

// Four pixels per step: of each four bytes the first three, reversed.
__attribute__((target("ssse3"))) uint32_t ReorderRgbaShuffled(const uint8_t* in, uint8_t* out,
                                                              uint32_t width) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  uint32_t x = 0;
  for (; x + 6 <= width; x += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + size_t(x) * 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(x) * 3), _mm_shuffle_epi8(v, order));
  }
  return x;
}

// 16-bit RGB, eight pixels per step: v x 255 >> 16 is the high half of the
// 16 x 16-bit product, one multiply for eight values. The 24 bytes that
// result are reversed in threes by two shuffled stores, of bytes 0..15 and
// of bytes 9..24; the second puts right the 16th byte of the first, and its
// own last byte is the next step's. 48 bytes are loaded, so steps end while
// nine pixels remain.
__attribute__((target("ssse3"))) uint32_t ScaleRgb16Shuffled(const uint8_t* in, uint8_t* out,
                                                             uint32_t width, bool littleEndian) {
  const __m128i scale = _mm_set1_epi16(255);
  const __m128i first = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  const __m128i second = _mm_setr_epi8(3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13, -1);
  uint32_t x = 0;
  for (; x + 9 <= width; x += 8) {
    const uint8_t* p = in + size_t(x) * 6;
    __m128i v[3];
    for (int i = 0; i < 3; ++i) {
      v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      if (!littleEndian) v[i] = _mm_or_si128(_mm_slli_epi16(v[i], 8), _mm_srli_epi16(v[i], 8));
      v[i] = _mm_mulhi_epu16(v[i], scale);
    }
    __m128i low = _mm_packus_epi16(v[0], v[1]);       // bytes 0..15
    __m128i high = _mm_packus_epi16(v[2], v[2]);      // bytes 16..23
    __m128i middle = _mm_alignr_epi8(high, low, 8);   // bytes 8..23
    uint8_t* o = out + size_t(x) * 3;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(low, first));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 9), _mm_shuffle_epi8(middle, second));
  }
  return x;
}

#define BALU_AVX512 "avx512f,avx512bw,avx512vbmi"

// The same 64 bytes at a time with byte permutes (AVX-512 VBMI): 21 pixels
// a step from 63 bytes, 16 from 64 with alpha. 64 bytes are loaded and
// stored, so steps end while 22 pixels remain.
constexpr uint32_t kWideMargin = 22;

struct WideOrders {
  uint8_t rgb[64], rgba[64];
};

constexpr WideOrders MakeWideOrders() {
  WideOrders w{};
  for (uint32_t o = 0; o < 64; ++o) {
    const uint32_t p = o / 3, c = o % 3;
    w.rgb[o] = uint8_t(o < 63 ? 3 * p + 2 - c : 63);
    w.rgba[o] = uint8_t(o < 48 ? 4 * p + 2 - c : 63);
  }
  return w;
}

constexpr WideOrders kWideOrders = MakeWideOrders();

__attribute__((target(BALU_AVX512))) uint32_t ReorderWide(const uint8_t* in, uint8_t* out, uint32_t width,
                                                          const uint8_t* order, uint32_t inStep,
                                                          uint32_t pixels) {
  const __m512i o = _mm512_loadu_si512(order);
  uint32_t x = 0;
  for (; x + kWideMargin <= width; x += pixels) {
    const __m512i v = _mm512_loadu_si512(in + size_t(x) * inStep);
    _mm512_storeu_si512(out + size_t(x) * 3, _mm512_maskz_permutexvar_epi8(~0ull, o, v));
  }
  return x;
}

uint32_t ReorderRgbWide(const uint8_t* in, uint8_t* out, uint32_t width) {
  return ReorderWide(in, out, width, kWideOrders.rgb, 3, 21);
}

uint32_t ReorderRgbaWide(const uint8_t* in, uint8_t* out, uint32_t width) {
  return ReorderWide(in, out, width, kWideOrders.rgba, 4, 16);
}

#endif

void ConvertEightBit(CTiffDecoder* d, SimdLevel level) {
  size_t step = 3 + size_t(d->extraBitsPerPixel / 8);
  VectorStep vector = NoVectorStep;
#ifdef BALU_BYTE_SHUFFLES
  if ((step == 3 || step == 4) && level >= SIMD_AVX512)
    vector = step == 3 ? ReorderRgbWide : ReorderRgbaWide;
  else if ((step == 3 || step == 4) && level >= SIMD_SSSE3)
    vector = step == 3 ? ReorderRgbShuffled : ReorderRgbaShuffled;
#endif
  ConvertRows(d, vector, [step](const uint8_t* in, uint8_t* out, uint32_t x, uint32_t width) {
    ReorderTail(in, out, x, width, step);
  });
}

// 16-bit channels and whole-byte extra samples: every channel starts on a
// byte. Values are read in the file's byte order, as ReadSample does.
void ConvertSixteenBit(CTiffDecoder* d, SimdLevel level) {
  size_t step = 6 + size_t(d->extraBitsPerPixel / 8);
  bool littleEndian = SampleIsLittleEndian(d, 16);
  [[maybe_unused]] bool shuffled = step == 6 && level >= SIMD_SSSE3;
  auto vector = [&](const uint8_t* in, uint8_t* out, uint32_t width) -> uint32_t {
#ifdef BALU_BYTE_SHUFFLES
    if (shuffled) return ScaleRgb16Shuffled(in, out, width, littleEndian);
#endif
    return 0;
  };
  ConvertRows(d, vector, [&](const uint8_t* in, uint8_t* out, uint32_t x, uint32_t width) {
    in += x * step;
    out += size_t(x) * 3;
    for (; x < width; ++x, in += step, out += 3) {
      uint32_t red = LoadSample16(in, littleEndian) * 255 >> 16;
      uint32_t green = LoadSample16(in + 2, littleEndian) * 255 >> 16;
      uint32_t blue = LoadSample16(in + 4, littleEndian) * 255 >> 16;
      PutPixel(out, BgrWord(blue, green, red));
    }
  });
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
  ForEachRow(d, [&](const uint8_t* row, uint8_t* out) {
    RowBits in = StartRow(row, d->bytesPerRow);
    for (uint32_t x = 0; x < d->imageWidth; ++x, out += 3) {
      for (uint32_t c = 0; c < 3; ++c) {
        uint64_t v = ReadSample(&in, bits[c], littleEndian[c]);
        out[2 - c] = uint8_t(v * 255 >> bits[c]);  // red, green, blue into BGR
      }
      SkipBits(&in, d->extraBitsPerPixel);
    }
  });
}

}  // namespace

void ConvertRgb(CTiffDecoder* d) {
  const SimdLevel level = d->pixelConverter.level;
  if (d->planesInPlace) return ConvertRgbPlanes(d);
  if (d->bitsPerSample == 8 && d->extraBitsPerPixel % 8 == 0)
    ConvertEightBit(d, level);
  else if (d->bitsPerSample == 16 && d->extraBitsPerPixel % 8 == 0)
    ConvertSixteenBit(d, level);
  else
    ConvertGeneral(d);
}
