// PackBits strips. Runs are cut at the end of a row: the part of a literal
// run beyond the row is skipped and the repeats beyond it dropped, so every
// row starts with a fresh header and every strip ends on a row boundary.
#include <cstring>

#include "codecs/raw.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

namespace {

void CloseRow(CTiffDecoder* d) {
  d->rowStart += d->bytesPerRow;
  d->writePos = d->rowStart;
  ++d->rowsDecoded;
}

}  // namespace

void DecodePackBitsStrip(CTiffDecoder* d) {
  uint8_t* const end = RowBufferEnd(d);
  // A strip without a row limit (a StripRowCounts entry of 0) stops where
  // the row buffer ends: there is no row left to fill.
  if (size_t(end - d->rowStart) < d->bytesPerRow) return;
  uint32_t room = d->bytesPerRow;
  for (;;) {
    if (--d->stripBytesLeft == 0) {
      if (d->writePos != d->rowStart) CloseRow(d);
      return;
    }
    int8_t header = int8_t(*d->stripInput++);
    if (header == -128) continue;
    bool literal = header >= 0;
    uint32_t n = literal ? uint32_t(header) + 1 : uint32_t(1 - header);
    uint32_t consumed = 1;
    if (literal) {
      if (n > d->stripBytesLeft) n = d->stripBytesLeft;
      consumed = n;
    }
    if (n < room) {
      if (literal)
        std::memcpy(d->writePos, d->stripInput, n);
      else
        std::memset(d->writePos, *d->stripInput, n);
      d->stripBytesLeft -= consumed;
      if (d->stripBytesLeft == 0) {
        CloseRow(d);
        return;
      }
      d->writePos += n;
      d->stripInput += consumed;
      room -= n;
      continue;
    }
    if (literal)
      std::memcpy(d->writePos, d->stripInput, room);
    else
      std::memset(d->writePos, *d->stripInput, room);
    CloseRow(d);
    d->stripBytesLeft -= consumed;
    if (d->stripBytesLeft == 0) return;
    if (--d->stripRowsLeft == 0) return;
    d->stripInput += consumed;
    room = d->bytesPerRow;
    if (size_t(end - d->rowStart) < d->bytesPerRow) return;
  }
}
