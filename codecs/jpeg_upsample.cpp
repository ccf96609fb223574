// Upsampling of the JPEG decoder's subsampled components to the frame's
// full resolution: the triangular filter (libjpeg's "fancy" upsampling,
// the one libtiff's RGB mode gets), each output sample 3/4 of the nearer
// input sample and 1/4 of the further one. The hard part is the rounding,
// which alternates between the two samples of a pair so that the error
// does not drift one way: +1 and +2 before the shift by 2 in one
// direction, +8 and +7 before the shift by 4 in two. At the component's
// edges (its own width and height, not the MCU's padding) the edge sample
// stands in for the missing neighbour.
//
// The vector steps (SSE2, baseline on x86-64, eight input samples a step;
// AVX2, sixteen) do the pairs whose neighbours are all inside the row, with
// the same integer formulas in 16-bit lanes; the plain code does the edges
// and what is left.
#include "codecs/jpeg_internal.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace jpeg {
namespace {

// Output sample x, when the row has it (the last pair may be cut off).
inline void Put(uint8_t* out, uint32_t outWidth, uint32_t x, uint32_t v) {
  if (x < outWidth) out[x] = uint8_t(v);
}

// The pairs of input samples i in [from, inWidth - 1) of H2V1, and the last.
void H2V1From(const uint8_t* in, uint32_t inWidth, uint8_t* out, uint32_t outWidth, uint32_t from) {
  const uint32_t last = inWidth - 1;
  for (uint32_t i = from; i < last; ++i) {
    const uint32_t near = 3u * in[i];
    Put(out, outWidth, 2 * i, (near + in[i - 1] + 1) >> 2);
    Put(out, outWidth, 2 * i + 1, (near + in[i + 1] + 2) >> 2);
  }
  Put(out, outWidth, 2 * last, (3u * in[last] + in[last - 1] + 1) >> 2);
  Put(out, outWidth, 2 * last + 1, in[last]);
}

inline uint32_t Column(const uint8_t* near, const uint8_t* far, uint32_t i) { return 3u * near[i] + far[i]; }

void H2V2From(const uint8_t* near, const uint8_t* far, uint32_t inWidth, uint8_t* out, uint32_t outWidth,
              uint32_t from) {
  const uint32_t last = inWidth - 1;
  for (uint32_t i = from; i < last; ++i) {
    const uint32_t current = 3 * Column(near, far, i);
    Put(out, outWidth, 2 * i, (current + Column(near, far, i - 1) + 8) >> 4);
    Put(out, outWidth, 2 * i + 1, (current + Column(near, far, i + 1) + 7) >> 4);
  }
  const uint32_t current = Column(near, far, last);
  Put(out, outWidth, 2 * last, (3 * current + Column(near, far, last - 1) + 8) >> 4);
  Put(out, outWidth, 2 * last + 1, (4 * current + 7) >> 4);
}

void H1V2From(const uint8_t* near, const uint8_t* far, uint32_t width, uint8_t* out, bool lower, uint32_t from) {
  const uint32_t bias = lower ? 2 : 1;
  for (uint32_t x = from; x < width; ++x) out[x] = uint8_t((3u * near[x] + far[x] + bias) >> 2);
}

// The first pair of a row at half the width (inWidth >= 2).
void H2V1First(const uint8_t* in, uint8_t* out, uint32_t outWidth) {
  Put(out, outWidth, 0, in[0]);
  Put(out, outWidth, 1, (3u * in[0] + in[1] + 2) >> 2);
}

void H2V2First(const uint8_t* near, const uint8_t* far, uint8_t* out, uint32_t outWidth) {
  const uint32_t current = Column(near, far, 0);
  Put(out, outWidth, 0, (4 * current + 8) >> 4);
  Put(out, outWidth, 1, (3 * current + Column(near, far, 1) + 7) >> 4);
}

#if defined(__x86_64__)

inline __m128i Load8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// Even and odd outputs of eight pairs (16-bit lanes) as 16 interleaved bytes.
inline void StorePairs(uint8_t* out, __m128i even, __m128i odd) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(even, _mm_slli_epi16(odd, 8)));
}

// Vector steps for input samples [1, n) while all of i - 1 .. i + 8 lie
// below inWidth - 1 (the last pair is the edge's); returns where they stopped.
uint32_t H2V1Vector(const uint8_t* in, uint32_t inWidth, uint8_t* out, uint32_t i) {
  const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2);
  for (; i + 8 < inWidth; i += 8) {
    const __m128i c = Load8(in + i);
    const __m128i near = _mm_add_epi16(c, _mm_add_epi16(c, c));
    const __m128i even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(near, Load8(in + i - 1)), one), 2);
    const __m128i odd = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(near, Load8(in + i + 1)), two), 2);
    StorePairs(out + 2 * i, even, odd);
  }
  return i;
}

inline __m128i Columns8(const uint8_t* near, const uint8_t* far) {
  const __m128i n = Load8(near);
  return _mm_add_epi16(_mm_add_epi16(n, _mm_add_epi16(n, n)), Load8(far));
}

uint32_t H2V2Vector(const uint8_t* near, const uint8_t* far, uint32_t inWidth, uint8_t* out, uint32_t i) {
  const __m128i eight = _mm_set1_epi16(8), seven = _mm_set1_epi16(7);
  for (; i + 8 < inWidth; i += 8) {
    const __m128i c = Columns8(near + i, far + i);
    const __m128i current = _mm_add_epi16(c, _mm_add_epi16(c, c));
    const __m128i left = Columns8(near + i - 1, far + i - 1), right = Columns8(near + i + 1, far + i + 1);
    const __m128i even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(current, left), eight), 4);
    const __m128i odd = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(current, right), seven), 4);
    StorePairs(out + 2 * i, even, odd);
  }
  return i;
}

uint32_t H1V2Vector(const uint8_t* near, const uint8_t* far, uint32_t width, uint8_t* out, bool lower,
                    uint32_t x) {
  const __m128i bias = _mm_set1_epi16(lower ? 2 : 1);
  for (; x + 8 <= width; x += 8) {
    const __m128i n = Load8(near + x);
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(n, _mm_add_epi16(n, n)), _mm_add_epi16(Load8(far + x), bias));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(_mm_srli_epi16(sum, 2), sum));
  }
  return x;
}

#endif

void H2V1Plain(const uint8_t* in, uint32_t inWidth, uint8_t* out, uint32_t outWidth) {
  H2V1First(in, out, outWidth);
  H2V1From(in, inWidth, out, outWidth, 1);
}

void H2V2Plain(const uint8_t* near, const uint8_t* far, uint32_t inWidth, uint8_t* out, uint32_t outWidth) {
  H2V2First(near, far, out, outWidth);
  H2V2From(near, far, inWidth, out, outWidth, 1);
}

void H1V2Plain(const uint8_t* near, const uint8_t* far, uint32_t width, uint8_t* out, bool lower) {
  H1V2From(near, far, width, out, lower, 0);
}

#if defined(__x86_64__)

void H2V1Sse2(const uint8_t* in, uint32_t inWidth, uint8_t* out, uint32_t outWidth) {
  H2V1First(in, out, outWidth);
  H2V1From(in, inWidth, out, outWidth, H2V1Vector(in, inWidth, out, 1));
}

void H2V2Sse2(const uint8_t* near, const uint8_t* far, uint32_t inWidth, uint8_t* out, uint32_t outWidth) {
  H2V2First(near, far, out, outWidth);
  H2V2From(near, far, inWidth, out, outWidth, H2V2Vector(near, far, inWidth, out, 1));
}

void H1V2Sse2(const uint8_t* near, const uint8_t* far, uint32_t width, uint8_t* out, bool lower) {
  H1V2From(near, far, width, out, lower, H1V2Vector(near, far, width, out, lower, 0));
}

constexpr UpsampleSteps kSse2Steps = {H2V1Sse2, H2V2Sse2, H1V2Sse2};

// AVX2: sixteen input samples a step, then the SSE2 steps and the plain
// code for the rest.
#define BALU_AVX2 __attribute__((target("avx2")))

BALU_AVX2 inline __m256i Load16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

BALU_AVX2 inline void StorePairs16(uint8_t* out, __m256i even, __m256i odd) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_or_si256(even, _mm256_slli_epi16(odd, 8)));
}

BALU_AVX2 inline __m256i Columns16(const uint8_t* near, const uint8_t* far) {
  const __m256i n = Load16(near);
  return _mm256_add_epi16(_mm256_add_epi16(n, _mm256_add_epi16(n, n)), Load16(far));
}

BALU_AVX2 void H2V1Avx2(const uint8_t* in, uint32_t inWidth, uint8_t* out, uint32_t outWidth) {
  H2V1First(in, out, outWidth);
  uint32_t i = 1;
  const __m256i one = _mm256_set1_epi16(1), two = _mm256_set1_epi16(2);
  for (; i + 16 < inWidth; i += 16) {
    const __m256i c = Load16(in + i);
    const __m256i near = _mm256_add_epi16(c, _mm256_add_epi16(c, c));
    const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(near, Load16(in + i - 1)), one), 2);
    const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(near, Load16(in + i + 1)), two), 2);
    StorePairs16(out + 2 * i, even, odd);
  }
  H2V1From(in, inWidth, out, outWidth, H2V1Vector(in, inWidth, out, i));
}

BALU_AVX2 void H2V2Avx2(const uint8_t* near, const uint8_t* far, uint32_t inWidth, uint8_t* out,
                        uint32_t outWidth) {
  H2V2First(near, far, out, outWidth);
  uint32_t i = 1;
  const __m256i eight = _mm256_set1_epi16(8), seven = _mm256_set1_epi16(7);
  for (; i + 16 < inWidth; i += 16) {
    const __m256i c = Columns16(near + i, far + i);
    const __m256i current = _mm256_add_epi16(c, _mm256_add_epi16(c, c));
    const __m256i left = Columns16(near + i - 1, far + i - 1), right = Columns16(near + i + 1, far + i + 1);
    const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(current, left), eight), 4);
    const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(current, right), seven), 4);
    StorePairs16(out + 2 * i, even, odd);
  }
  H2V2From(near, far, inWidth, out, outWidth, H2V2Vector(near, far, inWidth, out, i));
}

BALU_AVX2 void H1V2Avx2(const uint8_t* near, const uint8_t* far, uint32_t width, uint8_t* out, bool lower) {
  uint32_t x = 0;
  const __m256i bias = _mm256_set1_epi16(lower ? 2 : 1);
  for (; x + 16 <= width; x += 16) {
    const __m256i n = Load16(near + x);
    const __m256i sum =
        _mm256_add_epi16(_mm256_add_epi16(n, _mm256_add_epi16(n, n)), _mm256_add_epi16(Load16(far + x), bias));
    const __m256i v = _mm256_srli_epi16(sum, 2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                     _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  }
  H1V2From(near, far, width, out, lower, H1V2Vector(near, far, width, out, lower, x));
}

constexpr UpsampleSteps kAvx2Steps = {H2V1Avx2, H2V2Avx2, H1V2Avx2};

#endif

constexpr UpsampleSteps kPlainSteps = {H2V1Plain, H2V2Plain, H1V2Plain};

}  // namespace

void UpsampleH2V1Replicate(const uint8_t* in, uint8_t* out, uint32_t outWidth) {
  for (uint32_t x = 0; x < outWidth; ++x) out[x] = in[x >> 1];
}

const UpsampleSteps& UpsampleAt(SimdLevel level) {
#if defined(__x86_64__)
  if (level >= SIMD_AVX2) return kAvx2Steps;
  if (level != SIMD_PLAIN) return kSse2Steps;
#endif
  (void)level;
  return kPlainSteps;
}

}  // namespace jpeg
