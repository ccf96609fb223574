// The strip driver: sizes the row buffer, feeds every strip to the strip
// decoder with its limits, and turns counted rows into the image length.
#include "tiff/strips.h"

#include "bitmap/bitmap.h"
#include "codecs/fax.h"
#include "codecs/lzw.h"
#include "codecs/raw.h"
#include "filter/errors.h"
#include "filter/heap.h"
#include "filter/probe.h"
#include "tiff/decoder.h"

namespace {

constexpr uint32_t kAllRows = 0xFFFFFFFFu;
constexpr uint32_t kGrowthRows = 200;

// Sizes of the row buffer are 32-bit fields; a size from file values that
// does not fit is refused rather than wrapped.
uint32_t CheckedSize(uint64_t size) {
  if (size > 0xFFFFFFFFull) RaiseError(ERR_CORRUPT);
  return uint32_t(size);
}

void PutU16(uint8_t* p, uint16_t v, bool big) {
  if (big) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
  } else {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
  }
}

void PutU32(uint8_t* p, uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) p[big ? i : 3 - i] = uint8_t(v >> (24 - 8 * i));
}

}  // namespace

uint8_t* RowBufferEnd(const CTiffDecoder* d) { return d->rowBuffer + d->rowBufferSize; }

void DecodeImage(CTiffDecoder* d, BitmapResult* result) {
  if (result && (d->flags & DF_COUNT_ROWS)) d->flags |= DF_GROW_ROWS;
  PrepareImage(d);
  DecodeStrips(d);
  if (d->flags & DF_COUNT_ROWS) {
    d->imageLength = d->rowsDecoded;
    if (d->imageLength == 0) RaiseError(ERR_CORRUPT);
    // biHeight is a LONG: a count it cannot hold is left at 0 for the
    // bitmap step to refuse, never negated past its range.
    d->dibInfo.bmiHeader.biHeight = d->imageLength <= 0x7FFFFFFFu ? -LONG(d->imageLength) : 0;
    WriteBackLength(d);
  }
  if (result) CreateOutputBitmap(d, result);
}

void PrepareImage(CTiffDecoder* d) {
  d->rowCapacity = d->imageLength;
  // The bits of a row are held to 32 bits as well as its bytes, so that no
  // reader of a row has to widen a bit position within it.
  d->bytesPerRow = CheckedSize(uint64_t(d->imageWidth) * d->bitsPerPixel + 7) / 8;
  d->rowAdvance = d->bytesPerRow;
  if (d->flags & DF_COUNT_ROWS) {
    if (d->flags & DF_GROW_ROWS) {
      d->rowCapacity = kGrowthRows;
    } else {
      d->rowCapacity = 1;
      d->rowAdvance = 0;
    }
  }
  d->rowBufferSize = CheckedSize(uint64_t(d->rowCapacity) * d->bytesPerRow);
  d->rowBuffer = static_cast<uint8_t*>(ModuleAlloc(d->rowBufferSize, HEAP_ZERO_MEMORY));
  PrepareBitmapHeader(d);
}

void DecodeStrips(CTiffDecoder* d) {
  switch (d->compression) {
    case 1:
      d->stripDecoder = DecodeRawStrip;
      break;
    case 2:
    case 3:
    case 4:
      SetUpCcitt(d);
      break;
    case 5:
      SetUpLzw(d);
      break;
    case 32773:
      d->stripDecoder = DecodePackBitsStrip;
      break;
    default:
      RaiseError(ERR_INTERNAL);
  }

  d->stripByteCount = 0;
  d->rowsToCome = d->imageLength;
  d->stripRows = d->rowsPerStrip ? d->rowsPerStrip : kAllRows;
  if (d->rowsToCome != 0 && d->stripRows > d->rowsToCome) d->stripRows = d->rowsToCome;
  d->rowStart = d->writePos = d->rowBuffer;
  d->rowBufferLeft = d->rowBufferSize;

  for (uint32_t i = 0; i < d->stripOffsetsCount; ++i) {
    uint64_t offset = d->stripOffsets[i];
    if (d->stripRowCounts && i < d->stripRowCountsCount) {
      d->stripRows = d->stripRowCounts[i];
      if (d->rowsToCome != 0 && d->stripRows > d->rowsToCome) d->stripRows = d->rowsToCome;
    }
    if (d->stripRows == 0 || d->stripRows == kAllRows) {
      d->stripExpectedBytes = d->rowBufferLeft;
    } else {
      // Only an unstated length lets a row count exceed the buffer's rows;
      // such a strip can expect no more than 32 bits of output.
      uint64_t expected = uint64_t(d->stripRows) * d->bytesPerRow;
      d->stripExpectedBytes = expected > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(expected);
    }

    uint64_t count;
    if (d->stripByteCounts && i < d->stripByteCountsCount) {
      count = d->stripByteCounts[i];
    } else if (d->compression == 1) {
      count = d->stripExpectedBytes;
    } else {
      if (offset > d->bufferLength) RaiseError(ERR_CORRUPT);
      count = d->bufferLength - offset;
    }
    if (offset + count > d->bufferLength) {
      count = offset >= d->bufferLength ? 0 : d->bufferLength - offset;
      if (count != 0 && i + 1 != d->stripOffsetsCount) RaiseError(ERR_CORRUPT);
    }
    if (count == 0) continue;
    // Strip fields are 32-bit; only a buffer beyond 4 GiB can offer more.
    if (count > 0xFFFFFFFFull) count = 0xFFFFFFFFull;

    d->stripByteCount = uint32_t(count);
    d->stripInput = d->buffer + offset;
    d->stripBytesLeft = uint32_t(count);
    d->stripRowsLeft = d->stripRows;
    d->inputBitsLeft = 0;
    d->inputByte = 0;
    d->stripOutputLeft = d->stripExpectedBytes;
    d->pixelsLeft = 0;
    d->outBitPos = 0;
    d->flags &= ~DF_EOL_SEEN;

    d->stripDecoder(d);

    if (d->rowsToCome != 0) {
      d->rowsToCome -= d->stripRows;
      if (d->rowsToCome == 0) break;
      if (d->rowsToCome < d->stripRows) d->stripRows = d->rowsToCome;
    }
    d->rowBufferLeft = d->rowBufferSize - uint32_t(d->rowStart - d->rowBuffer);
  }

  if (d->compression == 5)
    FinishLzw(d);
  else if (d->compression >= 2 && d->compression <= 4)
    FinishCcitt(d);
}

void BeginRow(CTiffDecoder* d) {
  // The count becomes the image length; it must not wrap to a small one.
  if (d->rowsDecoded == 0xFFFFFFFFu) RaiseError(ERR_CORRUPT);
  ++d->rowsDecoded;
  if (d->rowsDecoded >= d->rowCapacity && (d->flags & DF_GROW_ROWS)) GrowRowBuffer(d);
}

void GrowRowBuffer(CTiffDecoder* d) {
  // writePos keeps its own distance: a Group 3 row may begin where the
  // previous strip's data broke off, inside the row at rowStart.
  size_t distance = size_t(d->rowStart - d->rowBuffer);
  size_t writeDistance = size_t(d->writePos - d->rowBuffer);
  uint32_t capacity = CheckedSize(uint64_t(d->rowCapacity) + kGrowthRows);
  uint32_t size = CheckedSize(uint64_t(capacity) * d->bytesPerRow);
  ModuleRealloc(reinterpret_cast<void**>(&d->rowBuffer), size, HEAP_ZERO_MEMORY);
  d->rowCapacity = capacity;
  d->rowBufferSize = size;
  d->rowStart = d->rowBuffer + distance;
  d->writePos = d->rowBuffer + writeDistance;
}

bool NextRow(CTiffDecoder* d) {
  // The row position never passes the end of the buffer: a decoder that
  // runs out of rows finds no room there rather than memory beyond it.
  uint8_t* end = RowBufferEnd(d);
  d->rowStart = d->rowAdvance > size_t(end - d->rowStart) ? end : d->rowStart + d->rowAdvance;
  d->writePos = d->rowStart;
  d->outBitPos = 0;
  --d->stripRowsLeft;
  return d->stripRowsLeft != 0;
}

void EndOfStripData(CTiffDecoder* d) {
  d->stripRowsLeft = 1;
  if (d->rowsDecoded != 0 && d->writePos == d->rowStart) --d->rowsDecoded;
}

void WriteBackLength(CTiffDecoder* d) {
  if (d->imageLengthEntry == 0) return;
  CheckEnd(d, uint64_t(d->imageLengthEntry) + 12);
  uint8_t* entry = d->buffer + d->imageLengthEntry;
  // Never rewrite half an entry: probe all of it before changing a byte.
  if (IsBadWriteRange(entry, 12)) RaiseError(ERR_INTERNAL);
  bool big = d->flags & DF_BIG_ENDIAN;
  PutU16(entry + 2, 4, big);
  PutU32(entry + 8, d->imageLength, big);
}
