// The block driver for tiles and separate planes. A block is decoded by the
// compression's own set-up, strip decoder and finishing step, with the
// decoder's geometry exchanged for the block's: width, rows, samples and a
// buffer of the block's size. No strip decoder needs to know that its
// output is not the image's rows (where LZW's output ends, where the
// predictor's rows are, how wide a fax row is all follow from the
// geometry). The decoded block is then copied, or interleaved sample by
// sample for a plane, into the row buffer at its place; the parts of edge
// tiles beyond the image are dropped (the rows below it are not even
// decoded). Uncompressed blocks whose bytes are all there are copied from
// the caller's buffer directly; fax tiles that lie inside the image are
// decoded at their place in the row buffer, with the image's row pitch
// (DecodesAtPlace). Uncompressed RGB planes are mostly not decoded here at
// all: the converter reads them where they lie (tiff/planes.cpp).
#include "tiff/blocks.h"

#include <cstring>

#include "bitmap/interleave.h"
#include "codecs/compression_table.h"
#include "codecs/compressions.h"
#include "filter/cpu_features.h"
#include "filter/errors.h"
#include "filter/heap.h"
#include "tiff/strips.h"

namespace {

// Planes are decoded a band at a time, up to this many together, and
// interleaved in one pass over the band's rows: the pixels of three or
// four planes are written once rather than once a plane.
constexpr uint32_t kPlaneGroup = 4;

// A size from file values that does not fit the 32-bit fields is refused.
uint32_t CheckedSize(uint64_t size) {
  if (size > UINT32_MAX) RaiseError(ERR_CORRUPT);
  return uint32_t(size);
}

bool SeparatePlanes(const CTiffDecoder* d) {
  return d->planarConfiguration == kPlanarSeparate && d->samplesPerPixel > 1;
}

// How the image is cut into blocks. The blocks of a plane lie in rows of
// blocks, left to right, top to bottom; the planes follow one another.
struct Grid {
  uint32_t width;         // pixels of a block's row
  uint32_t length;        // rows of a block
  uint32_t bufferRows;    // rows decoded of a block: none beyond the image's
  uint32_t across, down;  // blocks in a row of blocks; rows of blocks
  uint32_t planes;        // 1, or SamplesPerPixel for separate planes
  uint32_t samples;       // samples of a block's pixel
  uint32_t bitsPerPixel;  // of a block's pixel
  uint32_t rowBytes;      // of a block's row
  bool tiled;
};

Grid MakeGrid(const CTiffDecoder* d) {
  Grid g{};
  g.tiled = d->tileTagsSeen == (kTileWidthSeen | kTileLengthSeen);
  if (g.tiled) {
    // Checked with the description: neither is 0.
    g.width = d->tileWidth;
    g.length = d->tileLength;
  } else {
    g.width = d->imageWidth;
    g.length = d->rowsPerStrip == 0 || d->rowsPerStrip > d->imageLength ? d->imageLength : d->rowsPerStrip;
  }
  if (g.width == 0 || g.length == 0) RaiseError(ERR_CORRUPT);
  g.across = uint32_t((uint64_t(d->imageWidth) + g.width - 1) / g.width);
  g.down = uint32_t((uint64_t(d->imageLength) + g.length - 1) / g.length);
  bool separate = SeparatePlanes(d);
  g.planes = separate ? d->samplesPerPixel : 1;
  g.samples = separate ? 1 : d->samplesPerPixel;
  g.bitsPerPixel = separate ? d->bitsPerSample : d->bitsPerPixel;
  g.rowBytes = CheckedSize((uint64_t(g.width) * g.bitsPerPixel + 7) / 8);
  g.bufferRows = g.length < d->imageLength ? g.length : d->imageLength;
  CheckedSize(uint64_t(g.bufferRows) * g.rowBytes);
  return g;
}

void SaveGeometry(const CTiffDecoder* d, BlockGeometry* g) {
  *g = {d->imageWidth, d->imageLength,  d->samplesPerPixel, d->bitsPerPixel, d->rowsPerStrip, d->rowBuffer,
        d->rowBufferSize, d->rowCapacity, d->bytesPerRow, d->rowAdvance, d->rowsDecoded};
}

void LoadGeometry(CTiffDecoder* d, const BlockGeometry& g) {
  d->imageWidth = g.imageWidth;
  d->imageLength = g.imageLength;
  d->samplesPerPixel = g.samplesPerPixel;
  d->bitsPerPixel = g.bitsPerPixel;
  d->rowsPerStrip = g.rowsPerStrip;
  d->rowBuffer = g.rowBuffer;
  d->rowBufferSize = g.rowBufferSize;
  d->rowCapacity = g.rowCapacity;
  d->bytesPerRow = g.bytesPerRow;
  d->rowAdvance = g.rowAdvance;
  d->rowsDecoded = g.rowsDecoded;
}

// Room for one block of each plane of a group, the slot'th returned.
uint8_t* BlockBuffer(CTiffDecoder* d, const Grid& g, uint32_t slot) {
  const uint64_t one = uint64_t(g.bufferRows) * g.rowBytes;  // checked by MakeGrid
  if (!d->blockBuffer) {
    const uint32_t slots = g.planes < kPlaneGroup ? g.planes : kPlaneGroup;
    d->blockBufferSize = CheckedSize(one * slots);
    d->blockBuffer = static_cast<uint8_t*>(ModuleAlloc(d->blockBufferSize ? d->blockBufferSize : 1, 0));
  }
  return d->blockBuffer + slot * one;
}

// Where a block's rows are written: rows of the block's width, `pitch`
// bytes apart, from `at` to `size` bytes after it (the last row's end).
struct BlockPlace {
  uint8_t* at;
  uint32_t pitch, size;
};

// One block of `rows` rows from `count` bytes at `input`, through the
// compression's steps as an image of its own, written at its place, whose
// bytes must be zero.
void RunBlock(CTiffDecoder* d, const Grid& g, const uint8_t* input, uint32_t count, uint32_t rows,
              const BlockPlace& place) {
  SaveGeometry(d, &d->blockSaved);
  d->blockGeometryIn = true;
  BlockGeometry little = {g.width, rows,      g.samples,  g.bitsPerPixel, rows, place.at,
                          place.size, rows, g.rowBytes, place.pitch,    0};
  LoadGeometry(d, little);
  d->flags &= ~DF_ROWS_OVERLAP;
  SetUpStrips(d);
  d->rowsToCome = rows;
  d->stripRows = rows;
  d->rowStart = d->writePos = place.at;
  d->rowBufferLeft = place.size;
  d->stripExpectedBytes = rows * g.rowBytes;
  StartStrip(d, input, count);
  d->stripDecoder(d);
  if (d->finishStrips) d->finishStrips(d);
  LoadGeometry(d, d->blockSaved);
  d->blockGeometryIn = false;
}

// The same into the block buffer's slot, as a little image of its own;
// returns its decoded rows.
const uint8_t* DecodeBlock(CTiffDecoder* d, const Grid& g, const uint8_t* input, uint32_t count, uint32_t rows,
                           uint32_t slot) {
  uint32_t bytes = rows * g.rowBytes;  // no more than a slot
  if (d->compression == kCompressionNone && count >= bytes) return input;
  uint8_t* block = BlockBuffer(d, g, slot);
  std::memset(block, 0, bytes);
  if (d->compression == kCompressionNone) {
    std::memcpy(block, input, count);
    return block;
  }
  RunBlock(d, g, input, count, rows, BlockPlace{block, g.rowBytes, bytes});
  return block;
}

// Whether a tile is decoded at its place in the row buffer rather than
// into the block buffer and copied. The fax codings write each row at the
// row position, which moves by rowAdvance, and place a row's pixels inside
// its own bytes (runs are cut at the row's width; the bytes around them
// are at most loaded and stored again unchanged, or ORed with zero bits),
// while the rest of the row buffer only has to stay inside the bounds they
// are given. So a tile whose rows lie whole inside the image's rows, from
// a byte to a byte, is decoded there with the image's row pitch. Tiles
// reaching past the image's right edge, or starting or ending inside a
// byte, are copied.
bool DecodesAtPlace(const CTiffDecoder* d, const Grid& g, uint32_t x0) {
  return IsFaxCompression(d->compression) && g.tiled && g.planes == 1 && !(d->flags & DF_GROW_ROWS) &&
         uint64_t(x0) + g.width <= d->imageWidth && uint64_t(x0) * g.bitsPerPixel % 8 == 0 &&
         uint64_t(g.width) * g.bitsPerPixel % 8 == 0;
}

// A tile of `rows` rows whose first byte is `at` in the row buffer straight
// there; the row buffer is still zero there (each tile covers its own
// area).
void DecodeBlockAtPlace(CTiffDecoder* d, const Grid& g, const uint8_t* input, uint32_t count, uint32_t rows,
                        uint64_t at) {
  const uint64_t size = uint64_t(rows - 1) * d->bytesPerRow + g.rowBytes;
  if (at + size > d->rowBufferSize) RaiseError(ERR_INTERNAL);  // DecodesAtPlace keeps the tile inside
  RunBlock(d, g, input, count, rows, BlockPlace{d->rowBuffer + at, d->bytesPerRow, uint32_t(size)});
}

// Pixel bits of one row, from bit 0 of `from` to bit `at` of `to`, most
// significant bit first; the bits around them are kept. For rows whose
// tiles do not start on a byte.
void CopyBits(uint8_t* to, uint64_t at, const uint8_t* from, uint64_t bits) {
  for (uint64_t i = 0; i < bits; ++i) {
    uint64_t t = at + i;
    uint8_t bit = uint8_t((from[i / 8] >> (7 - i % 8)) & 1);
    uint8_t mask = uint8_t(0x80u >> (t % 8));
    to[t / 8] = uint8_t(bit ? to[t / 8] | mask : to[t / 8] & ~mask);
  }
}

// A contiguous block: `columns` pixels of each row at pixel x0.
void PlaceRows(CTiffDecoder* d, const Grid& g, const uint8_t* block, uint32_t x0, uint32_t y0, uint32_t rows,
               uint32_t columns) {
  uint64_t at = uint64_t(x0) * g.bitsPerPixel;
  uint64_t bits = uint64_t(columns) * g.bitsPerPixel;
  bool last = uint64_t(x0) + columns == d->imageWidth;
  uint8_t* to = d->rowBuffer + size_t(y0) * d->bytesPerRow;
  if (at % 8 == 0 && (bits % 8 == 0 || last)) {
    // Whole bytes; a last column's final byte takes padding bits along.
    size_t bytes = size_t((bits + 7) / 8);
    for (uint32_t r = 0; r < rows; ++r, to += d->bytesPerRow, block += g.rowBytes)
      std::memcpy(to + at / 8, block, bytes);
    return;
  }
  for (uint32_t r = 0; r < rows; ++r, to += d->bytesPerRow, block += g.rowBytes) CopyBits(to, at, block, bits);
}

// One plane's samples of a row to their places in the pixels.
template <size_t SampleBytes>
void Interleave(uint8_t* to, size_t stride, const uint8_t* from, uint32_t columns) {
  for (uint32_t x = 0; x < columns; ++x, to += stride, from += SampleBytes) std::memcpy(to, from, SampleBytes);
}

// A band's blocks of planes first to first + n, into the pixels; a null
// block (a plane without its strip) leaves its samples zero.
void PlaceSamples(CTiffDecoder* d, const Grid& g, const uint8_t* const* blocks, uint32_t first, uint32_t n,
                  uint32_t x0, uint32_t y0, uint32_t rows, uint32_t columns) {
  const size_t sampleBytes = g.bitsPerPixel / 8;  // 1, 2 or 4, checked with the description
  const size_t stride = sampleBytes * d->samplesPerPixel;
  bool all = true;
  for (uint32_t k = 0; k < n; ++k) all = all && blocks[k];
  const bool whole = all && sampleBytes == 1 && first == 0 && n == d->samplesPerPixel && (n == 3 || n == 4);
  const InterleaveStep fast = whole ? InterleaveStepFor(n, BestSimdLevel()) : nullptr;
  uint8_t* row = d->rowBuffer + size_t(y0) * d->bytesPerRow + x0 * stride;
  for (uint32_t r = 0; r < rows; ++r, row += d->bytesPerRow) {
    const size_t at = size_t(r) * g.rowBytes;
    if (whole) {
      const uint8_t* from[kPlaneGroup];
      for (uint32_t k = 0; k < n; ++k) from[k] = blocks[k] + at;
      InterleaveRow(row, from, n, columns, fast);
      continue;
    }
    for (uint32_t k = 0; k < n; ++k) {
      if (!blocks[k]) continue;
      uint8_t* to = row + (first + k) * sampleBytes;
      switch (sampleBytes) {
        case 1: Interleave<1>(to, stride, blocks[k] + at, columns); break;
        case 2: Interleave<2>(to, stride, blocks[k] + at, columns); break;
        case 4: Interleave<4>(to, stride, blocks[k] + at, columns); break;
        default: RaiseError(ERR_INTERNAL);
      }
    }
  }
}

}  // namespace

void DecodeBlocks(CTiffDecoder* d) {
  if (!d->rowBuffer) RaiseError(ERR_INTERNAL);
  const Grid g = MakeGrid(d);
  const uint64_t perPlane = uint64_t(g.across) * g.down;
  for (uint32_t by = 0; by < g.down; ++by) {
    for (uint32_t bx = 0; bx < g.across; ++bx) {
      const uint32_t x0 = bx * g.width, y0 = by * g.length;  // inside the image, so 32-bit
      // Rows of an edge tile below the image are not decoded: every strip
      // decoder drops output beyond the rows it is given.
      const uint32_t inImage = d->imageLength - y0;
      const uint32_t rows = g.length < inImage ? g.length : inImage;
      const uint32_t columns = d->imageWidth - x0 < g.width ? d->imageWidth - x0 : g.width;
      for (uint32_t first = 0; first < g.planes; first += kPlaneGroup) {
        const uint32_t n = g.planes - first < kPlaneGroup ? g.planes - first : kPlaneGroup;
        const uint8_t* blocks[kPlaneGroup] = {};
        for (uint32_t k = 0; k < n; ++k) {
          uint64_t i = (first + k) * perPlane + uint64_t(by) * g.across + bx;
          // A plane without its strips keeps its samples zero; tiles were
          // all checked to be there.
          if (i >= d->stripOffsetsCount) continue;
          uint64_t count;
          if (!StripCountAt(d, uint32_t(i), rows * g.rowBytes, &count)) RaiseError(ERR_CORRUPT);
          if (count == 0) continue;  // the block stays zero
          const uint8_t* input = d->buffer + d->stripOffsets[i];
          if (DecodesAtPlace(d, g, x0)) {
            const uint64_t at = uint64_t(y0) * d->bytesPerRow + uint64_t(x0) * g.bitsPerPixel / 8;
            DecodeBlockAtPlace(d, g, input, uint32_t(count), rows, at);
            continue;  // blocks[k] stays null: nothing to copy
          }
          blocks[k] = DecodeBlock(d, g, input, uint32_t(count), rows, k);
        }
        if (g.planes == 1) {
          if (blocks[0]) PlaceRows(d, g, blocks[0], x0, y0, rows, columns);
        } else {
          PlaceSamples(d, g, blocks, first, n, x0, y0, rows, columns);
        }
      }
    }
  }
  ReleaseBlocks(d);
}

void ReleaseBlocks(CTiffDecoder* d) {
  if (d->blockGeometryIn) {
    LoadGeometry(d, d->blockSaved);
    d->blockGeometryIn = false;
  }
  ModuleFree(d->blockBuffer);
  d->blockBuffer = nullptr;
  d->blockBufferSize = 0;
}
