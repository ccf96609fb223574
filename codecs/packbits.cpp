// PackBits strips. Runs are cut at the end of a row: the part of a literal
// run beyond the row is skipped and the repeats beyond it dropped, so every
// row starts with a fresh header and every strip ends on a row boundary.
#include <cstring>

#include "codecs/raw.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

namespace {

// Runs are 1 to 128 bytes. Copied and filled with fixed-size moves that
// overlap where the length is not a multiple of them: a variable-length
// memcpy or memset of so few bytes is compiled into string instructions or
// a library call, whose start-up costs more than the run. Every move stays
// within the run's n bytes.
inline void CopyRun(uint8_t* to, const uint8_t* from, uint32_t n) {
  if (n >= 32) {
    for (uint32_t i = 0; i + 32 < n; i += 32) std::memcpy(to + i, from + i, 32);
    std::memcpy(to + n - 32, from + n - 32, 32);
  } else if (n >= 8) {
    uint32_t half = n >= 16 ? 16 : 8;
    std::memcpy(to, from, half);
    std::memcpy(to + n - half, from + n - half, half);
  } else if (n >= 2) {
    uint32_t half = n >= 4 ? 4 : 2;
    std::memcpy(to, from, half);
    std::memcpy(to + n - half, from + n - half, half);
  } else if (n == 1) {
    to[0] = from[0];
  }
}

inline void FillRun(uint8_t* to, uint8_t value, uint32_t n) {
  if (n >= 16) {
    uint8_t block[16];
    std::memset(block, value, 16);
    for (uint32_t i = 0; i + 16 < n; i += 16) std::memcpy(to + i, block, 16);
    std::memcpy(to + n - 16, block, 16);
  } else {
    for (uint32_t i = 0; i < n; ++i) to[i] = value;
  }
}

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
        CopyRun(d->writePos, d->stripInput, n);
      else
        FillRun(d->writePos, *d->stripInput, n);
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
    // room <= n here: at most 128 bytes too.
    if (literal)
      CopyRun(d->writePos, d->stripInput, room);
    else
      FillRun(d->writePos, *d->stripInput, room);
    CloseRow(d);
    d->stripBytesLeft -= consumed;
    if (d->stripBytesLeft == 0) return;
    if (--d->stripRowsLeft == 0) return;
    d->stripInput += consumed;
    room = d->bytesPerRow;
    if (size_t(end - d->rowStart) < d->bytesPerRow) return;
  }
}
