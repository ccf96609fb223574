// Reading fax codes, inline so that the row decoders (codecs/fax_1d.cpp,
// codecs/fax_2d.cpp) pay no call for it.
//
// Two ways of reading codes live here. The bit-serial walk (WalkFrom) takes
// one bit of the bit input (codecs/bitinput.h) per tree step and keeps all
// state in the decoder; the rarely used trees take it, and so does the
// tests' bit-by-bit reference (tests/harness/fax_bitwise.cpp) for every
// code. The fast way loads the bit input into a BitBuffer, a 64-bit window
// of the unread bits held in a local variable, takes whole codes from it
// by table (TakeCode, FastCode), and writes it back (Store) before anything
// else looks at the bit input, leaving the decoder's fields exactly as the
// walk over the same codes would have, currentBit included. The fast row
// decoders keep the rest of a row's state the same way, in a RowState
// (codecs/fax_row.h).
#pragma once

#include <cstdint>

#include "codecs/always_inline.h"
#include "codecs/bitinput.h"
#include "codecs/fax.h"
#include "tiff/byte_order.h"
#include "tiff/decoder.h"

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

}  // namespace fax
