#include "bitmap/converter.h"

#include "bitmap/bitmap.h"

namespace {

// What each converter takes from a pixel, in family order. ConvertIndexed
// shifts a 64-bit sample down to its top byte; ConvertRgb multiplies by 255
// in 64 bits (so 56 bits at most); ConvertCmyk keeps values and powers of
// two in 32 bits.
constexpr ConverterChoice kFamilies[] = {
    {CONVERTER_NONE, 0, 0, SIMD_PLAIN, nullptr},
    {CONVERTER_INDEXED, 1, 63, SIMD_PLAIN, ConvertIndexed},
    {CONVERTER_RGB, 3, 56, SIMD_PLAIN, ConvertRgb},
    {CONVERTER_CMYK, 4, 31, SIMD_PLAIN, ConvertCmyk},
};
constexpr uint32_t kFamilyCount = sizeof kFamilies / sizeof kFamilies[0];

constexpr bool InFamilyOrder() {
  for (uint32_t i = 0; i < kFamilyCount; ++i)
    if (kFamilies[i].family != i) return false;
  return true;
}
static_assert(InFamilyOrder(), "kFamilies is indexed by family");

}  // namespace

ConverterChoice ConverterAtLevel(ConverterFamily family, SimdLevel level) {
  if (family >= kFamilyCount || family == CONVERTER_NONE) return kFamilies[CONVERTER_NONE];
  ConverterChoice choice = kFamilies[family];
  choice.level = level;
  return choice;
}

ConverterChoice ChooseConverterFor(ConverterFamily family) {
  return ConverterAtLevel(family, BestSimdLevel());
}

// Every field against the family's row, so that a choice made anywhere but
// here, or changed since, is not taken for one.
bool IsKnownConverter(const ConverterChoice& c) {
  if (c.family >= kFamilyCount || c.family == CONVERTER_NONE || c.level >= kSimdLevels) return false;
  const ConverterChoice& row = kFamilies[c.family];
  return c.channels == row.channels && c.maxBits == row.maxBits && c.convert == row.convert;
}
