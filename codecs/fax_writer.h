// Writing decoded runs into the row buffer: white pixels are never
// written (the buffer is zero or the row is counted only), black runs by
// the byte rules on the decoder's fields (PlaceBlack, SetBlackBytes) or,
// for the fast row decoders, by whole 64-bit words with the byte rules as
// the fallback (RowOutput, BlackInWords).
#pragma once

#include <cstdint>
#include <cstring>

#include "codecs/always_inline.h"
#include "tiff/decoder.h"
#include "tiff/row_buffer.h"

namespace fax {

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

// Black pixels at bits [f, t) of the words, while the buffer ahead is
// zero, for a run over more than one word: the word it starts in and the
// word it ends in ORed, the whole words between them set. The caller has
// checked that they lie inside the buffer.
ALWAYS_INLINE void BlackAcrossWords(uint8_t* words, uint64_t f, uint64_t t) {
  const uint64_t k0 = f / 64, k1 = (t - 1) / 64;
  OrWordAt(words + 8 * k0, ~0ull >> (f % 64));
  for (uint64_t k = k0 + 1; k < k1; ++k) std::memset(words + 8 * k, 0xFF, 8);
  OrWordAt(words + 8 * k1, ~0ull << ((64 - t % 64) % 64));
}

// The same for any run, f < t: one that lies in one word is ORed into it.
ALWAYS_INLINE void BlackWords(uint8_t* words, uint64_t f, uint64_t t) {
  if (__builtin_expect(f / 64 == (t - 1) / 64, 1)) {
    OrWordAt(words + 8 * (f / 64), (~0ull >> (f % 64)) & (~0ull << ((64 - t % 64) % 64)));
    return;
  }
  BlackAcrossWords(words, f, t);
}

// A black run of n pixels (n > 0) from bit f of the words on, for the fast
// loops: one that fits 64 pixels is ORed into the word it starts in and
// the one after, without a branch, the rest by BlackAcrossWords. False, with
// nothing written, when a word it would touch lies past the last whole
// word of the buffer.
ALWAYS_INLINE bool BlackInWords(uint8_t* words, uint64_t wordLimit, uint64_t f, uint64_t n) {
  const uint64_t k0 = f / 64;
  if (__builtin_expect(n <= 64, 1)) {
    if (k0 * 64 + 128 > wordLimit) return false;
    OrShortBlack(words, f, n);
    return true;
  }
  const uint64_t t = f + n, k1 = (t - 1) / 64;
  if (k1 * 64 + 64 > wordLimit) return false;
  BlackAcrossWords(words, f, t);  // n > 64: more than one word
  return true;
}

// ---- The fast row decoders' writer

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
    if (__builtin_expect(zeroAhead && to + skew <= wordLimit, 1)) {
      BlackWords(words, from + skew, to + skew);
      return;
    }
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

}  // namespace fax
