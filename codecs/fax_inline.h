// The per-code and per-run work of the fax decoders, inline so that the row
// decoders (codecs/fax_1d.cpp, codecs/fax_2d.cpp) pay no call for it.
//
// Two ways of reading codes live here. The bit-serial walk (WalkFrom) takes
// one bit of the bit input (codecs/bitinput.h) per tree step and keeps all
// state in the decoder; the rarely used trees take it, and so does the
// tests' bit-by-bit reference (tests/harness/fax_bitwise.cpp) for every code.
// The fast way loads the bit
// input into a BitBuffer, a 64-bit window of the unread bits held in a
// local variable, takes whole codes from it by table (TakeCode, FastCode),
// and writes it back (Store) before anything else looks at the bit input,
// leaving the decoder's fields exactly as the walk over the same codes
// would have, currentBit included. The fast row decoders keep the rest of
// a row's state (a0, colour, pixel count, output position, coding line) in
// local variables the same way, in a RowState.
//
// ReadCode and ReadRun (codecs/fax.h) are wrappers of TakeCode and
// TakeRunCodes for the code and run readers outside the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codecs/always_inline.h"
#include "codecs/bitinput.h"
#include "codecs/fax.h"
#include "tiff/byte_order.h"
#include "tiff/decoder.h"
#include "tiff/row_buffer.h"
#include "tiff/strips.h"

namespace fax {

// ---- Fill order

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

// The bits of each of the eight bytes of w reversed in place, as kReversed
// would, in three steps for the whole word.
constexpr uint64_t ReverseEachByte(uint64_t w) {
  w = (w >> 1 & 0x5555555555555555ull) | (w & 0x5555555555555555ull) << 1;
  w = (w >> 2 & 0x3333333333333333ull) | (w & 0x3333333333333333ull) << 2;
  return (w >> 4 & 0x0F0F0F0F0F0F0F0Full) | (w & 0x0F0F0F0F0F0F0F0Full) << 4;
}
static_assert(ReverseEachByte(0x0102040810204080ull) == 0x8040201008040201ull, "word reversal");
static_assert(ReverseEachByte(0x0E) == 0x70, "word reversal");

// ---- The walk: one bit per tree step

// The walk from node on, one bit at a time.
inline int32_t WalkFrom(CTiffDecoder* d, const CodeNode* table, int32_t node) {
  for (;;) {
    if (!NextBit(d)) return CODE_END_OF_INPUT;
    node = CurrentBit(d) ? table[node].value : node + 1;
    if (table[node].isLeaf) return table[node].value;
  }
}

// ---- The bit buffer

struct BitBuffer {
  uint64_t bits;     // the next `count` unread bits, the first most significant;
                     // below them zeros or the bits that follow in the input
  uint32_t count;    // 0..64
  uint32_t left;     // bytes from `in` to the end of the strip
  const uint8_t* in; // the first byte not yet taken into `bits`
  bool reversed;     // FillOrder 2: bytes are taken least significant bit first
  // The bit input as Load found it, so that Store can tell what was read.
  const uint8_t* loadedIn;
  uint64_t loadedBits;  // unread bits at Load, in the byte and the strip
  uint8_t loadedByte;

  // Takes bytes until more than 56 bits are held or the strip is used up:
  // eight at a time while eight remain (the bytes not counted in are the
  // ones that follow, so they are ORed in again unchanged next time), then
  // one at a time.
  ALWAYS_INLINE void Refill() {
    if (left >= 8) {
      uint64_t w = LoadU64(in, true);
      if (reversed) w = ReverseEachByte(w);
      bits |= w >> count;
      uint32_t take = (63 - count) >> 3;
      in += take;
      left -= take;
      count += take * 8;
      return;
    }
    while (count <= 56 && left != 0) {
      uint8_t b = reversed ? kReversed.byte[*in] : *in;
      bits |= uint64_t(b) << (56 - count);
      ++in;
      --left;
      count += 8;
    }
  }

  ALWAYS_INLINE void Load(const CTiffDecoder* d) {
    reversed = d->bitMasks == kFillOrderLsbFirst;
    count = d->inputBitsLeft;
    bits = 0;
    if (count != 0) {
      uint32_t b = reversed ? kReversed.byte[d->inputByte] : d->inputByte;
      bits = uint64_t(b & ((1u << count) - 1)) << (64 - count);
    }
    in = loadedIn = d->stripInput;
    left = d->stripBytesLeft;
    loadedByte = d->inputByte;
    loadedBits = count + uint64_t(left) * 8;
    Refill();
  }

  // The bit input as NextBit would have left it after the bits read: the
  // bytes held whole go back to the strip, a partly read one becomes
  // inputByte, and currentBit is the last bit read. With nothing read,
  // nothing changes.
  ALWAYS_INLINE void Store(CTiffDecoder* d) const {
    if (count + uint64_t(left) * 8 == loadedBits) return;
    const uint32_t whole = count >> 3, partial = count & 7;
    const uint8_t* next = in - whole;
    d->stripInput = next;
    d->stripBytesLeft = left + whole;
    d->inputBitsLeft = partial;
    d->inputByte = next == loadedIn ? loadedByte : next[-1];
    d->currentBit = d->inputByte & d->bitMasks[partial];
  }

  ALWAYS_INLINE void Skip(uint32_t n) {
    bits <<= n;
    count -= n;
  }
};

// Longest code of the fast tables (black runs); at least this many bits are
// held before a code is taken, unless the strip has fewer left.
constexpr uint32_t kLongestCode = 13;

// TakeCode with fewer bits left in the strip than a code may need, all of
// them in the buffer and zeros after them. A code longer than the bits left
// is input that ends inside it: the walk would read those bits and report
// the end, and so does this.
inline int32_t TakeLastCode(BitBuffer& b, const FastCode* table, uint32_t first) {
  FastCode e = table[b.bits >> (64 - first)];
  if (e.extra) e = table[e.value + uint32_t((b.bits << first) >> (64 - e.extra))];
  if (e.bits > b.count) {
    b.bits = 0;
    b.count = 0;
    return CODE_END_OF_INPUT;
  }
  b.Skip(e.bits);
  return e.value;
}

// One whole code from the table (first level `first` bits wide).
ALWAYS_INLINE int32_t TakeCode(BitBuffer& b, const FastCode* table, uint32_t first) {
  if (__builtin_expect(b.count < kLongestCode, 0)) {
    b.Refill();
    if (__builtin_expect(b.count < kLongestCode, 0)) return TakeLastCode(b, table, first);
  }
  FastCode e = table[b.bits >> (64 - first)];
  if (e.extra) e = table[e.value + uint32_t((b.bits << first) >> (64 - e.extra))];
  b.Skip(e.bits);
  return e.value;
}

// ---- Runs

constexpr int32_t kMakeUpLimit = 64;  // smaller values are terminating codes
constexpr int32_t kLongestRun = 0x7FFFFFFF;

// Make-up codes add up without a bound in the data; the sum saturates, and
// since fax rows are never wider than kLongestRun pixels a saturated sum
// fills the row exactly as the true one would.
ALWAYS_INLINE int32_t AddRun(int32_t sum, int32_t run) {
  return run > kLongestRun - sum ? kLongestRun : sum + run;
}

int32_t SpecialRunCode(CTiffDecoder* d, int32_t code);  // codecs/fax_runs.cpp

// An EOL where a run was expected: in Group 3 a line delimiter, elsewhere
// a run that completes the row (the pixelsLeft given).
ALWAYS_INLINE int32_t EolRun(CTiffDecoder* d, uint32_t pixelsLeft) {
  d->flags |= DF_EOL_SEEN;
  return (d->flags & DF_GROUP3) ? CODE_EOL : int32_t(pixelsLeft);
}

// ReadRun by the walk.
inline int32_t ReadRunWalk(CTiffDecoder* d, const CodeNode* table) {
  int32_t sum = 0;
  for (;;) {
    int32_t r = WalkFrom(d, table, 0);
    if (r < 0) return SpecialRunCode(d, r);  // make-up codes before it are dropped
    sum = AddRun(sum, r);
    if (r < kMakeUpLimit) return sum;
  }
}

// Make-up codes and their terminating code from the bit buffer; a code that
// is not a run is returned as read (the make-up codes before it dropped).
ALWAYS_INLINE int32_t TakeRunCodes(BitBuffer& b, const FastCode* table) {
  int32_t r = TakeCode(b, table, kRunLookupBits);
  if (uint32_t(r) < uint32_t(kMakeUpLimit)) return r;  // most runs: one terminating code
  int32_t sum = 0;
  for (;;) {
    if (r < 0) return r;
    sum = AddRun(sum, r);
    if (r < kMakeUpLimit) return sum;
    r = TakeCode(b, table, kRunLookupBits);
  }
}

// What ReadRun makes of a code that is not a run, for the fast readers. EOL
// is settled here; fill bits and the one-dimensional extension go on
// through the bit input, for which the buffer is written back and loaded
// again. pixelsLeft is the row's count, which an EOL outside Group 3 gives.
ALWAYS_INLINE int32_t SpecialRunCodeFast(CTiffDecoder* d, BitBuffer& b, int32_t code,
                                  uint32_t pixelsLeft) {
  if (code == CODE_EOL) return EolRun(d, pixelsLeft);
  if (code != CODE_FILL && code != CODE_EXTENSION_1D) return code;
  b.Store(d);
  d->pixelsLeft = pixelsLeft;
  code = SpecialRunCode(d, code);
  b.Load(d);
  return code;
}

// ---- Pixels, on the decoder's fields

// Pixels that fit between the output position and the end of the row
// buffer, at most n.
inline uint32_t RoomFor(const CTiffDecoder* d, uint32_t n) {
  const uint8_t* end = RowBufferEnd(d);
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

// n black pixels from bit `bit` (0..7) of *out on, n > 0, all inside the
// row buffer; returns the byte and bit after them. The first byte is ORed,
// whole bytes set, and the byte that receives the run's last bits is set
// whole: the bits after the run belong to pixels not yet placed.
ALWAYS_INLINE uint8_t* SetBlackBytes(uint8_t* out, uint32_t bit, uint32_t n, uint32_t* endBit) {
  if (bit != 0) {
    uint32_t room = 8 - bit;
    if (room > n) {
      *out |= uint8_t((0xFF00u >> n) & 0xFF) >> bit;
      *endBit = bit + n;
      return out;
    }
    *out++ |= uint8_t(0xFFu >> bit);
    n -= room;
  }
  if (n >= 8) {
    std::memset(out, 0xFF, n / 8);
    out += n / 8;
    n %= 8;
  }
  if (n != 0) *out = uint8_t(0xFF00u >> n);
  *endBit = n;
  return out;
}

inline void PlaceBlack(CTiffDecoder* d, uint32_t n) {
  n = TakePixels(d, n);
  if (n == 0) return;
  d->writePos = SetBlackBytes(d->writePos, d->outBitPos, n, &d->outBitPos);
}

// ---- Changing elements

// A change to colour c at position, recorded at the end of a coding line
// unless the line's last element (colour last, 2 for none) already has
// colour c, or the line has grown to limit. Changes are recorded at
// strictly rising positions below the row's width, so a line never holds
// more than width + 1 of them; limit, the line's start plus the width,
// keeps that bound for any input too. The element is written in any case,
// without a branch (the line has room past the bound, codecs/fax_lines.cpp)
// and counted when it is new.
static_assert(sizeof(ChangingElement) == 8 && offsetof(ChangingElement, colour) == 4,
              "element layout");
ALWAYS_INLINE void AppendChange(ChangingElement*& end, const ChangingElement* limit,
                                uint32_t& last, uint32_t position, uint32_t c) {
  const uint64_t element = uint64_t(c) << 32 | position;  // {position, colour}, little-endian
  std::memcpy(end, &element, sizeof element);
  const uint32_t add = uint32_t(c != last) & uint32_t(end <= limit);
  end += add;
  last = add ? c : last;
}

// The same on the decoder's fields.
inline void AddChange(CTiffDecoder* d, uint32_t position, uint32_t colour) {
  ChangingElement* end = d->codingLine + d->codingCount;
  uint32_t last = d->codingCount ? end[-1].colour : 2;
  AppendChange(end, d->codingLine + d->imageWidth, last, position, colour);
  d->codingCount = uint32_t(end - d->codingLine);
}

inline void AddChangeAtA0(CTiffDecoder* d) { AddChange(d, d->a0, d->currentColour); }

// ---- The reference line, shared by both row decoders

struct ReferenceScan {
  const ChangingElement* begin;
  const ChangingElement* end;     // one past the last element
  const ChangingElement* cursor;  // where the search for b1 resumes
  bool atRowStart;                // no mode code of the row read yet
};

inline void StartReference(const CTiffDecoder* d, ReferenceScan* s) {
  s->begin = s->cursor = d->referenceLine;
  s->end = s->begin + d->referenceCount;
  s->atRowStart = true;
}

// ORs bits (first pixel in the top bit) into the 64-bit word at p.
ALWAYS_INLINE void OrWordAt(uint8_t* p, uint64_t bits) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  w |= __builtin_bswap64(bits);
  std::memcpy(p, &w, 8);
}

// A black run of 1 to 64 pixels from bit f of the words on, ORed into the
// word it starts in and the one after, which the caller has checked lie
// inside the buffer.
ALWAYS_INLINE void OrShortBlack(uint8_t* words, uint64_t f, uint64_t n) {
  const uint64_t run = ~0ull << (64 - n);
  const uint32_t s = uint32_t(f % 64);
  uint8_t* const p = words + 8 * (f / 64);
  OrWordAt(p, run >> s);
  // Kept apart, so that the two words are not joined into one 16-byte
  // access, which could not take the bytes of the 8-byte stores before it.
  asm volatile("" ::: "memory");
  OrWordAt(p + 8, (run << 1) << (63 - s));  // 0 when s is 0
}

// A black run of n pixels (n > 0) from bit f of the words on, while the
// buffer ahead is zero: one that fits 64 pixels is ORed into the word it
// starts in and the one after, the rest whole words between a head and a
// tail. False, with nothing written, when a word it would touch lies past
// the last whole word of the buffer.
ALWAYS_INLINE bool BlackInWords(uint8_t* words, uint64_t wordLimit, uint64_t f, uint64_t n) {
  const uint64_t k0 = f / 64;
  const uint32_t s = uint32_t(f % 64);
  if (__builtin_expect(n <= 64, 1)) {
    if (k0 * 64 + 128 > wordLimit) return false;
    OrShortBlack(words, f, n);
    return true;
  }
  const uint64_t t = f + n, k1 = (t - 1) / 64;
  if (k1 * 64 + 64 > wordLimit) return false;
  OrWordAt(words + 8 * k0, ~0ull >> s);
  for (uint64_t k = k0 + 1; k < k1; ++k) std::memset(words + 8 * k, 0xFF, 8);
  OrWordAt(words + 8 * k1, ~0ull << ((64 - t % 64) % 64));
  return true;
}

// A run of the first level of a run table at the top of t: one terminating
// code, or one make-up code and its terminating code, each whole in the
// first level. False for anything else (longer codes, more make-up codes,
// codes that are not runs), which the general readers take.
ALWAYS_INLINE bool SimpleRun(const FastCode* table, uint64_t& t, uint32_t& used, uint32_t& run) {
  FastCode e = table[t >> (64 - kRunLookupBits)];
  if (e.extra != 0 || e.value < 0) return false;
  uint32_t v = uint32_t(e.value);
  t <<= e.bits;
  used += e.bits;
  if (v >= uint32_t(kMakeUpLimit)) {
    e = table[t >> (64 - kRunLookupBits)];
    if (e.extra != 0 || uint32_t(int32_t(e.value)) >= uint32_t(kMakeUpLimit)) return false;
    v += uint32_t(e.value);
    t <<= e.bits;
    used += e.bits;
  }
  run = v;
  return true;
}

// ---- The fast row state

// Where the fast row decoders put pixels: bit offsets from `base` (writePos
// when the row state was loaded), of which only those below `limit`, the
// end of the row buffer, are ever written.
//
// While an image is converted, the row buffer from the output position on
// is still as allocated, all zero: rows are decoded in order and no writer
// goes back. Black runs are then ORed in by whole 64-bit words, counted
// from the row buffer's start so that the runs of one word all load and
// store it at one address (a load that straddles an earlier store of
// different bounds would wait for that store to land). When only rows are
// counted, every row is decoded over the one before, and once a Group 3
// strip has ended inside a row (DF_ROWS_OVERLAP) the next strip's first row
// runs on into the row after it; from then on the writers keep exactly to
// the byte rules of SetBlackBytes.
struct RowOutput {
  uint8_t* base;
  uint8_t* end;    // one past the row buffer
  uint64_t limit;  // bits from base to end
  bool zeroAhead;  // converting: the buffer from base on is zero
  uint8_t* words;  // base moved back to a multiple of 8 bytes from the row buffer's start
  uint64_t skew;   // bits from words to base
  uint64_t wordLimit;  // bits from words to the end of the last whole word inside the buffer

  ALWAYS_INLINE void Start(const CTiffDecoder* d) {
    base = d->writePos;
    end = RowBufferEnd(d);
    limit = uint64_t(end - base) * 8;
    zeroAhead = d->rowAdvance != 0 && !(d->flags & DF_ROWS_OVERLAP);
    const size_t back = size_t(base - d->rowBuffer) % 8;
    words = base - back;
    skew = uint64_t(back) * 8;
    wordLimit = uint64_t(end - words) / 8 * 64;
  }

  // writePos and outBitPos for the next pixel at bit offset `at`, as the
  // writers on the decoder's fields would have left them: they stop at the
  // end of the buffer.
  ALWAYS_INLINE void StoreAt(CTiffDecoder* d, uint64_t at) const {
    if (at > limit) at = limit;
    d->writePos = base + at / 8;
    d->outBitPos = uint32_t(at % 8);
  }

  // Black pixels at bit offsets [from, to), from < to: by whole words
  // while the buffer ahead is zero and they lie inside its whole words,
  // else by the byte rules.
  ALWAYS_INLINE void Black(uint64_t from, uint64_t to) {
    if (__builtin_expect(zeroAhead, 1) && BlackInWords(words, wordLimit, from + skew, to - from))
      return;
    BlackBytes(from, to);
  }

  // The same by the byte rules: runs that fit one 64-bit window inside the
  // buffer take one load and store with the effect of SetBlackBytes: the
  // first byte ORed, the rest of the byte that ends the run cleared, the
  // bytes after it unchanged.
  ALWAYS_INLINE void BlackBytes(uint64_t from, uint64_t to) {
    const uint32_t bit = uint32_t(from % 8);
    if (__builtin_expect(from + 64 <= limit && to - from <= 56 - bit, 1)) {  // the window, and the run in it
      const uint32_t stop = uint32_t(bit + (to - from));
      // The bits rewritten end with the run when it stays inside a first
      // byte it did not start (ORed), else at the end of its last byte.
      const uint32_t clear = bit != 0 && stop < 8 ? stop : (stop + 7) & ~7u;
      const uint64_t run = (~0ull << (64 - (to - from))) >> bit;
      const uint64_t keep = ~(~0ull >> bit) | ~0ull >> clear;
      uint8_t* p = base + from / 8;
      uint64_t w;
      std::memcpy(&w, p, 8);
      w = __builtin_bswap64((__builtin_bswap64(w) & keep) | run);
      std::memcpy(p, &w, 8);
      return;
    }
    if (to > limit) to = limit;
    if (from >= to) return;
    uint8_t* p = base + from / 8;
    const uint64_t n = to - from;
    uint32_t endBit;
    SetBlackBytes(p, bit, uint32_t(n), &endBit);
  }
};

// The row state of the fast row decoders: a row being decoded with its
// state in local variables, the bit buffer, a0 and the colour, the output
// position and the coding line. Load takes it from the decoder, Store puts
// it back; every call that reads the decoder's row state is preceded by
// Store and followed by Load, so the decoder's fields mean what they always
// mean. Where the next pixel lies is kept by one of two bookkeepings (the
// Position parameter), which Load and Store translate to and from the
// decoder's pixelsLeft and output position:
//
// CountedPixels, for one-dimensional rows: pixelsLeft counts down as runs
// are placed, and the next pixel lies at bit origin - pixelsLeft of
// out.base.
struct CountedPixels {
  uint32_t pixelsLeft;
  uint64_t origin;  // outBitPos + pixelsLeft at Load

  ALWAYS_INLINE void Load(const CTiffDecoder* d) {
    pixelsLeft = d->pixelsLeft;
    origin = uint64_t(d->outBitPos) + pixelsLeft;
  }
  ALWAYS_INLINE uint64_t Next(uint32_t) const { return origin - pixelsLeft; }
  ALWAYS_INLINE uint32_t Left(uint32_t, uint32_t) const { return pixelsLeft; }
  ALWAYS_INLINE void Placed(uint32_t n) { pixelsLeft -= n; }
};

// PixelsAtA0, for two-dimensional rows: across the modes of a row the
// pixels placed are always a0 (pixelsLeft is the width - a0), so a0 alone
// gives the output position: pixel a0 lies at bit origin + a0 of out.base.
// a0 is moved by the caller.
struct PixelsAtA0 {
  uint64_t origin;  // outBitPos - a0 at Load, modulo 2^64

  ALWAYS_INLINE void Load(const CTiffDecoder* d) { origin = uint64_t(d->outBitPos) - d->a0; }
  ALWAYS_INLINE uint64_t Next(uint32_t a0) const { return origin + a0; }
  ALWAYS_INLINE uint32_t Left(uint32_t a0, uint32_t width) const { return width - a0; }
  ALWAYS_INLINE void Placed(uint32_t) {}
};

template <typename Position>
struct RowState {
  BitBuffer in;
  uint32_t a0, colour, width;
  RowOutput out;
  Position pos;
  ChangingElement* line;       // the coding line
  ChangingElement* lineEnd;    // one past its last element
  const ChangingElement* lineLimit;  // the end it may grow to (AppendChange)
  uint32_t last;               // colour of its last element; 2 for none

  ALWAYS_INLINE void Load(CTiffDecoder* d) {
    in.Load(d);
    a0 = d->a0;
    colour = d->currentColour;
    width = d->imageWidth;
    out.Start(d);
    pos.Load(d);
    line = d->codingLine;
    lineEnd = line + d->codingCount;
    lineLimit = line + width;
    last = d->codingCount ? lineEnd[-1].colour : 2;
  }

  ALWAYS_INLINE void Store(CTiffDecoder* d) const {
    in.Store(d);
    d->a0 = a0;
    d->currentColour = colour;
    d->pixelsLeft = PixelsLeft();
    out.StoreAt(d, pos.Next(a0));
    d->codingCount = uint32_t(lineEnd - line);
  }

  ALWAYS_INLINE uint32_t PixelsLeft() const { return pos.Left(a0, width); }

  ALWAYS_INLINE void AddChange(uint32_t position, uint32_t c) {
    AppendChange(lineEnd, lineLimit, last, position, c);
  }

  // n pixels (at most PixelsLeft()) of colour c at the output position.
  ALWAYS_INLINE void Place(uint32_t c, uint32_t n) {
    if (c && n) out.Black(pos.Next(a0), pos.Next(a0) + n);
    pos.Placed(n);
  }
};

using OneDRowState = RowState<CountedPixels>;
using TwoDRowState = RowState<PixelsAtA0>;

// A run of colour c read and placed at the output position (a0 is not
// moved): its length, RUN_ROW_FULL when it reaches the end of the row (the
// rest of a longer run is dropped), or the special result.
template <typename Position>
ALWAYS_INLINE int32_t ReadColourRun(CTiffDecoder* d, RowState<Position>& s, uint32_t c,
                                    const FastCode* table) {
  const uint32_t pixelsLeft = s.PixelsLeft();
  int32_t r = TakeRunCodes(s.in, table);
  if (r < 0) r = SpecialRunCodeFast(d, s.in, r, pixelsLeft);
  if (r <= 0) return r;
  uint32_t n = uint32_t(r);
  if (n >= pixelsLeft) {
    n = pixelsLeft;
    r = RUN_ROW_FULL;
  }
  s.Place(c, n);
  return r;
}

// ---- Row coders: the strip framing of codecs/fax_1d.cpp and
// codecs/fax_2d.cpp runs on the fast row decoders, and in the tests on the
// bit-by-bit reference (tests/harness/fax_bitwise.cpp).

struct RowCoders {
  int32_t (*runs)(CTiffDecoder* d);  // alternating runs of an MH or Group 3 1-D row
  void (*oneDRow)(CTiffDecoder* d);  // DecodeOneDRow
  bool (*twoDRow)(CTiffDecoder* d);  // DecodeTwoDRow
  int32_t (*eolCode)(CTiffDecoder* d);  // ReadEolCode
};

extern const RowCoders kFastRows;  // codecs/fax_1d.cpp

void MhStrip(CTiffDecoder* d, const RowCoders& rows);
void Group3Strip(CTiffDecoder* d, const RowCoders& rows);
void Group3TwoDStrip(CTiffDecoder* d, const RowCoders& rows);  // codecs/fax_2d.cpp
void Group4Strip(CTiffDecoder* d, const RowCoders& rows);

}  // namespace fax
