/*
 * Packs sample values into rows of bytes and turns a recipe of tag values and such rows into a
 * complete TIFF. A caller chains Put and EndRow, hands Bytes to the recipe as its rows and calls
 * Build. Build cuts the rows into strips and adds them to the TiffBuilder first, because the strip
 * tags need the offsets it returns.
 */
#include "tests/support/image_recipe.h"

#include <algorithm>

#include "tests/support/tiff_builder.h"

namespace test {

void RowPacker::PutBits(uint64_t value, uint32_t bits) {
  for (uint32_t i = bits; i-- > 0;) {
    // With used at 8 no byte is open; one is added just before a bit needs it, so a finished row
    // leaves no empty byte behind.
    if (used == 8) {
      bytes.push_back(0);
      used = 0;
    }
    if ((value >> i) & 1) bytes.back() |= uint8_t(0x80 >> used);
    ++used;
  }
}

RowPacker& RowPacker::Put(uint64_t value, uint32_t bits, bool littleEndian) {
  // 0x1234 in 16 bits becomes 34 12; a 12-bit sample ignores littleEndian and goes out from its
  // top bit.
  if (littleEndian && bits > 8 && bits % 8 == 0) {
    for (uint32_t shift = 0; shift < bits; shift += 8) PutBits(value >> shift, 8);
  } else {
    PutBits(value, bits);
  }
  return *this;
}

RowPacker& RowPacker::EndRow() {
  used = 8;
  return *this;
}

std::vector<uint8_t> ImageRecipe::Build() const {
  TiffBuilder b(bigEndian);
  uint64_t bitsPerPixel = 0;
  for (uint32_t v : bitsPerSample) bitsPerPixel += v;
  if (samplesPerPixel != 0 && bitsPerSample.size() > 0) {
    bool equal = std::all_of(bitsPerSample.begin(), bitsPerSample.end(),
                             [&](uint32_t v) { return v == bitsPerSample[0]; });
    // One value of 8 with 3 samples per pixel means 24 bits, not the 8 the sum gave.
    if (equal) bitsPerPixel = uint64_t(bitsPerSample[0]) * samplesPerPixel;
  }
  size_t rowBytes = size_t((uint64_t(width) * bitsPerPixel + 7) / 8);
  uint32_t stripRows = rowsPerStrip == 0 ? length : rowsPerStrip;

  std::vector<uint32_t> offsets, counts;
  size_t stripBytes = std::max<size_t>(rowBytes * stripRows, 1);
  // Runs once even without rows, so the strip tags get one entry of zero bytes; the last strip may
  // be short.
  for (size_t at = 0; at < rows.size() || offsets.empty(); at += stripBytes) {
    size_t end = std::min(rows.size(), at + stripBytes);
    std::vector<uint8_t> strip(rows.begin() + std::min(at, rows.size()), rows.begin() + end);
    offsets.push_back(b.AddData(strip));
    counts.push_back(uint32_t(strip.size()));
  }

  b.Long(ImageWidth, {width}).Long(ImageLength, {length});
  b.Tag(BitsPerSample, SHORT, bitsPerSample);
  b.Short(Compression, {compression}).Short(Photometric, {photometric});
  if (fillOrder) b.Short(FillOrder, {fillOrder});
  b.Tag(StripOffsets, LONG, offsets);
  if (samplesPerPixel) b.Short(SamplesPerPixel, {samplesPerPixel});
  if (rowsPerStrip) b.Long(RowsPerStrip, {rowsPerStrip});
  b.Tag(StripByteCounts, LONG, counts);
  if (grayResponseUnit >= 0) b.Short(GrayResponseUnit, {uint32_t(grayResponseUnit)});
  if (!grayResponseCurve.empty()) b.Tag(GrayResponseCurve, SHORT, grayResponseCurve);
  if (!colorMap.empty()) b.Tag(ColorMap, colorMapLong ? LONG : SHORT, colorMap);
  if (!extraSamples.empty()) b.Tag(ExtraSamples, SHORT, extraSamples);
  return b.Build();
}

}  // namespace test
