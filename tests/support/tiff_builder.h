// Builds TIFF files for tests: either byte order, any tag with any type,
// count and values (inline or at an offset), raw entries, strips and chained
// directories. Entries are written in the order they are added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tiff/tiff_values.h"

namespace test {

enum FieldType : uint16_t {
  BYTE = kTypeByte, ASCII = kTypeAscii, SHORT = kTypeShort, LONG = kTypeLong, RATIONAL = kTypeRational
};

class TiffBuilder {
 public:
  static constexpr uint32_t kSelf = 0xFFFFFFFEu;  // NextDirectory: link to itself

  explicit TiffBuilder(bool bigEndian = false);

  // Values are stored inline when they fit in 4 bytes, else in the data area.
  TiffBuilder& Tag(uint16_t tag, uint16_t type, const std::vector<uint32_t>& values);
  TiffBuilder& Short(uint16_t tag, std::initializer_list<uint32_t> values) { return Tag(tag, SHORT, values); }
  TiffBuilder& Long(uint16_t tag, std::initializer_list<uint32_t> values) { return Tag(tag, LONG, values); }
  TiffBuilder& Rational(uint16_t tag, uint32_t numerator, uint32_t denominator);
  // An entry whose value field holds exactly valueField (an offset or inline bytes).
  TiffBuilder& Raw(uint16_t tag, uint16_t type, uint32_t count, uint32_t valueField);

  // Appends bytes to the data area and returns their file offset.
  uint32_t AddData(const std::vector<uint8_t>& bytes);
  // Adds the strips to the data area and StripOffsets (LONG) and, when
  // withCounts, StripByteCounts (LONG) entries.
  TiffBuilder& Strips(const std::vector<std::vector<uint8_t>>& strips, bool withCounts = true);

  // Starts the next directory, linked from the current one.
  TiffBuilder& NewDirectory();
  // Overrides the current directory's next-directory offset (kSelf: itself).
  TiffBuilder& NextDirectory(uint32_t offset);
  // Extra bytes after the last directory (e.g. to keep offsets inside).
  TiffBuilder& Pad(uint32_t bytes);
  // Lays the directories out in the file in this order (indices in chain
  // order, each once); the chain itself is unchanged. By default they follow
  // the chain, so the last directory ends the file (before any Pad).
  TiffBuilder& Layout(const std::vector<size_t>& fileOrder);

  std::vector<uint8_t> Build() const;
  bool bigEndian() const { return big; }

 private:
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    uint32_t field;      // inline value bytes or offset, already in file order
  };
  struct Directory {
    std::vector<Entry> entries;
    bool linkSet = false;
    uint32_t link = 0;
  };
  void Put16(std::vector<uint8_t>& out, size_t at, uint32_t v) const;
  void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) const;
  uint32_t InlineField(uint16_t type, const std::vector<uint32_t>& values) const;

  bool big;
  std::vector<uint8_t> data;  // everything from offset 8 up to the directories
  std::vector<Directory> dirs;
  std::vector<size_t> layout;  // empty: chain order
  uint32_t pad = 0;
};

// The module's tag names, shorter for recipes.
enum Tags : uint16_t {
  NewSubfileType = kTagNewSubfileType, SubfileType = kTagSubfileType, ImageWidth = kTagImageWidth,
  ImageLength = kTagImageLength, BitsPerSample = kTagBitsPerSample, Compression = kTagCompression,
  Photometric = kTagPhotometric, FillOrder = kTagFillOrder, StripOffsets = kTagStripOffsets,
  Orientation = kTagOrientation, SamplesPerPixel = kTagSamplesPerPixel, RowsPerStrip = kTagRowsPerStrip,
  StripByteCounts = kTagStripByteCounts, XResolution = kTagXResolution, YResolution = kTagYResolution,
  PlanarConfig = kTagPlanarConfiguration, GrayResponseUnit = kTagGrayResponseUnit,
  GrayResponseCurve = kTagGrayResponseCurve, T4Options = kTagT4Options,
  ResolutionUnit = kTagResolutionUnit, Predictor = kTagPredictor, ColorMap = kTagColorMap,
  InkSet = kTagInkSet, ExtraSamples = kTagExtraSamples, SampleFormat = kTagSampleFormat,
  StripRowCounts = kTagStripRowCounts,
};

}  // namespace test
