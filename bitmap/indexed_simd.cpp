// Vector steps of the bilevel, grey and palette converter (see
// bitmap/indexed_simd.h), compiled for each level by target attributes so
// that one module runs on any x86-64 processor.
//
// Output byte o of a group of pixels belongs to pixel o / 3 and is its
// blue, green or red byte by o % 3. Every step below works from that: a
// shuffle brings each output byte the input byte or bit of its pixel, and
// the colour comes from a pattern of the group's bytes. The groups are 48,
// 96 or 192 bytes, whole pixels each, so the patterns line up with every
// group of a row.
#include "bitmap/indexed_simd.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstring>

namespace {

// Lane tables for groups of up to 64 pixels (192 output bytes), entry o
// for output byte o.
struct LaneTables {
  alignas(64) uint8_t bitByte[192];   // the input byte holding pixel o / 3's bit, from the group's start
  alignas(64) uint8_t bitMask[192];   // that bit
  alignas(64) uint8_t pixel[192];     // o / 3
  // Interleaving three planes of 16 bytes into 48: the plane byte for
  // output byte o when o % 3 is the plane's component, else 0x80 (zero).
  alignas(16) uint8_t fromPlane[3][48];
  // Interleaving three planes of 64 bytes into 192 with two permutes:
  // blue and green by index into the pair (green at 64 and up), then red.
  alignas(64) uint8_t blueGreen[192];
  uint64_t redLanes[3];               // bits of the output bytes that take red
};

constexpr LaneTables MakeLaneTables() {
  LaneTables t{};
  for (uint32_t o = 0; o < 192; ++o) {
    const uint32_t p = o / 3, c = o % 3;
    t.bitByte[o] = uint8_t(p / 8);
    t.bitMask[o] = uint8_t(0x80u >> (p % 8));
    t.pixel[o] = uint8_t(p);
    if (o < 48)
      for (uint32_t plane = 0; plane < 3; ++plane) t.fromPlane[plane][o] = c == plane ? uint8_t(p) : 0x80;
    t.blueGreen[o] = uint8_t(c == 1 ? 64 + p % 64 : p % 64);
    if (c == 2) t.redLanes[o / 64] |= 1ull << (o % 64);
  }
  return t;
}

constexpr LaneTables kLanes = MakeLaneTables();
static_assert(kLanes.bitByte[191] == 7 && kLanes.bitMask[5] == 0x40, "lane tables");

inline uint32_t Load16Bits(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// ---- SSSE3: 16 bytes a vector

// 16 pixels (two input bytes) a step, three stores.
__attribute__((target("ssse3"))) uint32_t OneBitSsse3(const uint8_t* in, uint8_t* out,
                                                      uint32_t width, const uint8_t* patterns) {
  const uint8_t* c0 = patterns;
  const uint8_t* c1 = patterns + kPatternBytes;
  __m128i base[3], diff[3], source[3], mask[3];
  for (int j = 0; j < 3; ++j) {
    base[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c0 + 16 * j));
    diff[j] = _mm_xor_si128(base[j], _mm_loadu_si128(reinterpret_cast<const __m128i*>(c1 + 16 * j)));
    source[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLanes.bitByte + 16 * j));
    mask[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLanes.bitMask + 16 * j));
  }
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16, in += 2, out += 48) {
    const __m128i v = _mm_cvtsi32_si128(int(Load16Bits(in)));
    for (int j = 0; j < 3; ++j) {
      __m128i bits = _mm_and_si128(_mm_shuffle_epi8(v, source[j]), mask[j]);
      __m128i set = _mm_cmpeq_epi8(bits, mask[j]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j),
                       _mm_xor_si128(base[j], _mm_and_si128(set, diff[j])));
    }
  }
  return x;
}

// 16 pixels a step: each byte three times.
__attribute__((target("ssse3"))) uint32_t GreyRampSsse3(const uint8_t* in, uint8_t* out,
                                                        uint32_t width, uint8_t flip) {
  const __m128i f = _mm_set1_epi8(char(flip));
  __m128i spread[3];
  for (int j = 0; j < 3; ++j)
    spread[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLanes.pixel + 16 * j));
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16, in += 16, out += 48) {
    const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), f);
    for (int j = 0; j < 3; ++j)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j), _mm_shuffle_epi8(v, spread[j]));
  }
  return x;
}

// 48 bytes from three planes of 16 pixels.
__attribute__((target("ssse3"), always_inline)) inline void Interleave16(__m128i b, __m128i g, __m128i r,
                                                                         uint8_t* out) {
  for (int j = 0; j < 3; ++j) {
    const __m128i* from = reinterpret_cast<const __m128i*>(kLanes.fromPlane[0] + 16 * j);
    __m128i v = _mm_shuffle_epi8(b, _mm_loadu_si128(from));
    v = _mm_or_si128(v, _mm_shuffle_epi8(g, _mm_loadu_si128(from + 3)));
    v = _mm_or_si128(v, _mm_shuffle_epi8(r, _mm_loadu_si128(from + 6)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j), v);
  }
}

// 32 pixels (16 input bytes) a step: indices from the nibbles, high first,
// then each plane looked up by byte shuffle.
__attribute__((target("ssse3"))) uint32_t FourBitSsse3(const uint8_t* in, uint8_t* out,
                                                       uint32_t width, const uint8_t* planes) {
  const __m128i blue = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes));
  const __m128i green = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + 16));
  const __m128i red = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + 32));
  const __m128i low = _mm_set1_epi8(0x0F);
  uint32_t x = 0;
  for (; x + 32 <= width; x += 32, in += 16, out += 96) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low), lo = _mm_and_si128(v, low);
    const __m128i index[2] = {_mm_unpacklo_epi8(hi, lo), _mm_unpackhi_epi8(hi, lo)};
    for (int h = 0; h < 2; ++h)
      Interleave16(_mm_shuffle_epi8(blue, index[h]), _mm_shuffle_epi8(green, index[h]),
                   _mm_shuffle_epi8(red, index[h]), out + 48 * h);
  }
  return x;
}

const IndexedSteps kSsse3 = {OneBitSsse3, nullptr, GreyRampSsse3, FourBitSsse3};

// ---- AVX2: 32 bytes a vector. Byte shuffles stay within 16-byte halves,
// so each half is given the step's input bytes.

// 32 pixels (four input bytes) a step.
__attribute__((target("avx2"))) uint32_t OneBitAvx2(const uint8_t* in, uint8_t* out, uint32_t width,
                                                    const uint8_t* patterns) {
  const uint8_t* c0 = patterns;
  const uint8_t* c1 = patterns + kPatternBytes;
  __m256i base[3], diff[3], source[3], mask[3];
  for (int j = 0; j < 3; ++j) {
    base[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c0 + 32 * j));
    diff[j] = _mm256_xor_si256(base[j], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c1 + 32 * j)));
    source[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLanes.bitByte + 32 * j));
    mask[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLanes.bitMask + 32 * j));
  }
  uint32_t x = 0;
  for (; x + 32 <= width; x += 32, in += 4, out += 96) {
    int32_t word;
    std::memcpy(&word, in, 4);
    const __m256i v = _mm256_set1_epi32(word);
    for (int j = 0; j < 3; ++j) {
      __m256i bits = _mm256_and_si256(_mm256_shuffle_epi8(v, source[j]), mask[j]);
      __m256i set = _mm256_cmpeq_epi8(bits, mask[j]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j),
                          _mm256_blendv_epi8(base[j], _mm256_xor_si256(base[j], diff[j]), set));
    }
  }
  return x;
}

const IndexedSteps kAvx2 = {OneBitAvx2, nullptr, GreyRampSsse3, FourBitSsse3};

// ---- AVX-512 BW and VBMI: 64 bytes a vector, byte permutes across it.

#define BALU_AVX512 "avx512f,avx512bw,avx512vbmi"

// A permute of v's bytes by index (the masked form, whose unused lanes are
// defined, so that the compiler sees no uninitialised value).
__attribute__((target(BALU_AVX512), always_inline)) inline __m512i Permute(__m512i index, __m512i v) {
  return _mm512_maskz_permutexvar_epi8(~0ull, index, v);
}

// 64 pixels (eight input bytes) a step; the bits select between the two
// colour patterns through a mask register.
__attribute__((target(BALU_AVX512))) uint32_t OneBitAvx512(const uint8_t* in, uint8_t* out,
                                                           uint32_t width, const uint8_t* patterns) {
  const uint8_t* c0 = patterns;
  const uint8_t* c1 = patterns + kPatternBytes;
  __m512i zero[3], one[3], source[3], mask[3];
  for (int j = 0; j < 3; ++j) {
    zero[j] = _mm512_loadu_si512(c0 + 64 * j);
    one[j] = _mm512_loadu_si512(c1 + 64 * j);
    source[j] = _mm512_loadu_si512(kLanes.bitByte + 64 * j);
    mask[j] = _mm512_loadu_si512(kLanes.bitMask + 64 * j);
  }
  uint32_t x = 0;
  for (; x + 64 <= width; x += 64, in += 8, out += 192) {
    int64_t word;
    std::memcpy(&word, in, 8);
    const __m512i v = _mm512_set1_epi64(word);
    for (int j = 0; j < 3; ++j) {
      __mmask64 set = _mm512_test_epi8_mask(_mm512_shuffle_epi8(v, source[j]), mask[j]);
      _mm512_storeu_si512(out + 64 * j, _mm512_mask_blend_epi8(set, zero[j], one[j]));
    }
  }
  return x;
}

// 192 bytes from three planes of 64 pixels.
__attribute__((target(BALU_AVX512), always_inline)) inline void Interleave64(__m512i b, __m512i g,
                                                                             __m512i r, uint8_t* out) {
  for (int j = 0; j < 3; ++j) {
    const __m512i bg = _mm512_loadu_si512(kLanes.blueGreen + 64 * j);
    const __m512i p = _mm512_loadu_si512(kLanes.pixel + 64 * j);
    // kLanes.pixel holds o / 3 for the whole group; a permute takes its low six bits.
    __m512i v = _mm512_permutex2var_epi8(b, bg, g);
    v = _mm512_mask_permutexvar_epi8(v, kLanes.redLanes[j], p, r);
    _mm512_storeu_si512(out + 64 * j, v);
  }
}

// One plane of 256 entries looked up for 64 indices: the low seven bits
// pick from a pair of 64-byte quarters, the top bit the pair.
__attribute__((target(BALU_AVX512), always_inline)) inline __m512i LookUp256(const __m512i* plane,
                                                                             __m512i index) {
  const __m512i low = _mm512_permutex2var_epi8(plane[0], index, plane[1]);
  const __m512i high = _mm512_permutex2var_epi8(plane[2], index, plane[3]);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), low, high);
}

__attribute__((target(BALU_AVX512))) uint32_t EightBitAvx512(const uint8_t* in, uint8_t* out,
                                                             uint32_t width, const uint8_t* planes) {
  __m512i table[3][4];
  for (int c = 0; c < 3; ++c)
    for (int q = 0; q < 4; ++q) table[c][q] = _mm512_loadu_si512(planes + 256 * c + 64 * q);
  uint32_t x = 0;
  for (; x + 64 <= width; x += 64, in += 64, out += 192) {
    const __m512i index = _mm512_loadu_si512(in);
    Interleave64(LookUp256(table[0], index), LookUp256(table[1], index), LookUp256(table[2], index), out);
  }
  return x;
}

__attribute__((target(BALU_AVX512))) uint32_t GreyRampAvx512(const uint8_t* in, uint8_t* out,
                                                             uint32_t width, uint8_t flip) {
  const __m512i f = _mm512_set1_epi8(char(flip));
  __m512i spread[3];
  for (int j = 0; j < 3; ++j) spread[j] = _mm512_loadu_si512(kLanes.pixel + 64 * j);
  uint32_t x = 0;
  for (; x + 64 <= width; x += 64, in += 64, out += 192) {
    const __m512i v = _mm512_xor_si512(_mm512_loadu_si512(in), f);
    for (int j = 0; j < 3; ++j) _mm512_storeu_si512(out + 64 * j, Permute(spread[j], v));
  }
  return x;
}

// 64 pixels (32 input bytes) a step: the nibbles spread to one index byte
// each, high nibble first, then one permute per plane of 16 entries.
__attribute__((target(BALU_AVX512))) uint32_t FourBitAvx512(const uint8_t* in, uint8_t* out,
                                                            uint32_t width, const uint8_t* planes) {
  __m512i table[3];
  for (int c = 0; c < 3; ++c)
    table[c] = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + 16 * c)));
  // Index byte i takes input byte i / 2, whose high nibble is shifted down
  // for even i.
  alignas(64) uint8_t half[64];
  for (int i = 0; i < 64; ++i) half[i] = uint8_t(i / 2);
  const __m512i spread = _mm512_loadu_si512(half);
  const __m512i low = _mm512_set1_epi8(0x0F);
  const __mmask64 even = 0x5555555555555555ull;
  uint32_t x = 0;
  for (; x + 64 <= width; x += 64, in += 32, out += 192) {
    const __m512i v =
        Permute(spread, _mm512_maskz_loadu_epi8(0xFFFFFFFFull, in));  // 32 bytes, the rest zero
    __m512i index = _mm512_mask_blend_epi8(even, v, _mm512_srli_epi16(v, 4));
    index = _mm512_and_si512(index, low);
    Interleave64(_mm512_shuffle_epi8(table[0], index), _mm512_shuffle_epi8(table[1], index),
                 _mm512_shuffle_epi8(table[2], index), out);
  }
  return x;
}

const IndexedSteps kAvx512 = {OneBitAvx512, EightBitAvx512, GreyRampAvx512, FourBitAvx512};

}  // namespace

const IndexedSteps* IndexedStepsAt(SimdLevel level) {
  switch (level) {
    case SIMD_SSSE3: return &kSsse3;
    case SIMD_AVX2: return &kAvx2;
    case SIMD_AVX512: return &kAvx512;
    default: return nullptr;
  }
}

#else

const IndexedSteps* IndexedStepsAt(SimdLevel) { return nullptr; }

#endif
