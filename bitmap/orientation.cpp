// Turning stored rows upright. For Orientation 2 to 4 a stored row is a
// bitmap row, reversed or not; for 5 to 8 it is a bitmap column. A column
// written pixel by pixel touches a DIB row per pixel, so rows are converted
// a band at a time into a block of the module heap and the band's pixels
// then written into each DIB row side by side. Bilevel images, the fax
// pages that are most often stored on their side, skip the band: their
// bits are transposed 8 x 8 and expanded straight into the DIB.
#include "bitmap/orientation.h"

#include <cstring>

#include "bitmap/samples.h"
#include "filter/errors.h"
#include "filter/heap.h"
#include "tiff/decoder.h"

namespace {

constexpr uint32_t kBandRows = 16;  // stored rows converted before a band is turned
constexpr uint32_t kBitBlock = 8;   // rows and columns of a transposed bit block
constexpr size_t kPixelBytes = 3;

// Stored row 0 lies at the bitmap's top or bottom (1 to 4) ...
bool LastRowOnTop(uint32_t o) { return o == kOrientationBottomRight || o == kOrientationBottomLeft; }
bool RightToLeft(uint32_t o) { return o == kOrientationTopRight || o == kOrientationBottomRight; }
// ... or for 5 to 8 at its left or right, with column 0 at the top or bottom.
bool RowsFromTheRight(uint32_t o) { return o == kOrientationRightTop || o == kOrientationRightBottom; }
bool ColumnsFromTheBottom(uint32_t o) { return o == kOrientationRightBottom || o == kOrientationLeftBottom; }

// The bitmap row of stored column c, for 5 to 8.
uint32_t RowOfColumn(const CTiffDecoder* d, uint32_t c) {
  return ColumnsFromTheBottom(d->orientation) ? d->imageWidth - 1 - c : c;
}

// turnRows for rows of imageWidth pixels, owned by the decoder until freed
// below or by its release.
uint8_t* TakeTurnRows(CTiffDecoder* d, uint32_t rows) {
  ModuleFree(d->turnRows);
  d->turnRows = nullptr;
  d->turnRows = static_cast<uint8_t*>(ModuleAlloc(size_t(rows) * d->imageWidth * kPixelBytes, 0));
  return d->turnRows;
}

void DropTurnRows(CTiffDecoder* d) {
  ModuleFree(d->turnRows);
  d->turnRows = nullptr;
}

void CopyReversed(uint8_t* out, const uint8_t* in, uint32_t width) {
  const uint8_t* from = in + size_t(width) * kPixelBytes;
  for (uint32_t x = 0; x < width; ++x, out += kPixelBytes) {
    from -= kPixelBytes;
    std::memcpy(out, from, kPixelBytes);
  }
}

// n converted stored rows from r0 on, band row i holding stored row r0 + i,
// into their columns of the DIB.
void PlaceBand(CTiffDecoder* d, const uint8_t* band, uint32_t r0, uint32_t n) {
  const size_t bandStride = size_t(d->imageWidth) * kPixelBytes;
  const bool fromRight = RowsFromTheRight(d->orientation);
  // The band's first pixel in each DIB row, and the band row it takes
  // first: the bitmap's columns run against the stored rows from the right.
  const uint32_t x0 = fromRight ? d->imageLength - r0 - n : r0;
  const ptrdiff_t rowStep = fromRight ? -ptrdiff_t(bandStride) : ptrdiff_t(bandStride);
  const uint8_t* first = fromRight ? band + (n - 1) * bandStride : band;
  for (uint32_t c = 0; c < d->imageWidth; ++c) {
    uint8_t* out = DibRow(d, RowOfColumn(d, c)) + size_t(x0) * kPixelBytes;
    const uint8_t* in = first + size_t(c) * kPixelBytes;
    for (uint32_t i = 0; i < n; ++i, in += rowStep, out += kPixelBytes) std::memcpy(out, in, kPixelBytes);
  }
}

// An 8 x 8 bit matrix, row i in byte 7 - i (most significant first), column
// k in bit 7 - k of each, turned so that byte 7 - k holds column k.
inline uint64_t TransposeBits(uint64_t x) {
  uint64_t t;
  t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  x ^= t ^ (t << 28);
  return x;
}

}  // namespace

uint32_t BitmapWidth(const CTiffDecoder* d) {
  return SwapsAxes(d->orientation) ? d->imageLength : d->imageWidth;
}

uint32_t BitmapHeight(const CTiffDecoder* d) {
  return SwapsAxes(d->orientation) ? d->imageWidth : d->imageLength;
}

void ConvertTurned(CTiffDecoder* d, StoredRowProc row, void* context) {
  const uint32_t o = d->orientation, length = d->imageLength;
  if (!SwapsAxes(o)) {
    if (!RightToLeft(o)) {
      for (uint32_t r = 0; r < length; ++r) row(context, r, DibRow(d, LastRowOnTop(o) ? length - 1 - r : r));
      return;
    }
    uint8_t* scratch = TakeTurnRows(d, 1);
    for (uint32_t r = 0; r < length; ++r) {
      row(context, r, scratch);
      CopyReversed(DibRow(d, LastRowOnTop(o) ? length - 1 - r : r), scratch, d->imageWidth);
    }
    DropTurnRows(d);
    return;
  }
  uint8_t* band = TakeTurnRows(d, kBandRows);
  const size_t bandStride = size_t(d->imageWidth) * kPixelBytes;
  for (uint32_t r0 = 0; r0 < length; r0 += kBandRows) {
    const uint32_t n = length - r0 < kBandRows ? length - r0 : kBandRows;
    for (uint32_t i = 0; i < n; ++i) row(context, r0 + i, band + i * bandStride);
    PlaceBand(d, band, r0, n);
  }
  DropTurnRows(d);
}

void TurnBilevel(CTiffDecoder* d, const uint8_t (*expand)[24]) {
  const uint32_t width = d->imageWidth, length = d->imageLength;
  const bool fromRight = RowsFromTheRight(d->orientation);
  const uint32_t bytes = width / 8 + (width % 8 != 0);  // the row's bytes that hold pixels
  for (uint32_t r0 = 0; r0 < length; r0 += kBitBlock) {
    const uint32_t n = length - r0 < kBitBlock ? length - r0 : kBitBlock;
    // The block's stored rows in the order their pixels take in a DIB row.
    const uint8_t* rows[kBitBlock];
    for (uint32_t i = 0; i < n; ++i) rows[i] = SourceRow(d, fromRight ? r0 + n - 1 - i : r0 + i);
    const size_t x0 = size_t(fromRight ? length - r0 - n : r0) * kPixelBytes;
    const size_t pixelBytes = size_t(n) * kPixelBytes;
    for (uint32_t j = 0; j < bytes; ++j) {
      uint64_t block = 0;
      for (uint32_t i = 0; i < n; ++i) block |= uint64_t(rows[i][j]) << (56 - 8 * i);
      block = TransposeBits(block);
      const uint32_t c0 = 8 * j;
      const uint32_t columns = width - c0 < kBitBlock ? width - c0 : kBitBlock;
      for (uint32_t k = 0; k < columns; ++k) {
        const uint8_t* pixels = expand[uint8_t(block >> (56 - 8 * k))];
        uint8_t* out = DibRow(d, RowOfColumn(d, c0 + k)) + x0;
        if (n == kBitBlock)
          std::memcpy(out, pixels, kBitBlock * kPixelBytes);  // a whole block: one fixed-size copy
        else
          std::memcpy(out, pixels, pixelBytes);
      }
    }
  }
}
