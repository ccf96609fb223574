#include "host/data_extent.h"

#include "tiff/byte_order.h"
#include "tiff/tiff_values.h"

namespace host {

namespace {

// Value i of an array that ReadTiffFacts found readable (inside the file).
uint64_t ValueAt(const ArrayPlace& array, const uint8_t* data, bool bigEndian, uint32_t i) {
  const uint8_t* p = data + array.at + uint64_t(i) * array.width;
  switch (array.width) {
    case 2: return LoadU16(p, bigEndian);
    case 4: return LoadU32(p, bigEndian);
    default: return LoadU64(p, bigEndian);
  }
}

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Byte counts of BigTIFF may be 64-bit: their sums stop at the largest value.
void AddBytes(uint64_t* sum, uint64_t bytes) { *sum = bytes > UINT64_MAX - *sum ? UINT64_MAX : *sum + bytes; }

// How many strips or tiles the module reads of the directory: the tiles
// of its grid, or the strips that cover a stated length (it stops once the
// rows are covered); every one listed where the rows are counted or
// StripRowCounts sets them.
uint64_t BlocksRead(const DirectoryFacts& dir, bool tiled, bool separate, uint32_t listed) {
  const uint64_t planes = separate ? dir.samplesPerPixel : 1;
  if (tiled) {
    if (dir.tileWidth == 0 || dir.tileLength == 0 || dir.width == 0 || dir.length == 0) return listed;
    return CeilDiv(dir.width, dir.tileWidth) * CeilDiv(dir.length, dir.tileLength) * planes;
  }
  if (!dir.hasLength || dir.length == 0 || dir.hasStripRowCounts) return listed;
  const uint32_t rows = dir.rowsPerStrip == 0 || dir.rowsPerStrip > dir.length ? dir.length : dir.rowsPerStrip;
  return CeilDiv(dir.length, rows) * planes;
}

std::string Plural(uint64_t n, const char* one, const char* many) {
  return Grouped(n) + " " + (n == 1 ? one : many);
}

}  // namespace

DataExtent DataExtentOf(const TiffFacts& facts, const uint8_t* data, size_t length) {
  DataExtent extent;
  extent.fileBytes = length;
  if (!facts.isTiff || facts.directories.empty()) return extent;
  const DirectoryFacts& dir = facts.directories[DecidingDirectory(facts)];
  if (!dir.fits) return extent;
  // The extended build reads a directory with TileWidth and TileLength as
  // tiles, each tile array standing for the strip array where present.
  const bool extended = facts.build == ModuleBuild::kExtended;
  const bool tiled = extended && dir.hasTileWidth && dir.hasTileLength;
  const bool separate = extended && dir.planar == kPlanarSeparate && dir.samplesPerPixel > 1;
  const ArrayPlace& offsets = tiled && dir.tileOffsetsAt.present ? dir.tileOffsetsAt : dir.stripOffsetsAt;
  const ArrayPlace& counts = tiled && dir.tileByteCountsAt.present ? dir.tileByteCountsAt : dir.stripByteCountsAt;
  if (!offsets.readable || !counts.readable) return extent;
  extent.known = true;
  extent.tiles = tiled;
  const uint64_t read = BlocksRead(dir, tiled, separate, offsets.count);
  extent.blocks = read < offsets.count ? uint32_t(read) : offsets.count;
  for (uint32_t i = 0; i < extent.blocks && i < counts.count; ++i) {
    const uint64_t offset = ValueAt(offsets, data, facts.bigEndian, i);
    const uint64_t count = ValueAt(counts, data, facts.bigEndian, i);
    AddBytes(&extent.bytes, count);
    if (count == 0) {
      ++extent.empty;
      continue;
    }
    if (offset <= length && count <= length - offset) continue;
    ++extent.pastEnd;
    AddBytes(&extent.bytesPastEnd, offset >= length ? count : count - (length - offset));
    // One that begins inside the file may run past its end only as the
    // last of its array (tiff/strips.cpp).
    if (offset < length && i + 1 != offsets.count && extent.cutShortBeforeLast == 0)
      extent.cutShortBeforeLast = i + 1;
  }
  return extent;
}

std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n), text;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

std::string PastEndText(const DataExtent& extent) {
  if (extent.pastEnd == 0) return std::string();
  return Plural(extent.pastEnd, extent.tiles ? "tile runs" : "strip runs",
                extent.tiles ? "tiles run" : "strips run") +
         " " + Plural(extent.bytesPastEnd, "byte", "bytes") + " past the end of the file (" +
         Plural(extent.fileBytes, "byte", "bytes") + ")";
}

std::string ExtentText(const DataExtent& extent) {
  if (!extent.known) return std::string();
  const char* one = extent.tiles ? "tile" : "strip";
  const char* many = extent.tiles ? "tiles" : "strips";
  std::string text = Plural(extent.bytes, "byte", "bytes") + " in " + Plural(extent.blocks, one, many);
  text += extent.pastEnd == 0 ? ", inside the file" : "; " + PastEndText(extent);
  if (extent.cutShortBeforeLast != 0)
    text += "; " + std::string(one) + " " + Grouped(extent.cutShortBeforeLast) +
            " runs past it without being the last, which this filter refuses";
  if (extent.empty != 0)
    text += "; " + Plural(extent.empty, one, many) + " of byte count 0, left blank";
  return text;
}

}  // namespace host
