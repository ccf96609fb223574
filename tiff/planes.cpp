// Rows of separate planes where they lie. A plane's row is found from the
// strip it is in, by the block driver's rules: strips of RowsPerStrip rows
// (the last one cut at the image's end), plane after plane; a strip beyond
// the offsets, or of byte count 0, leaves its rows zero, and a short one
// the bytes after its end. Each row's bytes are checked against its
// strip's count, which the strip loop's rules cut at the buffer's end.
#include "tiff/planes.h"

#include <cstring>

#include "bitmap/converter.h"
#include "codecs/compression_table.h"
#include "filter/errors.h"
#include "filter/heap.h"
#include "tiff/blocks.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"
#include "tiff/tiff_values.h"

namespace {

constexpr uint32_t kSampleBits = 8;

// Rows of a plane's strip.
uint32_t StripLength(const CTiffDecoder* d) {
  return d->rowsPerStrip == 0 || d->rowsPerStrip > d->imageLength ? d->imageLength : d->rowsPerStrip;
}

// Rows of a plane's strip s, the last one cut at the image's end.
uint32_t RowsOfStrip(const CTiffDecoder* d, uint32_t length, uint32_t s) {
  const uint32_t left = d->imageLength - s * length;  // s is a strip inside the image
  return left < length ? left : length;
}

}  // namespace

bool PlanesInPlace(const CTiffDecoder* d) {
  if (!kExtendedBuild || !ReadsByBlocks(d) || d->tileTagsSeen == (kTileWidthSeen | kTileLengthSeen)) return false;
  if (d->compression != kCompressionNone || (d->flags & DF_COUNT_ROWS) || d->rowBufferSize == 0) return false;
  if (d->planarConfiguration != kPlanarSeparate || d->samplesPerPixel < kPlanesRead) return false;
  if (d->bitsPerSample != kSampleBits || d->bitsPerSampleList || d->pixelConverter.family != CONVERTER_RGB)
    return false;
  const uint32_t length = StripLength(d);
  if (d->imageWidth == 0 || length == 0) return false;
  // A strip's bytes must fit 32 bits, as the block driver requires.
  if (uint64_t(length) * d->imageWidth > UINT32_MAX) return false;
  const uint64_t down = (uint64_t(d->imageLength) + length - 1) / length;
  for (uint64_t k = 0; k < d->samplesPerPixel; ++k) {
    for (uint64_t s = 0; s < down; ++s) {
      const uint64_t i = k * down + s;
      if (i >= d->stripOffsetsCount) return true;  // this plane and the later ones stay zero
      uint64_t count;
      if (!StripCountAt(d, uint32_t(i), RowsOfStrip(d, length, uint32_t(s)) * d->imageWidth, &count))
        return false;
    }
  }
  return true;
}

void UsePlanesInPlace(CTiffDecoder* d) {
  d->planeRows = static_cast<uint8_t*>(ModuleAlloc(size_t(kPlanesRead) * d->imageWidth, 0));
  d->planesInPlace = true;
}

void StartPlanes(const CTiffDecoder* d, PlaneReader* p) {
  p->length = StripLength(d);
  p->down = (uint64_t(d->imageLength) + p->length - 1) / p->length;
  for (auto& plane : p->plane) plane = {UINT64_MAX, nullptr, 0};
}

void PlaneRows(CTiffDecoder* d, PlaneReader* p, uint32_t r, const uint8_t** rows) {
  const uint32_t width = d->imageWidth;
  const uint32_t s = r / p->length;
  const uint64_t at = uint64_t(r - s * p->length) * width;  // the row's first byte in its strip
  for (uint32_t k = 0; k < kPlanesRead; ++k) {
    auto& plane = p->plane[k];
    if (plane.strip != s) {
      const uint64_t i = k * p->down + s;
      uint64_t count = 0;
      if (i < d->stripOffsetsCount &&
          !StripCountAt(d, uint32_t(i), RowsOfStrip(d, p->length, s) * width, &count))
        RaiseError(ERR_INTERNAL);  // PlanesInPlace accepted every strip
      plane = {s, count ? d->buffer + d->stripOffsets[i] : nullptr, count};
    }
    if (plane.count >= at + width) {
      rows[k] = plane.bytes + at;
      continue;
    }
    uint8_t* row = d->planeRows + size_t(k) * width;
    const size_t held = plane.count > at ? size_t(plane.count - at) : 0;
    if (held) std::memcpy(row, plane.bytes + at, held);
    std::memset(row + held, 0, width - held);
    rows[k] = row;
  }
}

void ReleasePlanes(CTiffDecoder* d) {
  ModuleFree(d->planeRows);
  d->planeRows = nullptr;
  d->planesInPlace = false;
}
