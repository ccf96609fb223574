// CCITT strips on a bilevel image described by the input's first bytes
// (fuzz/fuzz_support.cpp, RunStripImage); the strip data is the fax code.
// The family byte: bits 0-1 the coding (0 modified Huffman, 1 Group 3
// one-dimensional, 2 Group 3 two-dimensional, 3 Group 4); bit 2 T4Options
// fill bits (which Group 3 takes without it too); bit 3 T4Options
// uncompressed mode; bits 4-5 the photometric
// interpretation (WhiteIsZero, BlackIsZero, palette with a ColorMap, palette
// without); bit 6 BitsPerSample stated rather than left to its default.
// With the driver's flags the length may be unstated, so rows are counted,
// and the row buffer grown or the rows measured on one row of storage.
//
// Each input is decoded twice more, once by the fast strip decoders and once
// by their bit-by-bit reference (codecs/fax_bitwise.cpp), which must agree on
// the result code, the rows counted and every byte of the row buffer.
#include <cstddef>
#include <cstdint>

#include "codecs/fax.h"
#include "fuzz/fuzz_support.h"

namespace {

void DescribeFax(fuzz::CMiniTiff& tiff, const uint8_t* params) {
  const uint8_t family = params[5];
  static const uint32_t compression[4] = {2, 3, 3, 4};
  const uint32_t coding = family & 3;
  tiff.Add(259, fuzz::kShort, {compression[coding]});
  uint32_t options = (coding == 2 ? 1u : 0u) | ((family & 4) ? 4u : 0u) | ((family & 8) ? 2u : 0u);
  if (compression[coding] == 3 || options) tiff.Add(292, fuzz::kLong, {options});
  static const uint32_t photometric[4] = {0, 1, 3, 3};
  const uint32_t variant = (family >> 4) & 3;
  tiff.Add(262, fuzz::kShort, {photometric[variant]});
  if (variant == 2) tiff.Add(320, fuzz::kShort, {0xFFFF, 0, 0x8000, 0, 0, 0x4000});
  if (family & 0x40) tiff.Add(258, fuzz::kShort, {1});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::StripImage image = fuzz::BuildStripImage(data, size, 4096, DescribeFax);
  if (image.file.empty()) return 0;
  fuzz::CBalance balance;
  fuzz::DecodeUnguarded(image.file, image.convert, image.grow);
  balance.Check();

  // SetUpCcitt takes the bit-by-bit counterpart when the slot holds one.
  const fuzz::DecodedRows fast = fuzz::DecodeRows(image.file, image.grow, nullptr);
  const fuzz::DecodedRows reference = fuzz::DecodeRows(image.file, image.grow, DecodeGroup4StripBitwise);
  balance.Check();
  FUZZ_CHECK(fast.code == reference.code, "fast and bit-by-bit fax decoders give different codes");
  FUZZ_CHECK(fast.rows == reference.rows, "fast and bit-by-bit fax decoders count different rows");
  FUZZ_CHECK(fast.bytes == reference.bytes, "fast and bit-by-bit fax decoders give different rows");
  return 0;
}
