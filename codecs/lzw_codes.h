// The LZW code reader, shared by the strip decoder (codecs/lzw.cpp) and the
// tests' code-by-code reader: codes of 9 to 12 bits, most significant bit
// first, with the width bookkeeping described in codecs/lzw.cpp.
#pragma once

#include <cstdint>

#include "codecs/always_inline.h"
#include "filter/errors.h"
#include "tiff/byte_order.h"
#include "tiff/decoder.h"

namespace lzw {

// Code widths, in bits: every strip and every Clear starts at the narrowest.
constexpr uint32_t kMinWidth = 9;
constexpr uint32_t kMaxWidth = 12;
// Codes 0 to 255 stand for their own byte; the two control codes follow.
constexpr uint32_t kByteCodes = 256;
constexpr uint32_t kClear = kByteCodes;
constexpr uint32_t kEndOfInformation = kByteCodes + 1;  // also "no whole code left"
constexpr uint32_t kFirstFree = kByteCodes + 2;         // the first code that adds a string
constexpr uint32_t kTableEntries = 1u << kMaxWidth;     // every code the widest width holds
// Between codes the reader's position is kept in the decoder's fields:
// inputBitsLeft 0 means the next code starts at the top bit of *stripInput;
// 1 to 7, that many low bits of lzwHeldByte (the byte at stripInput) are
// unread; 255, lzwHeldByte is used up but stripInput still points at it.
// stripBytesLeft counts from stripInput, that byte included.
constexpr uint32_t kHeldByteUsedUp = 255;

// The reader's working form, kept in locals for the length of a strip:
// the unread bits sit left-aligned in a 64-bit word, so that one load of
// eight bytes serves several codes. It is loaded from the fields above and
// stored back into them, so between calls they hold what they always mean.
struct CodeReader {
  const uint8_t* next;  // first byte not yet taken into `bits`
  const uint8_t* end;   // one past the strip's last byte
  uint64_t bits;        // unread bits from the top; bits past bitCount are
                        // either zero or the true bits of *next
  uint32_t bitCount;    // unread bits in `bits`, 0..64
  bool exhausted;       // a code ran past the end of the data
  uint32_t width;       // lzwCodeWidth, kMinWidth..kMaxWidth
  uint32_t toWiden;     // lzwWidthLimit - lzwCodeCount: codes until the width
                        // grows (wraps below 0 once the width is kMaxWidth and
                        // the count has passed kTableEntries)
};

// lzwWidthLimit for a width: 2^width, which stops growing at the widest.
constexpr uint32_t WidthLimit(uint32_t width) { return 1u << (width < kMaxWidth ? width : kMaxWidth); }

inline void LoadReader(const CTiffDecoder* d, CodeReader* r) {
  r->end = d->stripInput + d->stripBytesLeft;
  r->bits = 0;
  r->bitCount = 0;
  r->exhausted = false;
  if (d->stripBytesLeft == 0) {
    r->next = r->end;
  } else if (d->inputBitsLeft == 0) {
    r->next = d->stripInput;
  } else if (d->inputBitsLeft == kHeldByteUsedUp) {
    r->next = d->stripInput + 1;
  } else if (d->inputBitsLeft < 8) {
    uint32_t n = d->inputBitsLeft;
    r->next = d->stripInput + 1;
    r->bits = uint64_t(d->lzwHeldByte & ((1u << n) - 1)) << (64 - n);
    r->bitCount = n;
  } else {
    RaiseError(ERR_INTERNAL);
  }
  if (d->lzwCodeWidth < kMinWidth || d->lzwCodeWidth > kMaxWidth) RaiseError(ERR_INTERNAL);
  r->width = d->lzwCodeWidth;
  r->toWiden = d->lzwWidthLimit - d->lzwCodeCount;
}

// Only after at least one code was taken since LoadReader: then the byte
// holding the last bit taken lies inside the strip.
inline void StoreReader(CTiffDecoder* d, const CodeReader& r) {
  d->lzwCodeWidth = r.width;
  d->lzwWidthLimit = WidthLimit(r.width);
  d->lzwCodeCount = d->lzwWidthLimit - r.toWiden;
  if (r.exhausted) {
    d->stripInput = r.end;
    d->stripBytesLeft = 0;
    d->inputBitsLeft = 0;
    return;
  }
  // Whole bytes read ahead are handed back; what remains is the held byte.
  uint32_t part = r.bitCount % 8;
  const uint8_t* held = r.next - r.bitCount / 8 - 1;
  d->stripInput = held;
  d->stripBytesLeft = uint32_t(r.end - held);
  d->lzwHeldByte = *held;
  d->inputBitsLeft = part != 0 ? part : kHeldByteUsedUp;
}

// The helpers below never take the reader's address out of line, so that
// its fields stay in registers for the length of a strip.

ALWAYS_INLINE void Refill(CodeReader* r) {
  if (__builtin_expect(r->end - r->next < 8, 0)) {
    // Byte by byte, near the end of the strip.
    while (r->bitCount <= 56 && r->next < r->end) {
      r->bits |= uint64_t(*r->next++) << (56 - r->bitCount);
      r->bitCount += 8;
    }
    return;
  }
  const uint8_t* p = r->next;
  uint64_t word = LoadU64(p, true);
  // Takes the whole bytes that fit; the bits of a byte that fits only in
  // part are the same bits the next refill ORs in again.
  r->bits |= word >> r->bitCount;
  uint32_t taken = (63 - r->bitCount) >> 3;
  r->next += taken;
  r->bitCount += taken * 8;
}

// The width grows when the count of codes reaches 2^width, up to kMaxWidth;
// there the count goes on past kTableEntries (toWiden wraps) and the width
// stays until the next Clear. The step is out of line so that it takes none of
// the reader's registers in the loop: it returns the new width in the low
// half and the codes until it grows again in the high half.
[[gnu::noinline]] inline uint64_t GrownWidth(uint32_t width) {
  if (width >= kMaxWidth) return kMaxWidth;  // toWiden wraps from 0
  return (width + 1) | uint64_t(1u << width) << 32;  // the limit doubles
}

// Counts n codes other than Clear. Until the width is widest, n is no more
// than toWiden, so that the width grows once at most.
ALWAYS_INLINE void CountCodes(CodeReader* r, uint32_t n) {
  r->toWiden -= n;
  if (__builtin_expect(r->toWiden == 0, 0)) {
    uint64_t grown = GrownWidth(r->width);
    r->width = uint32_t(grown);
    r->toWiden = uint32_t(grown >> 32);
  }
}

ALWAYS_INLINE void CountCode(CodeReader* r) { CountCodes(r, 1); }

// After a Clear: the narrowest width again, counted from the first free code.
ALWAYS_INLINE void RestartWidth(CodeReader* r) {
  r->width = kMinWidth;
  r->toWiden = WidthLimit(kMinWidth) - kFirstFree;
}

// The next code, or kEndOfInformation once a whole code is no longer there (a code cut by
// the end of the data is dropped), with the width bookkeeping.
ALWAYS_INLINE uint32_t TakeCode(CodeReader* r) {
  if (r->bitCount < r->width) {
    Refill(r);
    if (__builtin_expect(r->bitCount < r->width, 0)) {
      r->exhausted = true;
      r->next = r->end;
      r->bits = 0;
      r->bitCount = 0;
      CountCode(r);
      return kEndOfInformation;
    }
  }
  uint32_t code = uint32_t(r->bits >> (64 - r->width));
  r->bits <<= r->width;
  r->bitCount -= r->width;
  if (code == kClear) {
    RestartWidth(r);
  } else {
    CountCode(r);
  }
  return code;
}

}  // namespace lzw
