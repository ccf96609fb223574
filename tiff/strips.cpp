// The strip driver: sizes the row buffer, feeds every strip to the strip
// decoder with its limits, and turns counted rows into the image length.
#include "tiff/strips.h"

#include "bitmap/bitmap.h"
#include "codecs/compressions.h"
#include "filter/errors.h"
#include "filter/heap.h"
#include "filter/probe.h"
#include "tiff/blocks.h"
#include "tiff/byte_order.h"
#include "tiff/decoder.h"
#include "tiff/layout.h"
#include "tiff/planes.h"
#include "tiff/row_buffer.h"
#include "tiff/tiff_values.h"

namespace {

constexpr uint32_t kGrowthRows = 200;

// Sizes of the row buffer are 32-bit fields; a size from file values that
// does not fit is refused rather than wrapped.
uint32_t CheckedSize(uint64_t size) {
  if (size > UINT32_MAX) RaiseError(ERR_CORRUPT);
  return uint32_t(size);
}

// The rules of the strip loop, one function per step, shared by
// DecodeStrips and RowsInPlace so that the two cannot drift apart.

// Rows per strip before the first strip.
uint32_t FirstStripRows(const CTiffDecoder* d, uint32_t rowsToCome) {
  uint32_t rows = d->rowsPerStrip ? d->rowsPerStrip : kAllRows;
  return rowsToCome != 0 && rows > rowsToCome ? rowsToCome : rows;
}

// A StripRowCounts entry replaces the rows in force; beyond the array's end
// they stay as the previous strip left them.
void TakeRowCount(const CTiffDecoder* d, uint32_t i, uint32_t rowsToCome, uint32_t* stripRows) {
  if (!d->stripRowCounts || i >= d->stripRowCountsCount) return;
  *stripRows = d->stripRowCounts[i];
  if (rowsToCome != 0 && *stripRows > rowsToCome) *stripRows = rowsToCome;
}

uint32_t ExpectedBytes(const CTiffDecoder* d, uint32_t stripRows, uint32_t rowBufferLeft) {
  if (stripRows == 0 || stripRows == kAllRows) return rowBufferLeft;
  // Only an unstated length lets a row count exceed the buffer's rows;
  // such a strip can expect no more than 32 bits of output.
  uint64_t expected = uint64_t(stripRows) * d->bytesPerRow;
  return expected > UINT32_MAX ? UINT32_MAX : uint32_t(expected);
}

// Strip i's byte count, cut at the end of the caller's buffer (0: the strip
// is skipped). False when the strip is corrupt: it runs past the buffer's
// end without being the last, or it is compressed, has no count and starts
// past the end.
bool StripCount(const CTiffDecoder* d, uint32_t i, uint32_t expected, uint64_t* count) {
  uint64_t offset = d->stripOffsets[i];
  if (d->stripByteCounts && i < d->stripByteCountsCount) {
    *count = d->stripByteCounts[i];
  } else if (d->compression == kCompressionNone) {
    *count = expected;
  } else {
    if (offset > d->bufferLength) return false;
    *count = d->bufferLength - offset;
  }
  if (offset + *count > d->bufferLength) {
    *count = offset >= d->bufferLength ? 0 : d->bufferLength - offset;
    if (*count != 0 && i + 1 != d->stripOffsetsCount) return false;
  }
  // Strip fields are 32-bit; only a buffer beyond 4 GiB can offer more.
  if (*count > UINT32_MAX) *count = UINT32_MAX;
  return true;
}

// After a decoded strip: true when every row of a stated length is covered
// and the loop ends.
bool CountDownRows(uint32_t* rowsToCome, uint32_t* stripRows) {
  if (*rowsToCome == 0) return false;
  *rowsToCome -= *stripRows;
  if (*rowsToCome == 0) return true;
  if (*rowsToCome < *stripRows) *stripRows = *rowsToCome;
  return false;
}

// bytesPerRow, rowCapacity, rowAdvance and rowBufferSize for the mode.
void SizeRowBuffer(CTiffDecoder* d) {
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
}

// The strip arrays, the row buffer's size and the bitmap header; the row
// buffer itself unless inPlace allows the rows, or the planes, to be read
// where they lie and they can be.
void PrepareRows(CTiffDecoder* d, bool inPlace) {
  ReadStripArrays(d);
  SizeRowBuffer(d);
  if (inPlace) d->pixelRows = RowsInPlace(d);
  if (inPlace && !d->pixelRows && PlanesInPlace(d)) UsePlanesInPlace(d);
  if (!d->pixelRows && !d->planesInPlace)
    d->rowBuffer = static_cast<uint8_t*>(ModuleAlloc(d->rowBufferSize, HEAP_ZERO_MEMORY));
  PrepareBitmapHeader(d);
}

}  // namespace

void StoreCountedLength(CTiffDecoder* d) {
  d->imageLength = d->rowsDecoded;
  if (d->imageLength == 0) RaiseError(ERR_CORRUPT);
  SetBitmapSize(d);
  WriteBackLength(d);
}

const uint8_t* DecodedRows(const CTiffDecoder* d) {
  return d->pixelRows ? d->pixelRows : d->rowBuffer;
}

// Walks the strips as DecodeStrips would, copying nothing: DecodeRawStrip
// puts each strip's bytes after the previous strip's, cut at the room left.
// Tiles and planes are put in place block by block, never read in place.
const uint8_t* RowsInPlace(const CTiffDecoder* d) {
  if (d->compression != kCompressionNone || (d->flags & DF_COUNT_ROWS) || d->rowBufferSize == 0 ||
      ReadsByBlocks(d))
    return nullptr;
  uint32_t rowsToCome = d->imageLength;
  uint32_t stripRows = FirstStripRows(d, rowsToCome);
  uint32_t filled = 0;    // bytes of the row buffer the copies have covered
  uint64_t runStart = 0;  // buffer offsets of the run read so far
  uint64_t runEnd = 0;
  for (uint32_t i = 0; i < d->stripOffsetsCount; ++i) {
    TakeRowCount(d, i, rowsToCome, &stripRows);
    uint32_t room = d->rowBufferSize - filled;
    uint64_t count;
    if (!StripCount(d, i, ExpectedBytes(d, stripRows, room), &count)) return nullptr;
    if (count == 0) continue;
    uint32_t bytes = count < room ? uint32_t(count) : room;
    uint64_t offset = d->stripOffsets[i];
    if (bytes != 0) {
      if (filled == 0) runStart = runEnd = offset;
      if (offset != runEnd) return nullptr;
      runEnd += bytes;
      filled += bytes;
    }
    if (CountDownRows(&rowsToCome, &stripRows)) break;
  }
  if (filled != d->rowBufferSize || runEnd > d->bufferLength) return nullptr;
  return d->buffer + runStart;
}

void DecodeImage(CTiffDecoder* d, BitmapResult* result) {
  if (result && (d->flags & DF_COUNT_ROWS)) d->flags |= DF_GROW_ROWS;
  // Uncompressed rows lying back to back in the caller's buffer, or
  // uncompressed planes, are converted from there: no row buffer, no copy.
  PrepareRows(d, result != nullptr);
  if (!d->pixelRows && !d->planesInPlace) {
    DecodeStrips(d);
    if (d->flags & DF_COUNT_ROWS) StoreCountedLength(d);
  }
  if (result) CreateOutputBitmap(d, result);
}

void PrepareImage(CTiffDecoder* d) { PrepareRows(d, false); }

void SetUpStrips(CTiffDecoder* d) {
  // ParseTags accepted only compressions this build reads.
  const CompressionSteps* steps = StepsOf(d->compression);
  if (!steps) RaiseError(ERR_INTERNAL);
  d->finishStrips = nullptr;
  steps->setUp(d);
  d->finishStrips = steps->finish;
}

void RunStrips(CTiffDecoder* d) {
  d->stripByteCount = 0;
  d->rowsToCome = d->imageLength;
  d->stripRows = FirstStripRows(d, d->rowsToCome);
  d->rowStart = d->writePos = d->rowBuffer;
  d->rowBufferLeft = d->rowBufferSize;

  for (uint32_t i = 0; i < d->stripOffsetsCount; ++i) {
    TakeRowCount(d, i, d->rowsToCome, &d->stripRows);
    d->stripExpectedBytes = ExpectedBytes(d, d->stripRows, d->rowBufferLeft);
    uint64_t count;
    if (!StripCount(d, i, d->stripExpectedBytes, &count)) RaiseError(ERR_CORRUPT);
    if (count == 0) continue;

    StartStrip(d, d->buffer + d->stripOffsets[i], uint32_t(count));
    d->stripDecoder(d);

    if (CountDownRows(&d->rowsToCome, &d->stripRows)) break;
    d->rowBufferLeft = d->rowBufferSize - uint32_t(d->rowStart - d->rowBuffer);
  }

  if (d->finishStrips) d->finishStrips(d);
}

void StartStrip(CTiffDecoder* d, const uint8_t* input, uint32_t count) {
  d->stripByteCount = count;
  d->stripInput = input;
  d->stripBytesLeft = count;
  d->stripRowsLeft = d->stripRows;
  d->inputBitsLeft = 0;
  d->inputByte = 0;
  d->stripOutputLeft = d->stripExpectedBytes;
  d->pixelsLeft = 0;
  d->outBitPos = 0;
  d->flags &= ~DF_EOL_SEEN;
}

bool StripCountAt(const CTiffDecoder* d, uint32_t i, uint32_t expected, uint64_t* count) {
  return StripCount(d, i, expected, count);
}

void DecodeStrips(CTiffDecoder* d) {
  if (ReadsByBlocks(d)) return DecodeBlocks(d);
  SetUpStrips(d);
  RunStrips(d);
}

void BeginRowSlow(CTiffDecoder* d) {
  // The count becomes the image length; it must not wrap to a small one.
  if (d->rowsDecoded == UINT32_MAX) RaiseError(ERR_CORRUPT);
  ++d->rowsDecoded;
  if (d->rowsDecoded >= d->rowCapacity && (d->flags & DF_GROW_ROWS)) GrowRowBuffer(d);
}

// The capacity doubles, so that all the copies a re-allocation may make
// (Windows' HeapReAlloc moves a block it cannot extend) add up to less than
// the final buffer, instead of growing with the square of the rows. It stays
// a multiple of 200 rows, and stops at the most the 32-bit size holds, so
// that an image that outgrows that fails at the same row as in 200-row steps.
void GrowRowBuffer(CTiffDecoder* d) {
  // writePos keeps its own distance: a Group 3 row may begin where the
  // previous strip's data broke off, inside the row at rowStart.
  size_t distance = size_t(d->rowStart - d->rowBuffer);
  size_t writeDistance = size_t(d->writePos - d->rowBuffer);
  uint64_t most = uint64_t(UINT32_MAX) / (d->bytesPerRow ? d->bytesPerRow : 1) / kGrowthRows * kGrowthRows;
  uint64_t grown = uint64_t(d->rowCapacity) * 2;
  if (grown > most) grown = most;
  if (grown <= d->rowCapacity) grown = uint64_t(d->rowCapacity) + kGrowthRows;  // refused below
  uint32_t capacity = CheckedSize(grown);
  uint32_t size = CheckedSize(uint64_t(capacity) * d->bytesPerRow);
  ModuleRealloc(reinterpret_cast<void**>(&d->rowBuffer), size, HEAP_ZERO_MEMORY);
  d->rowCapacity = capacity;
  d->rowBufferSize = size;
  d->rowStart = d->rowBuffer + distance;
  d->writePos = d->rowBuffer + writeDistance;
}

void EndOfStripData(CTiffDecoder* d) {
  d->stripRowsLeft = 1;
  if (d->rowsDecoded != 0 && d->writePos == d->rowStart) --d->rowsDecoded;
}

// Out of line and owning nothing: the one write to the caller's buffer
// unwinds to its call if it faults (see filter/outputs.h).
//
// A classic entry becomes a LONG. A BigTIFF entry keeps its own type where
// the length fits it (SHORT up to 65535, LONG, and the 64-bit LONG8,
// SLONG8 and IFD8), and becomes a LONG otherwise, so that a later call
// finds the length stated; its 8-byte field holds the length, then zeros.
__attribute__((noinline)) void WriteBackLength(CTiffDecoder* d) {
  if (d->imageLengthEntry == 0) return;
  const uint32_t entryBytes = EntryBytes(d);
  CheckEnd(d, uint64_t(d->imageLengthEntry) + entryBytes);
  uint8_t* entry = d->buffer + d->imageLengthEntry;
  // Never rewrite half an entry: probe all of it before changing a byte.
  if (IsBadWriteRange(entry, entryBytes)) RaiseError(ERR_INTERNAL);
  bool big = d->flags & DF_BIG_ENDIAN;
  if (IsBigTiff(d)) {
    uint16_t type = LoadU16(entry + kEntryTypeAt, big);
    uint8_t* field = entry + kBigEntryValueAt;
    const bool keepsType = Is64BitInteger(type) || type == kTypeLong ||
                           (type == kTypeShort && d->imageLength <= UINT16_MAX);
    if (!keepsType) type = kTypeLong;
    uint8_t value[kBigValueFieldBytes] = {};
    if (type == kTypeShort) StoreU16(value, uint16_t(d->imageLength), big);
    else if (type == kTypeLong) StoreU32(value, d->imageLength, big);
    else StoreU64(value, d->imageLength, big);
    StoreU16(entry + kEntryTypeAt, type, big);
    for (uint32_t k = 0; k < kBigValueFieldBytes; ++k) field[k] = value[k];
    return;
  }
  StoreU16(entry + kEntryTypeAt, kTypeLong, big);
  StoreU32(entry + kEntryValueAt, d->imageLength, big);
}
