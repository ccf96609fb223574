// Adler-32 (RFC 1950 section 8.2). The sums are reduced once per block of
// kAdlerBlock bytes, the longest run whose sums cannot pass 32 bits.
#include <cstring>

#include "codecs/inflate.h"

namespace {

constexpr uint32_t kAdlerModulus = 65521;
constexpr size_t kAdlerBlock = 5552;
constexpr size_t kAdlerStep = 16;

}  // namespace

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t n) {
  uint32_t a = adler & 0xFFFF, b = adler >> 16;
  while (n > 0) {
    size_t block = n < kAdlerBlock ? n : kAdlerBlock;
    n -= block;
    // Sixteen bytes a step: b gains 16 times a, plus each byte weighted by
    // how many of the step's sums it enters.
    while (block >= kAdlerStep) {
      uint32_t sum = 0, weighted = 0;
      for (size_t i = 0; i < kAdlerStep; ++i) {
        sum += data[i];
        weighted += uint32_t(kAdlerStep - i) * data[i];
      }
      b += a * uint32_t(kAdlerStep) + weighted;
      a += sum;
      data += kAdlerStep;
      block -= kAdlerStep;
    }
    while (block > 0) {
      a += *data++;
      b += a;
      --block;
    }
    a %= kAdlerModulus;
    b %= kAdlerModulus;
  }
  return (b << 16) | a;
}
