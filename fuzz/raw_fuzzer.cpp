// Uncompressed and PackBits strips, and the strip driver around them, on a
// small image described by the input's first bytes (fuzz/fuzz_support.cpp,
// RunStripImage). The family byte: bit 0 PackBits instead of no
// compression; bits 1-4 the sample layout; bits 5-6 the photometric variant;
// bit 7 a GrayResponseCurve (its unit from the top bits of the 8th byte).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

void DescribeRaw(fuzz::CMiniTiff& tiff, const uint8_t* params) {
  const uint8_t family = params[5];
  tiff.Add(kTagCompression, fuzz::kShort, {(family & 1) ? uint32_t(kCompressionPackBits) : uint32_t(kCompressionNone)});
  fuzz::AddSamples(tiff, (family >> 1) & 15, (family >> 5) & 3);
  if (family & 0x80) {
    // A GrayResponseCurve of 256 values (enough for every depth up to 8
    // bits) and its unit from the top bits of params[7]; 7 stands for 31,
    // where the unit's scale wraps to 0.
    const uint32_t unit = params[7] >> 5;
    std::vector<uint32_t> curve(256);
    for (uint32_t i = 0; i < 256; ++i) curve[i] = (i * 37u + params[7]) % 300u;
    tiff.Add(kTagGrayResponseUnit, fuzz::kShort, {unit == 7 ? 31u : unit});
    tiff.Add(kTagGrayResponseCurve, fuzz::kShort, curve);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::RunStripImage(data, size, 512, DescribeRaw);
  return 0;
}
