// The JPEG decoder's bit reader over entropy-coded data (ITU-T T.81
// F.2.2.5): a 64-bit buffer, most significant bit first. 0xFF 0x00 is a
// data byte 0xFF; any other 0xFF xx is a marker, where reading stops: from
// there (and from the end of the input) the buffer fills with zero bits,
// counted in padBits, so that the caller can tell afterwards whether it used
// any and so decoded past the data's end.
//
// The fast refill loads eight bytes at once when they are there and none is
// 0xFF; the careful one (RefillCareful) goes a byte at a time. Both leave at
// least 57 bits in the buffer, enough for a code and its extra bits twice.
#pragma once

#include <cstdint>
#include <cstring>

#include "codecs/always_inline.h"
#include "codecs/jpeg_tables.h"

namespace jpeg {

struct BitReader {
  const uint8_t* p;    // next byte to load
  const uint8_t* end;  // one past the last byte of the input
  uint64_t buf;        // bits, first at bit 63; below the counted ones, zeros or the next byte's bits
  uint32_t bits;       // bits counted in buf, 0-64
  uint32_t padBits;    // zero bits added after the data's end (at a marker or the input's end)
  uint8_t marker;      // the marker reading stopped at (p points at its 0xFF), 0 for none
};

constexpr uint32_t kRefillBelow = 32;
// BitReader::marker for fill bytes followed by a stuffed zero (0xFF is no
// marker's code).
constexpr uint8_t kFillBeforeData = kMarkerPrefix;  // refill when fewer bits than this remain

inline uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return __builtin_bswap64(w);
}

inline bool HasByteFF(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  const uint64_t v = ~w;  // a byte 0xFF becomes 0
  return ((v - kOnes) & ~v & kHighs) != 0;
}

// Takes and returns the reader by value, so that a caller's reader never
// has its address taken and can live in registers.
inline BitReader RefillCareful(BitReader r) {
  while (r.bits <= 56) {
    if (r.marker == 0 && r.p < r.end) {
      const uint8_t b = r.p[0];
      if (b != kMarkerPrefix) {
        r.buf |= uint64_t(b) << (56 - r.bits);
        r.bits += 8;
        ++r.p;
        continue;
      }
      if (r.end - r.p >= 2) {
        const uint8_t next = r.p[1];
        if (next == kStuffedZero) {
          r.buf |= uint64_t(kMarkerPrefix) << (56 - r.bits);
          r.bits += 8;
          r.p += 2;
          continue;
        }
        if (next == kMarkerPrefix) {
          // Fill bytes, which T.81 B.1.1.2 allows before a marker only: a
          // stuffed zero after them makes the data corrupt (libjpeg reads
          // such runs in two ways), which kFillBeforeData stands for.
          const uint8_t* q = r.p + 1;
          while (q < r.end && *q == kMarkerPrefix) ++q;
          if (q == r.end) {
            r.p = r.end;
          } else {
            r.p = q - 1;
            r.marker = *q == kStuffedZero ? kFillBeforeData : *q;
          }
          continue;
        }
        r.marker = next;
      } else {
        r.p = r.end;  // a lone 0xFF at the end: the data ends there
      }
    }
    // Past the data: zero bits, counted. (Bits below the counted ones are
    // already zero here: only the byte a fast refill loaded in part leaves
    // any, and that byte is loaded again whole before the data ends.)
    r.bits += 8;
    r.padBits += 8;
  }
  return r;
}

ALWAYS_INLINE void Refill(BitReader& r) {
  if (r.end - r.p >= 8) {
    const uint64_t w = LoadBigEndian64(r.p);
    if (!HasByteFF(w)) {
      r.buf |= w >> r.bits;
      r.p += (63 - r.bits) >> 3;
      r.bits |= 56;
      return;
    }
  }
  r = RefillCareful(r);
}

ALWAYS_INLINE void Consume(BitReader& r, uint32_t n) {
  r.buf <<= n;
  r.bits -= n;
}

// Whether the reader has handed out bits past the data's end.
inline bool UsedPadding(const BitReader& r) { return r.bits < r.padBits; }

// The value of s extra bits (T.81 F.2.2.1, EXTEND), s 1-16; the buffer
// holds at least s bits.
ALWAYS_INLINE int32_t ReceiveExtend(BitReader& r, uint32_t s) {
  const uint32_t v = uint32_t(r.buf >> (64 - s));
  Consume(r, s);
  // Below half the range is negative: v - (2^s - 1).
  const int32_t negative = int32_t(v >> (s - 1)) - 1;  // -1 when the top bit is 0
  return int32_t(v) + (negative & (1 - (int32_t(1) << s)));
}

// The value of a code longer than the look-up's bits at the top of buf,
// as (length << 8) | value; 0 for a code not in the table.
inline uint32_t DecodeLong(uint64_t buf, const HuffmanTable& t) {
  const uint32_t peek = uint32_t(buf >> (64 - kMaxCodeLength));
  for (uint32_t length = kLookaheadBits + 1; length <= kMaxCodeLength; ++length) {
    const int32_t code = int32_t(peek >> (kMaxCodeLength - length));
    if (code <= t.maxCode[length]) {
      const uint32_t index = uint32_t(code + t.valueOffset[length]);
      if (index >= kMaxHuffmanValues) return 0;
      return (length << 8) | t.values[index];
    }
  }
  return 0;
}

// Decodes one Huffman value (the buffer holds at least 16 bits); -1 for a
// code not in the table.
ALWAYS_INLINE int32_t DecodeValue(BitReader& r, const HuffmanTable& t) {
  const uint16_t entry = t.fast[r.buf >> (64 - kLookaheadBits)];
  if (entry) {
    Consume(r, entry >> 8);
    return entry & 0xFF;
  }
  const uint32_t found = DecodeLong(r.buf, t);
  if (found == 0) return -1;
  Consume(r, found >> 8);
  return int32_t(found & 0xFF);
}

}  // namespace jpeg
