// LZW strips (code reader, string table, early change, Clear and
// EndOfInformation, output limits) and horizontal differencing, on a small
// image described by the input's first bytes (fuzz/fuzz_support.cpp,
// RunStripImage). The family byte: bit 0 Predictor 2; bits 1-4 the sample
// layout (odd depths included, which Predictor 2 must refuse); bits 5-6 the
// photometric variant.
//
// Each input is decoded twice more, once by the fast strip decoder and once
// by its plain reference (tests/harness/lzw_reference.cpp), which must agree
// on the result code, every byte of the row buffer and where the output
// stopped.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "tests/harness/references.h"

namespace {

void DescribeLzw(fuzz::CMiniTiff& tiff, const uint8_t* params) {
  const uint8_t family = params[5];
  tiff.Add(kTagCompression, fuzz::kShort, {kCompressionLzw});
  if (family & 1) tiff.Add(kTagPredictor, fuzz::kShort, {kPredictorHorizontal});
  fuzz::AddSamples(tiff, (family >> 1) & 15, (family >> 5) & 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::StripImage image = fuzz::BuildStripImage(data, size, 512, DescribeLzw);
  if (image.file.empty()) return 0;
  fuzz::CBalance balance;
  fuzz::DecodeUnguarded(image.file, image.convert, image.grow);
  balance.Check();

  const fuzz::DecodedRows fast = fuzz::DecodeRows(image.file, false, nullptr);
  const fuzz::DecodedRows reference =
      fuzz::DecodeRows(image.file, false, [](StripDecoder) -> StripDecoder { return DecodeLzwStripReference; });
  balance.Check();
  FUZZ_CHECK(fast.code == reference.code, "fast and reference LZW decoders give different codes");
  FUZZ_CHECK(fast.bytes == reference.bytes, "fast and reference LZW decoders give different rows");
  FUZZ_CHECK(fast.writeAt == reference.writeAt, "fast and reference LZW decoders stop apart");
  return 0;
}
