// PackBits strips. Runs are cut at the end of a row: the part of a literal
// run beyond the row is skipped and the repeats beyond it dropped, so every
// row starts with a fresh header and every strip ends on a row boundary.
#include <cstring>

#include "codecs/raw.h"
#include "tiff/decoder.h"
#include "tiff/row_buffer.h"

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

// The strip's position in locals for the length of the strip, so that the
// stores into the row buffer (which may alias anything) do not make every
// field be read again; written back at every return.
struct Position {
  const uint8_t* in;   // stripInput
  uint32_t left;       // stripBytesLeft
  uint8_t* out;        // writePos
  uint8_t* rowStart;
  uint32_t rowsDecoded;
  uint32_t rowsLeft;   // stripRowsLeft

  explicit Position(const CTiffDecoder* d)
      : in(d->stripInput), left(d->stripBytesLeft), out(d->writePos), rowStart(d->rowStart),
        rowsDecoded(d->rowsDecoded), rowsLeft(d->stripRowsLeft) {}

  void Store(CTiffDecoder* d) const {
    d->stripInput = in;
    d->stripBytesLeft = left;
    d->writePos = out;
    d->rowStart = rowStart;
    d->rowsDecoded = rowsDecoded;
    d->stripRowsLeft = rowsLeft;
  }

  void CloseRow(uint32_t bytesPerRow) {
    rowStart += bytesPerRow;
    out = rowStart;
    ++rowsDecoded;
  }
};

}  // namespace

void SetUpPackBits(CTiffDecoder* d) { d->stripDecoder = DecodePackBitsStrip; }

void DecodePackBitsStrip(CTiffDecoder* d) {
  uint8_t* const end = RowBufferEnd(d);
  const uint32_t bytesPerRow = d->bytesPerRow;
  // A strip without a row limit (a StripRowCounts entry of 0) stops where
  // the row buffer ends: there is no row left to fill.
  if (size_t(end - d->rowStart) < bytesPerRow) return;
  Position p(d);
  uint32_t room = bytesPerRow;
  for (;;) {
    if (--p.left == 0) {
      if (p.out != p.rowStart) p.CloseRow(bytesPerRow);
      break;
    }
    int8_t header = int8_t(*p.in++);
    if (header == -128) continue;
    bool literal = header >= 0;
    uint32_t n = literal ? uint32_t(header) + 1 : uint32_t(1 - header);
    uint32_t consumed = 1;
    if (literal) {
      if (n > p.left) n = p.left;
      consumed = n;
    }
    if (n < room) {
      if (literal)
        CopyRun(p.out, p.in, n);
      else
        FillRun(p.out, *p.in, n);
      p.left -= consumed;
      if (p.left == 0) {
        p.CloseRow(bytesPerRow);
        break;
      }
      p.out += n;
      p.in += consumed;
      room -= n;
      continue;
    }
    // room <= n here: at most 128 bytes too.
    if (literal)
      CopyRun(p.out, p.in, room);
    else
      FillRun(p.out, *p.in, room);
    p.CloseRow(bytesPerRow);
    p.left -= consumed;
    if (p.left == 0) break;
    if (--p.rowsLeft == 0) break;
    p.in += consumed;
    room = bytesPerRow;
    if (size_t(end - p.rowStart) < bytesPerRow) break;
  }
  p.Store(d);
}
