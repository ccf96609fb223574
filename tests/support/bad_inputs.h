// The bad-input catalogue: the classic failures of TIFF decoders, each a
// small file built from a recipe, with the codes the two exported functions
// must return for it (a set where more than one outcome is sound) and,
// where the result is an image, a check of it. test_robustness runs every
// row through the module; test_tif2bmp compares tif2bmp info's verdict with
// the module's over the same rows.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"

namespace test {

// ---- Recipes the catalogue is built from, for other fixtures too

// An image description without strips: ImageWidth, ImageLength,
// BitsPerSample (one value per sample), Compression, PhotometricInterpretation
// and SamplesPerPixel, in that order.
TiffBuilder Described(uint32_t width, uint32_t length, std::initializer_list<uint32_t> bits, uint32_t photometric,
                      uint32_t compression = 1, bool big = false);

// Rows of samples packed most significant bit first, each row byte-aligned.
std::vector<uint8_t> Pack(uint32_t width, uint32_t length, uint32_t bitsPerPixel,
                          const std::function<uint32_t(uint32_t x, uint32_t y)>& pixel);

// Bits as written: "0011 0101" -> 0x35; separators ignored, zero-padded.
std::vector<uint8_t> Bits(const std::string& bits);

// LZW codes packed most significant bit first at the widths a TIFF decoder
// reads them: 9 bits after Clear, one more each time its own count of codes
// (258 after Clear, +1 per other code) reaches 2^width, at most 12.
std::vector<uint8_t> LzwCodes(const std::vector<uint32_t>& codes);

// ---- The catalogue

using Codes = std::vector<uint16_t>;
using ImageCheck = std::function<void(const Image&)>;

struct BadInput {
  const char* name;
  std::function<std::vector<uint8_t>()> make;
  Codes convert;               // codes ConvertBufToBmp may return
  Codes info;                  // codes GetImageInfo may return
  ImageCheck check = nullptr;  // the image, when the conversion succeeds
};

void PrintTo(const BadInput& c, std::ostream* os);

bool Allowed(const Codes& codes, uint16_t code);
// "5309 or 5341".
std::string Describe(const Codes& codes);

// Every row, in the catalogue's order.
const std::vector<BadInput>& BadInputs();

}  // namespace test
