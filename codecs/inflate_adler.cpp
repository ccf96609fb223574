// Adler-32 (RFC 1950 section 8.2). The sums are reduced once per block of
// at most kAdlerBlock bytes, the longest run whose sums cannot pass 32 bits.
//
// Within a block, 32 bytes a step in SSE2 lanes: the first sum gains the
// bytes (psadbw); the second gains 32 times the first sum as it stood
// before the step, plus each byte weighted by how many of the step's sums
// it enters (32 down to 1, pmaddwd on the bytes widened to 16 bits). The
// "32 times the first sum" is gathered as a lane sum of the first sums
// before each step, multiplied once at the end of the block. Where the
// processor has AVX2, the same steps in one 32-byte lane (psadbw, then
// pmaddubsw on the bytes and pmaddwd to widen): the same sums, so the same
// result.
#include <cstring>

#include "codecs/inflate.h"
#include "filter/cpu_features.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define BALU_ADLER_AVX2 1
#endif

namespace {

constexpr uint32_t kAdlerModulus = 65521;
constexpr size_t kAdlerBlock = 5552;
constexpr size_t kAdlerStep = 32;
constexpr uint32_t kAdlerHalf = 16;

uint32_t Reduce(uint32_t sum) { return sum % kAdlerModulus; }

#if defined(__SSE2__)
uint32_t LaneSum(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return uint32_t(_mm_cvtsi128_si32(v));
}

// Whole steps of one block; returns the bytes taken.
size_t BlockSteps(const uint8_t* data, size_t n, uint32_t& a, uint32_t& b) {
  const size_t steps = n / kAdlerStep;
  if (steps == 0) return 0;
  const __m128i zero = _mm_setzero_si128();
  const __m128i weightsHigh = _mm_set_epi16(25, 26, 27, 28, 29, 30, 31, 32);  // bytes 0-7
  const __m128i weightsHigh2 = _mm_set_epi16(17, 18, 19, 20, 21, 22, 23, 24);  // bytes 8-15
  const __m128i weightsLow = _mm_set_epi16(9, 10, 11, 12, 13, 14, 15, 16);      // bytes 16-23
  const __m128i weightsLow2 = _mm_set_epi16(1, 2, 3, 4, 5, 6, 7, 8);            // bytes 24-31
  __m128i sums = zero, before = zero, weighted = zero;
  for (size_t k = 0; k < steps; ++k) {
    __m128i first, second;
    std::memcpy(&first, data, sizeof first);
    std::memcpy(&second, data + kAdlerHalf, sizeof second);
    data += kAdlerStep;
    before = _mm_add_epi32(before, sums);
    sums = _mm_add_epi32(sums, _mm_add_epi32(_mm_sad_epu8(first, zero), _mm_sad_epu8(second, zero)));
    weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(first, zero), weightsHigh));
    weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(first, zero), weightsHigh2));
    weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(second, zero), weightsLow));
    weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(second, zero), weightsLow2));
  }
  b += uint32_t(steps * kAdlerStep) * a + uint32_t(kAdlerStep) * LaneSum(before) + LaneSum(weighted);
  a += LaneSum(sums);
  return steps * kAdlerStep;
}
#else
size_t BlockSteps(const uint8_t*, size_t, uint32_t&, uint32_t&) { return 0; }
#endif

#if defined(BALU_ADLER_AVX2)
__attribute__((target("avx2"))) uint32_t LaneSum256(__m256i v) {
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
  return uint32_t(_mm_cvtsi128_si32(x));
}

__attribute__((target("avx2"))) size_t BlockStepsAvx2(const uint8_t* data, size_t n, uint32_t& a, uint32_t& b) {
  const size_t steps = n / kAdlerStep;
  if (steps == 0) return 0;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  // Byte k of a step enters 32 - k of its sums.
  const __m256i weights = _mm256_set_epi8(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                          21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32);
  __m256i sums = zero, before = zero, weighted = zero;
  for (size_t k = 0; k < steps; ++k) {
    __m256i v;
    std::memcpy(&v, data, sizeof v);
    data += kAdlerStep;
    before = _mm256_add_epi32(before, sums);
    sums = _mm256_add_epi32(sums, _mm256_sad_epu8(v, zero));
    // Pairs of byte * weight are at most 2 * 255 * 32, inside 16 bits.
    weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
  }
  b += uint32_t(steps * kAdlerStep) * a + uint32_t(kAdlerStep) * LaneSum256(before) + LaneSum256(weighted);
  a += LaneSum256(sums);
  return steps * kAdlerStep;
}
#endif

typedef size_t (*StepsFn)(const uint8_t* data, size_t n, uint32_t& a, uint32_t& b);

StepsFn ChooseSteps(SimdLevel level) {
#if defined(BALU_ADLER_AVX2)
  if (level >= SIMD_AVX2) return BlockStepsAvx2;
#endif
  (void)level;
  return BlockSteps;
}

}  // namespace

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t n) { return Adler32At(BestSimdLevel(), adler, data, n); }

uint32_t Adler32At(SimdLevel level, uint32_t adler, const uint8_t* data, size_t n) {
  const StepsFn steps = ChooseSteps(level);
  uint32_t a = adler & 0xFFFF, b = adler >> 16;
  while (n > 0) {
    size_t block = n < kAdlerBlock ? n : kAdlerBlock;
    n -= block;
    const size_t taken = steps(data, block, a, b);
    data += taken;
    block -= taken;
    while (block > 0) {
      a += *data++;
      b += a;
      --block;
    }
    a = Reduce(a);
    b = Reduce(b);
  }
  return (b << 16) | a;
}
