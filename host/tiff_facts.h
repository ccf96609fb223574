// What a TIFF file holds, as `tif2bmp info` reports it, read by the host
// program itself: a small reader of the header and the directory chain that
// checks every read against the file's length, and the words for why the
// module refuses a file. It only explains; what the module returns stays
// the verdict. It reads no more than the module would: the directories up
// to the one the module decides on, and the lists in them within the
// module's budget, so that no file costs more here than there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/module_build.h"
#include "host/value_names.h"

namespace host {

struct TagRational {
  uint32_t numerator = 0, denominator = 1;
};

// Where the values of an offset or byte-count array lie in the file (the
// last entry of its tag, as the module reads only that one).
struct ArrayPlace {
  bool present = false;
  bool readable = false;  // of a type the module reads, inside the file
  uint64_t at = 0;        // file offset of the first value
  uint32_t count = 0;     // values
  uint32_t width = 0;     // bytes a value: 2, 4 or 8
};

// Reason the module would give for a directory, with the code it goes with.
struct Problem {
  uint16_t code;
  std::string text;
};

struct DirectoryFacts {
  uint64_t offset = 0;
  uint32_t entryCount = 0;
  bool fits = true;  // the entries lie inside the file
  bool hasWidth = false, hasLength = false;
  uint32_t width = 0, length = 0;
  // Whether the file holds these tags; where it does not, the fields below
  // keep the value the module applies (the TIFF default, or for samples
  // per pixel the count of BitsPerSample).
  bool hasBitsPerSample = false, hasSamplesPerPixel = false, hasCompression = false;
  bool hasPlanar = false, hasRowsPerStrip = false, hasStripRowCounts = false;
  std::vector<uint32_t> bitsPerSample{1};  // as listed (the first 64 values at most)
  uint32_t bitsPerSampleCount = 1;
  uint64_t bitsPerSampleSum = 1;
  uint32_t commonBits = 1;  // the one value of BitsPerSample; 0 when its values differ
  uint32_t samplesPerPixel = 1;
  // SamplesPerPixel times commonBits, where that tag was read, passes 32 bits.
  bool pixelBitsOverflow = false;
  uint32_t compression = 1;
  bool hasPhotometric = false;
  uint32_t photometric = 0;
  // Samples per pixel as known where PhotometricInterpretation is read
  // (the module checks them there), and the tag that gave them.
  uint32_t samplesAtPhotometric = 1;
  const char* samplesSource = "the default";  // static text
  uint32_t planar = 1, orientation = 1, predictor = 1, fillOrder = 1;
  std::vector<uint32_t> sampleFormats;  // as listed (the first 64 at most); empty when not given
  bool hasOtherFormat = false;  // a value read is not unsigned integers
  uint32_t otherFormat = 0;     // the first such value
  bool reducedOrPage = false;  // NewSubfileType / SubfileType: may be passed over
  bool hasStripOffsets = false;
  uint32_t stripCount = 0;
  uint32_t rowsPerStrip = 0xFFFFFFFFu;
  bool hasTiles = false;  // TileWidth, TileLength or TileOffsets
  uint32_t tileWidth = 0, tileLength = 0, tileCount = 0;
  // The extended build reads tiles: a directory with TileWidth and
  // TileLength is tiled, its tile arrays standing for the strip arrays.
  bool hasTileWidth = false, hasTileLength = false, hasTileOffsets = false;
  bool hasStripByteCounts = false, hasTileByteCounts = false;
  uint32_t stripByteCountCount = 0, tileByteCountCount = 0;
  ArrayPlace stripOffsetsAt, stripByteCountsAt, tileOffsetsAt, tileByteCountsAt;
  TagRational xResolution{300, 1}, yResolution{300, 1};
  bool hasXResolution = false, hasYResolution = false;
  uint32_t resolutionUnit = 2;
  bool hasResolutionUnit = false;
  // Entries the module refuses outright, whatever directory they are in.
  std::vector<std::string> badEntries;
};

struct TiffFacts {
  ModuleBuild build = ModuleBuild::kDesign;  // whose rules the facts were read by
  bool isTiff = false;
  std::string notTiffReason;  // when !isTiff
  bool bigEndian = false;
  bool bigTiff = false;  // BigTIFF, as the extended build reads it
  // The chain in order, up to the directory the module decides on: the
  // ones after it are counted, not read.
  std::vector<DirectoryFacts> directories;
  size_t chainLength = 0;  // directories in the chain
};

// The file as the given build of the module reads it.
TiffFacts ReadTiffFacts(const uint8_t* data, size_t length, ModuleBuild build);

// Index of the directory the module decodes, or refuses the file for: it
// passes over reduced-resolution images, pages and masks that fail while
// another directory follows.
size_t DecidingDirectory(const TiffFacts& facts);

// Every reason the module refuses directory d for, with its code.
std::vector<Problem> ProblemsOf(const TiffFacts& facts, size_t d);

// The reasons that go with code (joined with "; "), for the directory the
// module decides on; empty when none of them fits that code.
std::string RefusalReason(const TiffFacts& facts, uint16_t code);

// Whether that build decodes the compression (codecs/compression_table.h).
bool ReadsCompression(uint32_t compression, ModuleBuild build);
// Why that build refuses the compression: read by the extended build only,
// or by no build.
std::string CompressionRefusal(uint32_t compression, ModuleBuild build);

}  // namespace host
