// Small uncompressed test images from a recipe: the tags that describe the
// pixels, and rows packed from sample values the way TIFF stores them.
#pragma once

#include <cstdint>
#include <vector>

namespace test {

// Packs samples most significant bit first; every row ends on a byte
// boundary, as the rows of an uncompressed strip do.
class RowPacker {
 public:
  // A sample of bits (0 to 64) bits. littleEndian writes a whole-byte
  // sample's bytes least significant first, as a little-endian file holds
  // 16-, 24- or 32-bit values.
  RowPacker& Put(uint64_t value, uint32_t bits, bool littleEndian = false);
  RowPacker& EndRow();
  const std::vector<uint8_t>& Bytes() const { return bytes; }

 private:
  void PutBits(uint64_t value, uint32_t bits);
  std::vector<uint8_t> bytes;
  uint32_t used = 8;  // bits used in the last byte; 8 = start a new byte
};

struct ImageRecipe {
  bool bigEndian = false;
  uint32_t width = 1, length = 1;
  std::vector<uint32_t> bitsPerSample = {8};  // written as the BitsPerSample values
  uint32_t photometric = 1;
  uint32_t samplesPerPixel = 0;  // a SamplesPerPixel entry when not 0
  uint32_t compression = 1;
  uint32_t fillOrder = 0;        // a FillOrder entry when not 0
  uint32_t rowsPerStrip = 0;     // 0: one strip; else strips of that many rows
  std::vector<uint32_t> colorMap;           // all reds, all greens, all blues
  bool colorMapLong = false;                // the ColorMap as LONG values
  std::vector<uint32_t> grayResponseCurve;
  int64_t grayResponseUnit = -1;            // an entry when not negative
  std::vector<uint32_t> extraSamples;       // an ExtraSamples entry when not empty
  std::vector<uint8_t> rows;                // the strips' bytes, row after row

  // The file, entries in ascending tag order.
  std::vector<uint8_t> Build() const;
};

}  // namespace test
