// Builds TIFF files for tests: either byte order, classic TIFF or BigTIFF,
// any tag with any type, count and values (inline or at an offset), raw
// entries, strips and chained directories. Entries are written in the order
// they are added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tiff/tiff_values.h"

namespace test {

enum FieldType : uint16_t {
  BYTE = kTypeByte, ASCII = kTypeAscii, SHORT = kTypeShort, LONG = kTypeLong, RATIONAL = kTypeRational,
  DOUBLE = kTypeDouble, LONG8 = kTypeLong8, SLONG8 = kTypeSlong8, IFD8 = kTypeIfd8
};

// BigTIFF: 16-byte header, 8-byte entry counts and links, 20-byte entries
// whose 8-byte field holds up to 8 bytes of values.
enum class Format { kClassic, kBig };

class TiffBuilder {
 public:
  static constexpr uint32_t kSelf = 0xFFFFFFFEu;  // NextDirectory: link to itself

  explicit TiffBuilder(bool bigEndian = false, Format format = Format::kClassic);
  static TiffBuilder Big(bool bigEndian = false) { return TiffBuilder(bigEndian, Format::kBig); }

  // Values are stored inline when they fit in the entry's field (4 bytes, or
  // 8 in BigTIFF), else in the data area.
  TiffBuilder& Tag(uint16_t tag, uint16_t type, const std::vector<uint32_t>& values);
  TiffBuilder& Tag64(uint16_t tag, uint16_t type, const std::vector<uint64_t>& values);
  TiffBuilder& Short(uint16_t tag, std::initializer_list<uint32_t> values) { return Tag(tag, SHORT, values); }
  TiffBuilder& Long(uint16_t tag, std::initializer_list<uint32_t> values) { return Tag(tag, LONG, values); }
  TiffBuilder& Rational(uint16_t tag, uint32_t numerator, uint32_t denominator);
  // An entry whose value field holds exactly valueField (an offset or inline bytes).
  TiffBuilder& Raw(uint16_t tag, uint16_t type, uint32_t count, uint32_t valueField);
  // BigTIFF's: a 64-bit count and an 8-byte value field.
  TiffBuilder& Raw64(uint16_t tag, uint16_t type, uint64_t count, uint64_t valueField);
  // Appends bytes to the data area and returns their file offset.
  uint32_t AddData(const std::vector<uint8_t>& bytes);
  // Adds the strips to the data area and StripOffsets and, when withCounts,
  // StripByteCounts entries of the type (LONG by default).
  TiffBuilder& Strips(const std::vector<std::vector<uint8_t>>& strips, bool withCounts = true,
                      uint16_t type = LONG);

  // Starts the next directory, linked from the current one.
  TiffBuilder& NewDirectory();
  // Overrides the current directory's next-directory offset (kSelf: itself).
  TiffBuilder& NextDirectory(uint64_t offset);
  // Extra bytes after the last directory (e.g. to keep offsets inside).
  TiffBuilder& Pad(uint32_t bytes);
  // Lays the directories out in the file in this order (indices in chain
  // order, each once); the chain itself is unchanged. By default they follow
  // the chain, so the last directory ends the file (before any Pad).
  TiffBuilder& Layout(const std::vector<size_t>& fileOrder);

  std::vector<uint8_t> Build() const;
  bool bigEndian() const { return big; }
  bool bigTiff() const { return format == Format::kBig; }
  // Sizes of this format's structures.
  uint32_t HeaderBytes() const { return bigTiff() ? 16 : 8; }
  uint32_t CountBytes() const { return bigTiff() ? 8 : 2; }
  uint32_t EntryBytes() const { return bigTiff() ? 20 : 12; }
  uint32_t FieldBytes() const { return bigTiff() ? 8 : 4; }

 private:
  struct Entry {
    uint16_t tag, type;
    uint64_t count;
    std::vector<uint8_t> field;  // inline value bytes or offset, in file order
  };
  struct Directory {
    std::vector<Entry> entries;
    bool linkSet = false;
    uint64_t link = 0;
  };
  void Put16(std::vector<uint8_t>& out, size_t at, uint32_t v) const;
  void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) const;
  void Put64(std::vector<uint8_t>& out, size_t at, uint64_t v) const;
  void PutOffset(std::vector<uint8_t>& out, size_t at, uint64_t v) const;  // 4 or 8 bytes
  void PutValue(std::vector<uint8_t>& out, size_t at, uint16_t type, uint64_t v) const;

  bool big;
  Format format;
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
