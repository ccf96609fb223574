// The strip driver and the row buffer.
#pragma once

#include <cstdint>

#include "tiff/row_buffer.h"

struct CTiffDecoder;
struct BitmapResult;

void DecodeImage(CTiffDecoder* d, BitmapResult* result);  // result null: measure
// Reads the strip arrays, sizes and allocates the row buffer and prepares
// the bitmap header.
void PrepareImage(CTiffDecoder* d);
// SetUpStrips, then RunStrips; for tiles or separate planes, DecodeBlocks
// (tiff/blocks.h).
void DecodeStrips(CTiffDecoder* d);
// Chooses the strip decoder and the finishing step by compression and runs
// the compression's set-up.
void SetUpStrips(CTiffDecoder* d);
// Every strip through the strip decoder, then the finishing step.
void RunStrips(CTiffDecoder* d);
// The strip decoder's starting state for a strip of count bytes at input,
// with stripRows and stripExpectedBytes already in force.
void StartStrip(CTiffDecoder* d, const uint8_t* input, uint32_t count);
// Entry i's byte count by the strip loop's rules, cut at the end of the
// caller's buffer (0: skipped); false when the entry is corrupt.
bool StripCountAt(const CTiffDecoder* d, uint32_t i, uint32_t expected, uint64_t* count);
// For an image of unstated length, after its strips: the rows counted
// become its length, in the bitmap header and in the caller's ImageLength
// entry.
void StoreCountedLength(CTiffDecoder* d);

// Uncompressed rows need no row buffer when the copies the strip loop would
// make read one unbroken run of the caller's buffer that fills the whole
// row buffer: the converters then read the rows where they lie. Returns the
// run's first byte, or null when a copy would start elsewhere, a row would
// stay zero or a strip would be refused (the strips are then decoded as
// usual). Needs the row buffer's size, not the buffer itself.
const uint8_t* RowsInPlace(const CTiffDecoder* d);

// Row-level operations of the CCITT decoders. BeginRow and NextRow run once
// a row (four times a row of the image in 512-pixel fax tiles), so they are
// inline; what is rare, the count's overflow and the buffer's growth, is
// BeginRowSlow's.
void BeginRowSlow(CTiffDecoder* d);

inline void BeginRow(CTiffDecoder* d) {
  const uint32_t next = d->rowsDecoded + 1;  // 0 when the count would wrap
  if (__builtin_expect(next == 0 || (next >= d->rowCapacity && (d->flags & DF_GROW_ROWS)), 0))
    return BeginRowSlow(d);
  d->rowsDecoded = next;
}

inline bool NextRow(CTiffDecoder* d) {
  // The row position never passes the end of the buffer: a decoder that
  // runs out of rows finds no room there rather than memory beyond it.
  uint8_t* end = RowBufferEnd(d);
  d->rowStart = d->rowAdvance > size_t(end - d->rowStart) ? end : d->rowStart + d->rowAdvance;
  d->writePos = d->rowStart;
  d->outBitPos = 0;
  --d->stripRowsLeft;
  return d->stripRowsLeft != 0;
}

void EndOfStripData(CTiffDecoder* d);
void GrowRowBuffer(CTiffDecoder* d);
void WriteBackLength(CTiffDecoder* d);

// First of the decoded rows the converters read: the row buffer, or the
// caller's buffer where uncompressed rows could be read in place.
const uint8_t* DecodedRows(const CTiffDecoder* d);
