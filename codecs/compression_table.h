// The compressions the module knows, one row each: the ones it reads and,
// so that a refusal can name them, the common ones it does not. The rows are
// plain constant data, so the host program reads the same table as the
// module; the steps of the ones read are in codecs/compressions.cpp.
//
// Adding a compression: its row here, its steps there, its decoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tiff/tiff_values.h"

// Which build of the module reads a compression.
enum class ReadBy : uint8_t {
  kNoBuild,   // known by name only: refused as unsupported
  kDesign,    // every build
  kExtended,  // the extended build only
};

struct CompressionFacts {
  uint32_t value;  // the Compression tag's value
  const char* name;
  ReadBy readBy;
  // A CCITT bilevel coding: an unstated ImageLength can be found by
  // decoding, and a palette without a usable ColorMap reads as WhiteIsZero
  // only when it says so (bitmap/colour_table.cpp).
  bool faxCoding;
};

inline constexpr CompressionFacts kCompressionFacts[] = {
    {kCompressionNone, "none", ReadBy::kDesign, false},
    {kCompressionModifiedHuffman, "CCITT modified Huffman", ReadBy::kDesign, true},
    {kCompressionGroup3, "CCITT Group 3", ReadBy::kDesign, true},
    {kCompressionGroup4, "CCITT Group 4", ReadBy::kDesign, true},
    {kCompressionLzw, "LZW", ReadBy::kDesign, false},
    {kCompressionPackBits, "PackBits", ReadBy::kDesign, false},
    {kCompressionOldJpeg, "old-style JPEG", ReadBy::kNoBuild, false},
    {kCompressionJpeg, "JPEG", ReadBy::kExtended, false},
    {kCompressionDeflate, "Deflate", ReadBy::kExtended, false},
    {kCompressionAdobeDeflate, "Deflate", ReadBy::kExtended, false},
    {kCompressionJbig, "JBIG", ReadBy::kNoBuild, false},
    {kCompressionJbigColour, "JBIG", ReadBy::kNoBuild, false},
    {kCompressionJpeg2000, "JPEG 2000", ReadBy::kNoBuild, false},
    {kCompressionLerc, "LERC", ReadBy::kNoBuild, false},
    {kCompressionLzma, "LZMA", ReadBy::kNoBuild, false},
    {kCompressionZstandard, "Zstandard", ReadBy::kNoBuild, false},
    {kCompressionWebp, "WebP", ReadBy::kNoBuild, false},
    {kCompressionJpegXl, "JPEG XL", ReadBy::kNoBuild, false},
};

// The row of a compression; null for one the table does not know.
constexpr const CompressionFacts* FindCompression(uint32_t value) {
  for (const CompressionFacts& row : kCompressionFacts)
    if (row.value == value) return &row;
  return nullptr;
}

#ifdef BALU_TIF_EXTENDED
constexpr bool kExtendedBuild = true;
#else
constexpr bool kExtendedBuild = false;
#endif

// Whether this build of the module decodes the compression.
constexpr bool ReadByThisBuild(uint32_t value) {
  const CompressionFacts* row = FindCompression(value);
  return row && (row->readBy == ReadBy::kDesign || (kExtendedBuild && row->readBy == ReadBy::kExtended));
}

constexpr bool IsFaxCompression(uint32_t value) {
  const CompressionFacts* row = FindCompression(value);
  return row && row->faxCoding;
}
