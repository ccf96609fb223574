// The bitmap the module should produce for a file, built independently of
// the module: libtiff decodes the samples (opened on the same buffer with
// TIFFClientOpen), and a second, deliberately plain implementation of the
// module's conversion rules turns them into 24-bit pixels. The rules are
// read from the file's first directory the way the module reads them
// (entries in file order, the photometric fallback, extra samples), not the
// way libtiff does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace test {

// ---- The first directory, read entry by entry -------------------------------

struct DirEntry {
  uint16_t tag = 0, type = 0;
  uint32_t count = 0;
  uint32_t scalar = 0;           // the value as the module reads a single value
  std::vector<uint32_t> values;  // BYTE, SHORT or LONG values, RATIONAL as numerator and
                                 // denominator pairs; empty when unreadable
  size_t offset = 0;             // of the entry in the file (12 bytes, 20 in BigTIFF)
};

struct TiffDirectory {
  bool bigEndian = false;
  bool bigTiff = false;
  std::vector<DirEntry> entries;             // in file order
  const DirEntry* Find(uint16_t tag) const;  // the last entry with that tag
};

// Classic TIFF or BigTIFF. False (and *error) when the header or directory
// 0 is unreadable.
bool ReadFirstDirectory(const std::vector<uint8_t>& file, TiffDirectory* dir, std::string* error);

// The resolution the module reports: XResolution in dots per inch (from
// centimetres for ResolutionUnit 3), 300 when absent, 96 for 0.
uint32_t ModuleDpi(const TiffDirectory& dir);

// Overwrites the inline value of directory 0's entry for tag (SHORT or LONG,
// count 1). False when there is no such entry.
bool PatchTagValue(std::vector<uint8_t>* file, uint16_t tag, uint32_t value);

// ---- What the module's converters see ----------------------------------------

struct ConversionRules {
  bool bigEndian = false;
  uint32_t width = 0, length = 0;
  uint32_t compression = 1, photometric = 0, fillOrder = 1, predictor = 1;
  uint32_t samplesPerPixel = 1;
  uint32_t bitsPerSample = 1;               // 0 when the samples differ
  std::vector<uint32_t> bitsPerSampleList;  // only when they differ
  uint32_t bitsPerPixel = 1, extraSamples = 0, extraBitsPerPixel = 0;
  uint32_t rowsPerStrip = 0xFFFFFFFF;
  std::vector<uint32_t> stripOffsets, stripByteCounts;
  std::vector<uint32_t> colorMap, grayResponseCurve;
  uint32_t grayResponseUnit = 2;
  size_t imageLengthEntry = 0;  // file offset of the ImageLength entry, 0 if none

  uint32_t BytesPerRow() const { return uint32_t((uint64_t(width) * bitsPerPixel + 7) / 8); }
  uint32_t FirstSampleBits() const { return bitsPerSampleList.empty() ? bitsPerSample : bitsPerSampleList[0]; }
};

ConversionRules RulesFor(const TiffDirectory& dir);

// ---- libtiff ------------------------------------------------------------------

struct DecodedRows {
  uint32_t width = 0, height = 0;
  size_t rowBytes = 0;         // TIFFScanlineSize
  std::vector<uint8_t> bytes;  // height rows of rowBytes
  uint32_t rowsRead = 0;       // rows decoded before any failure
};

// The image as tiffcp -s copies it: strip by strip with TIFFReadEncodedStrip
// or row by row with TIFFReadScanline, as tiffcp chooses. Samples of 16, 24,
// 32 and 64 bits come out as native (little-endian) values. With a rowLimit,
// only the first rows are decoded (the rest stay zero); byRow always reads
// row by row, so that rowsRead tells how far libtiff got when it fails.
// Tiles and separate planes are read whole, tile by tile (TIFFReadEncodedTile)
// or strip by strip, and put together into contiguous rows as tiffcp -p
// contig would; rowLimit and byRow do not apply to them.
bool LibtiffDecode(const std::vector<uint8_t>& file, DecodedRows* out, std::string* error,
                   uint32_t rowLimit = 0xFFFFFFFF, bool byRow = false);
// Every strip (or tile, for a tiled directory) as TIFFReadEncodedStrip or
// TIFFReadEncodedTile gives it, without strip chopping.
bool LibtiffDecodeUnits(const std::vector<uint8_t>& file, std::vector<std::vector<uint8_t>>* units, std::string* error);

// The decoded bytes laid out in `rows` rows of rowBytes each: row by row when
// the row sizes agree, otherwise as one stream cut into rows of the new size
// (what the module does with uncompressed strips), padded with zeros.
std::vector<uint8_t> Relayout(const DecodedRows& decoded, size_t rowBytes, uint32_t rows);

// ---- The conversion rules -----------------------------------------------------

// rows: rules.length rows of rules.BytesPerRow() bytes, samples packed most
// significant bit first except those of 16, 24, 32 and 64 bits, which hold
// their value as a native little-endian integer. False (and *whyNot) when the
// rules give no defined colour (samples too deep for the arithmetic, a
// division by zero the module refuses).
bool RenderLikeModule(const ConversionRules& rules, const std::vector<uint8_t>& rows, Image* out, std::string* whyNot);

// The bitmap the rules give for decoded rows in the module's layout.
::testing::AssertionResult MatchesRows(const Image& actual, const ConversionRules& rules,
                                       const std::vector<uint8_t>& rows);
// The bitmap the rules give for libtiff's decoding of decodedFile.
::testing::AssertionResult MatchesLibtiff(const Image& actual, const ConversionRules& rules,
                                          const std::vector<uint8_t>& decodedFile);

// As MatchesLibtiff, every 8-bit sample allowed to differ from libtiff's by
// up to tolerance (JPEG's rounding): each channel must lie within what the
// converter makes of samples so moved. *exactShare: the share of pixels
// exactly equal to libtiff's.
::testing::AssertionResult WithinLibtiff(const Image& actual, const ConversionRules& rules,
                                         const std::vector<uint8_t>& decodedFile, uint32_t tolerance,
                                         double* exactShare);

// The bitmap of file's first directory from libtiff's samples and the rules
// above, for images made to be converted: FillOrder is ignored outside fax
// data (libtiff would bit-reverse the rows). out gets width, height, stride
// and pixels laid out like the bitmap; dpi is left 0.
//
// Returns false, with the reason in *why, when libtiff cannot decode the
// file, or the module would refuse it or has no defined image for it (tiles
// and planes in the design build, other compressions, orientations or sample formats, a mask, samples
// too deep for the converters, a colour table that would divide by zero), or
// it is outside what the rules model here (BitsPerSample values that differ,
// which libtiff reads as one; subsampled YCbCr; an unstated length).
bool DecodeWithLibtiff(const std::vector<uint8_t>& file, Image* out, std::string* why);

// Pixels (not the row padding) equal; otherwise where and how they differ.
::testing::AssertionResult SamePixels(const Image& actual, const Image& expected);

}  // namespace test
