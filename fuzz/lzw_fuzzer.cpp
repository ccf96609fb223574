// LZW strips (code reader, string table, early change, Clear and
// EndOfInformation, output limits) and horizontal differencing, on a small
// image described by the input's first bytes (fuzz/fuzz_support.cpp,
// RunStripImage). The family byte: bit 0 Predictor 2; bits 1-4 the sample
// layout (odd depths included, which Predictor 2 must refuse); bits 5-6 the
// photometric variant.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"

namespace {

void DescribeLzw(fuzz::CMiniTiff& tiff, const uint8_t* params) {
  const uint8_t family = params[5];
  tiff.Add(259, fuzz::kShort, {5});
  if (family & 1) tiff.Add(317, fuzz::kShort, {2});
  fuzz::AddSamples(tiff, (family >> 1) & 15, (family >> 5) & 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::RunStripImage(data, size, 512, DescribeLzw);
  return 0;
}
