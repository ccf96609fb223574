#include "host/module_build.h"

#include <vector>

#include "codecs/compression_table.h"
#include "host/filter_module.h"
#include "tiff/byte_order.h"
#include "tiff/tiff_values.h"

namespace host {

namespace {

// The first compression the extended build reads and the design's does not;
// 0 when the table has none, and then the two builds read the same
// compressions.
constexpr uint32_t ProbeCompression() {
  for (const CompressionFacts& row : kCompressionFacts)
    if (row.readBy == ReadBy::kExtended) return row.value;
  return 0;
}

// A 1 x 1 grey image of one byte in the given compression, little-endian,
// stored on its side (Orientation 6, which only the extended build reads).
std::vector<uint8_t> ProbeFile(uint32_t compression) {
  struct Field {
    uint16_t tag;
    uint32_t value;
  };
  constexpr uint32_t kEntries = 8;
  constexpr uint32_t kDirectoryAt = kHeaderBytes;
  constexpr uint32_t kStripAt = kDirectoryAt + kEntryCountBytes + kEntries * kEntryBytes + 4;
  const Field fields[kEntries] = {
      {kTagImageWidth, 1},      {kTagImageLength, 1},           {kTagBitsPerSample, 8},
      {kTagCompression, compression}, {kTagPhotometric, kPhotometricBlackIsZero},
      {kTagStripOffsets, kStripAt},   {kTagOrientation, kOrientationRightTop},
      {kTagStripByteCounts, 1},
  };
  std::vector<uint8_t> file(kStripAt + 1, 0);
  file[0] = file[1] = 'I';
  StoreU16(&file[kVersionAt], kTiffVersion, false);
  StoreU32(&file[kFirstDirectoryAt], kDirectoryAt, false);
  StoreU16(&file[kDirectoryAt], kEntries, false);
  for (uint32_t i = 0; i < kEntries; ++i) {
    uint8_t* entry = &file[kDirectoryAt + kEntryCountBytes + i * kEntryBytes];
    StoreU16(entry, fields[i].tag, false);
    StoreU16(entry + kEntryTypeAt, kTypeLong, false);
    StoreU32(entry + kEntryCountAt, 1, false);
    StoreU32(entry + kEntryValueAt, fields[i].value, false);
  }
  return file;  // the link after the entries and the strip's byte stay 0
}

}  // namespace

const char* BuildName(ModuleBuild build) {
  return build == ModuleBuild::kExtended ? "extended" : "design";
}

// The design build refuses a compression it does not read from the tags
// alone (ERR_UNSUPPORTED, before any strip is looked at), and GetImageInfo
// decodes no strip of a compression other than the fax codings, so the
// extended build answers 0 for this image whatever its one strip byte
// holds. Only a module that reads the probe's compression answers 0; any
// other answer (a module of neither kind included) is taken for the design
// build, whose words are the cautious ones. The design build refuses the
// probe's Orientation from the tags as well, so with no compression of the
// extended build in the table the probe is uncompressed.
ModuleBuild ProbeBuild(const FilterModule& module) {
  constexpr uint32_t compression = ProbeCompression();
  std::vector<uint8_t> file = ProbeFile(compression ? compression : kCompressionNone);
  uint32_t size[2] = {0, 0}, dpi = 0;
  const uint16_t code = module.GetImageInfo(file.data(), file.size(), size, &dpi);
  return code == 0 ? ModuleBuild::kExtended : ModuleBuild::kDesign;
}

}  // namespace host
