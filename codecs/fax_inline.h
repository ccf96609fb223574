// The per-code and per-run work of the fax decoders, inline so that the row
// decoders (codecs/fax_1d.cpp, codecs/fax_2d.cpp) pay no call for it. The
// functions of codecs/fax.h that do the same jobs are these, wrapped:
// ReadCode and ReadRun (ReadCodeWith, ReadRunWith), SkipWhite and
// WriteBlack (PlaceWhite, PlaceBlack), ReadWhiteRun and ReadBlackRun
// (ReadColourRun), RecordChange and RecordChangeAtA0 (AddChange,
// AddChangeAtA0).
#pragma once

#include <cstdint>
#include <cstring>

#include "codecs/bitinput.h"
#include "codecs/fax.h"
#include "tiff/decoder.h"

namespace fax {

// ---- Codes

// Bytes in code order (first bit most significant) for FillOrder 2.
struct ReversedBytes {
  uint8_t byte[256] = {};
};

constexpr ReversedBytes MakeReversedBytes() {
  ReversedBytes r;
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 8; ++i) v |= ((b >> i) & 1u) << (7 - i);
    r.byte[b] = uint8_t(v);
  }
  return r;
}

inline constexpr ReversedBytes kReversed = MakeReversedBytes();
static_assert(kReversed.byte[0x01] == 0x80 && kReversed.byte[0x0E] == 0x70, "bit reversal");

// The walk from node on, one bit at a time.
inline int32_t WalkFrom(CTiffDecoder* d, const CodeNode* table, int32_t node) {
  for (;;) {
    if (!NextBit(d)) return CODE_END_OF_INPUT;
    node = CurrentBit(d) ? table[node].value : node + 1;
    if (table[node].isLeaf) return table[node].value;
  }
}

// ReadCode with the table's lookup (or null) already at hand. While two
// more input bytes remain, the first kLookupBits steps are one lookup into
// a window of the unread bits of the current byte and the next two; the
// bits it consumes leave the bit input exactly as NextBit would have.
inline int32_t ReadCodeWith(CTiffDecoder* d, const CodeNode* table, const CodeLookup* lookup) {
  static_assert(kLookupBits <= 16, "the window is the current byte and two more");
  if (!lookup || d->stripBytesLeft < 2) return WalkFrom(d, table, 0);

  const uint8_t* in = d->stripInput;
  const uint32_t bitsLeft = d->inputBitsLeft;
  uint32_t current = d->inputByte, next0 = in[0], next1 = in[1];
  if (d->bitMasks == kFillOrderLsbFirst) {
    current = kReversed.byte[current];
    next0 = kReversed.byte[next0];
    next1 = kReversed.byte[next1];
  }
  uint32_t window = (current & ((1u << bitsLeft) - 1)) << 16 | next0 << 8 | next1;
  const CodeLookup step = lookup[window >> (bitsLeft + 16 - kLookupBits)];

  // Of the bitsLeft + 16 bits of the window, `rest` remain: 16 or more mean
  // no new byte was taken, 8 to 15 one, fewer two.
  uint32_t rest = bitsLeft + 16 - step.bits;
  uint32_t bytes = 2 - (rest >> 3);
  uint8_t taken = in[bytes ? bytes - 1 : 0];
  d->inputByte = bytes ? taken : d->inputByte;
  d->stripInput = in + bytes;
  d->stripBytesLeft -= bytes;
  d->inputBitsLeft = rest & 7;
  d->currentBit = d->inputByte & d->bitMasks[d->inputBitsLeft];
  if (step.isLeaf) return step.value;
  return WalkFrom(d, table, step.value);
}

// ---- Runs

constexpr int32_t kMakeUpLimit = 64;  // smaller values are terminating codes
constexpr int32_t kLongestRun = 0x7FFFFFFF;

// Make-up codes add up without a bound in the data; the sum saturates, and
// since fax rows are never wider than kLongestRun pixels a saturated sum
// fills the row exactly as the true one would.
inline int32_t AddRun(int32_t sum, int32_t run) {
  return run > kLongestRun - sum ? kLongestRun : sum + run;
}

int32_t SpecialRunCode(CTiffDecoder* d, int32_t code);  // codecs/fax_runs.cpp

inline int32_t ReadRunWith(CTiffDecoder* d, const CodeNode* table, const CodeLookup* lookup) {
  int32_t sum = 0;
  for (;;) {
    int32_t r = ReadCodeWith(d, table, lookup);
    if (r < 0) return SpecialRunCode(d, r);  // make-up codes before it are dropped
    sum = AddRun(sum, r);
    if (r < kMakeUpLimit) return sum;
  }
}

// ---- Pixels

// Pixels that fit between the output position and the end of the row
// buffer, at most n.
inline uint32_t RoomFor(const CTiffDecoder* d, uint32_t n) {
  const uint8_t* end = d->rowBuffer + d->rowBufferSize;  // RowBufferEnd
  uint64_t room = uint64_t(end - d->writePos) * 8 - d->outBitPos;
  return room < n ? uint32_t(room) : n;
}

// Counts n pixels off the row (the callers never pass more than are left)
// and returns how many of them the row buffer has room for.
inline uint32_t TakePixels(CTiffDecoder* d, uint32_t n) {
  if (n > d->pixelsLeft) n = d->pixelsLeft;
  d->pixelsLeft -= n;
  return RoomFor(d, n);
}

inline void PlaceWhite(CTiffDecoder* d, uint32_t n) {
  n = TakePixels(d, n);
  uint32_t bits = d->outBitPos + n;
  d->writePos += bits / 8;
  d->outBitPos = bits % 8;
}

inline void PlaceBlack(CTiffDecoder* d, uint32_t n) {
  n = TakePixels(d, n);
  if (n == 0) return;
  uint8_t* out = d->writePos;
  if (d->outBitPos != 0) {
    uint32_t room = 8 - d->outBitPos;
    if (room > n) {
      *out |= uint8_t((0xFF00u >> n) & 0xFF) >> d->outBitPos;
      d->outBitPos += n;
      return;
    }
    *out++ |= uint8_t(0xFFu >> d->outBitPos);
    n -= room;
  }
  if (n >= 8) {
    std::memset(out, 0xFF, n / 8);
    out += n / 8;
    n %= 8;
  }
  // The byte that receives the run's last bits is set whole: the bits after
  // the run belong to pixels not yet placed.
  if (n != 0) *out = uint8_t(0xFF00u >> n);
  d->writePos = out;
  d->outBitPos = n;
}

// A run read and placed: its length, RUN_ROW_FULL when it reaches the end
// of the row (the rest of a longer run is dropped), or the special result.
inline int32_t ReadColourRun(CTiffDecoder* d, uint32_t colour) {
  int32_t r = colour ? ReadRunWith(d, BlackRunTable, BlackRunLookup)
                     : ReadRunWith(d, WhiteRunTable, WhiteRunLookup);
  if (r <= 0) return r;
  uint32_t n = uint32_t(r);
  if (n >= d->pixelsLeft) {
    n = d->pixelsLeft;
    r = RUN_ROW_FULL;
  }
  if (colour)
    PlaceBlack(d, n);
  else
    PlaceWhite(d, n);
  return r;
}

// ---- Changing elements

inline void AddChange(CTiffDecoder* d, uint32_t position, uint32_t colour) {
  uint32_t count = d->codingCount;
  if (count > 0 && d->codingLine[count - 1].colour == colour) return;
  // Changes are recorded at strictly rising positions below imageWidth, so
  // a line never holds more than imageWidth + 1 of them; the bound is kept
  // here too so that no input can carry a line past its buffer.
  if (count > d->imageWidth) return;
  d->codingLine[count] = {position, colour};
  d->codingCount = count + 1;
}

inline void AddChangeAtA0(CTiffDecoder* d) { AddChange(d, d->a0, d->currentColour); }

}  // namespace fax
