// LZW strips (Compression 5, TIFF 6.0 section 13).
//
// The hard part is the code width. Codes are 9 to 12 bits wide, packed most
// significant bit first, and the width grows one code early ("early change"):
// the reader keeps its own count of codes, lzwCodeCount, which every Clear
// sets to 258 and every other code raises by one. Since the first code after
// a Clear adds no string, the count runs one ahead of the next free code, so
// widening when the count reaches 2^width widens when the next free code
// reaches 2^width - 1, as TIFF encoders do. The width never passes 12 bits.
// Encoders that fill the table keep sending 12-bit codes before their next
// Clear: the codes at next free 4094 and 4095 still add those entries, and
// once the next free code is 4096 every code below it is a known string
// that adds nothing, until a Clear (libtiff reads such data the same way).
//
// Strings are written straight into the row buffer. Every string in the
// table is the previous string followed by the first byte of the next, and
// both were written one after the other, so each string already lies whole
// in the strip's output: an entry records where, and decoding a code is a
// copy from there, without a walk down the prefix chain (the single bytes
// are copied from a table of all 256). The copies move 16 bytes at a time
// and may write up to 15 bytes past the string, bytes that the strings
// after it overwrite; what is left past the strip's last string is cleared
// again, so rows the data does not reach stay zero.
#include "codecs/lzw.h"

#include <cstring>

#include "codecs/predictor.h"
#include "filter/errors.h"
#include "filter/heap.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

namespace {

constexpr uint32_t kClear = 256;
constexpr uint32_t kEndOfInformation = 257;  // also "no whole code left"
constexpr uint32_t kFirstFree = 258;
constexpr uint32_t kTableEntries = 4096;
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
  uint32_t width;       // lzwCodeWidth, 9..12
  uint32_t toWiden;     // lzwWidthLimit - lzwCodeCount: codes until the width
                        // grows (wraps below 0 once the width is 12 and the
                        // count has passed 4096)
};

// lzwWidthLimit and, less one, lzwCodeMask: both stop growing at 12 bits.
inline uint32_t WidthLimit(uint32_t width) { return 1u << (width < 12 ? width : 12); }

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
  if (d->lzwCodeWidth < 9 || d->lzwCodeWidth > 12) RaiseError(ERR_INTERNAL);
  r->width = d->lzwCodeWidth;
  r->toWiden = d->lzwWidthLimit - d->lzwCodeCount;
}

// Only after at least one code was taken since LoadReader: then the byte
// holding the last bit taken lies inside the strip.
inline void StoreReader(CTiffDecoder* d, const CodeReader& r) {
  d->lzwCodeWidth = r.width;
  d->lzwWidthLimit = WidthLimit(r.width);
  d->lzwCodeMask = d->lzwWidthLimit - 1;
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

[[gnu::always_inline]] inline void Refill(CodeReader* r) {
  if (__builtin_expect(r->end - r->next < 8, 0)) {
    // Byte by byte, near the end of the strip.
    while (r->bitCount <= 56 && r->next < r->end) {
      r->bits |= uint64_t(*r->next++) << (56 - r->bitCount);
      r->bitCount += 8;
    }
    return;
  }
  const uint8_t* p = r->next;
  uint64_t word = uint64_t(p[0]) << 56 | uint64_t(p[1]) << 48 | uint64_t(p[2]) << 40 |
                  uint64_t(p[3]) << 32 | uint64_t(p[4]) << 24 | uint64_t(p[5]) << 16 |
                  uint64_t(p[6]) << 8 | uint64_t(p[7]);
  // Takes the whole bytes that fit; the bits of a byte that fits only in
  // part are the same bits the next refill ORs in again.
  r->bits |= word >> r->bitCount;
  uint32_t taken = (63 - r->bitCount) >> 3;
  r->next += taken;
  r->bitCount += taken * 8;
}

// The width grows when the count of codes reaches 2^width, up to 12 bits;
// at 12 the count goes on past 4096 (toWiden wraps) and the width stays
// until the next Clear. The step is out of line so that it takes none of
// the reader's registers in the loop: it returns the new width in the low
// half and the codes until it grows again in the high half.
[[gnu::noinline]] uint64_t GrownWidth(uint32_t width) {
  if (width >= 12) return 12;  // toWiden wraps from 0
  return (width + 1) | uint64_t(1u << width) << 32;  // the limit doubles
}

[[gnu::always_inline]] inline void CountCode(CodeReader* r) {
  if (__builtin_expect(--r->toWiden == 0, 0)) {
    uint64_t grown = GrownWidth(r->width);
    r->width = uint32_t(grown);
    r->toWiden = uint32_t(grown >> 32);
  }
}

// The next code, or 257 once a whole code is no longer there (a code cut by
// the end of the data is dropped), with the width bookkeeping.
[[gnu::always_inline]] inline uint32_t TakeCode(CodeReader* r) {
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
    r->width = 9;
    r->toWiden = 512 - kFirstFree;
  } else {
    CountCode(r);
  }
  return code;
}

// Copies `length` bytes (at least 1) from `from`, which ends at or before
// `to`, 16 at a time: up to 15 bytes past `to + length` are written with
// whatever follows the source. Each step reads its 16 bytes before it
// writes them, and the bytes that count are read from before `to`, which
// the copy never writes.
[[gnu::always_inline]] inline void CopyWide(uint8_t* to, const uint8_t* from, uint32_t length) {
  uint32_t i = 0;
  do {
    uint8_t step[16];
    std::memcpy(step, from + i, 16);
    std::memcpy(to + i, step, 16);
    i += 16;
  } while (i < length);
}

// Bytes a wide copy may write past its string.
constexpr uint32_t kCopySpill = 15;

// The strings of codes 0 to 255, with room for a wide copy's read.
struct AllBytes {
  uint8_t byte[256 + 16];
  constexpr AllBytes() : byte() {
    for (int i = 0; i < 256; ++i) byte[i] = uint8_t(i);
  }
};
constexpr AllBytes kAllBytes;

}  // namespace

void SetUpLzw(CTiffDecoder* d) {
  if (d->predictor == 2) CheckPredictorSamples(d);
  FreeLzwTable(d);
  d->lzwTable = static_cast<LzwEntry*>(ModuleAlloc(kTableEntries * sizeof(LzwEntry), HEAP_ZERO_MEMORY));
  // A test may have installed the reference decoder to compare with.
  if (d->stripDecoder != DecodeLzwStripReference) d->stripDecoder = DecodeLzwStrip;
}

uint32_t ReadLzwCode(CTiffDecoder* d) {
  CodeReader r;
  LoadReader(d, &r);
  uint32_t code = TakeCode(&r);
  StoreReader(d, r);
  return code;
}

bool BeginLzwStrip(CTiffDecoder* d) {
  uint8_t* const bufferEnd = RowBufferEnd(d);
  // rowStart marks where this strip's output is due to end; neither it nor
  // the room may reach past the buffer, where a strip given the rest of the
  // buffer (a StripRowCounts entry of 0) may have left nothing. Output
  // beyond the buffer is dropped.
  size_t toEnd = size_t(bufferEnd - d->rowStart);
  d->rowStart = d->stripOutputLeft < toEnd ? d->rowStart + d->stripOutputLeft : bufferEnd;
  size_t room = size_t(bufferEnd - d->writePos);
  if (d->stripOutputLeft > room) d->stripOutputLeft = uint32_t(room);
  // A strip reads codes only while output is still due (see the loop), so
  // one left no room at all reads nothing, not even its Clear.
  if (d->stripOutputLeft == 0) return false;
  if (!d->lzwTable) RaiseError(ERR_INTERNAL);
  d->lzwCodeCount = kFirstFree;
  d->lzwCodeWidth = 9;
  d->lzwWidthLimit = 512;
  d->lzwCodeMask = 511;
  return true;
}

void DecodeLzwStrip(CTiffDecoder* d) {
  if (!BeginLzwStrip(d)) return;
  LzwEntry* const table = d->lzwTable;
  for (uint32_t i = 0; i < 256; ++i) table[i] = LzwEntry{kAllBytes.byte + i, 1};

  CodeReader r;
  LoadReader(d, &r);
  uint8_t* out = d->writePos;
  uint32_t left = d->stripOutputLeft;  // room left, never 0 inside the loop
  uint32_t nextFree = kFirstFree;
  // The string decoded last: where it starts in the output, and its length.
  uint8_t* previous = out;
  uint32_t previousLength = 0;

  uint32_t code = TakeCode(&r);
  if (code != kClear) RaiseError(ERR_CORRUPT);  // every strip opens with Clear
  for (;;) {
    uint32_t length;
    if (__builtin_expect(code - kClear < 2, 0)) {
      if (code == kEndOfInformation) break;
      nextFree = kFirstFree;
      do code = TakeCode(&r);
      while (code == kClear);
      if (code == kEndOfInformation) break;
      if (code >= kFirstFree) RaiseError(ERR_CORRUPT);
      previous = out;
      previousLength = 1;
      *out++ = uint8_t(code);
      if (--left == 0) break;
      code = TakeCode(&r);
      continue;
    }
    if (code < nextFree) {
      // A single byte or a string of the table.
      length = table[code].length;
      const uint8_t* from = table[code].string;
      if (__builtin_expect(length > left, 0)) {
        // A string running past the strip's output keeps its first bytes,
        // up to the room left (some encoders end strips that way), and the
        // strip ends there.
        std::memcpy(out, from, left);
        out += left;
        left = 0;
        break;
      }
      if (__builtin_expect(left - length >= kCopySpill, 1))
        CopyWide(out, from, length);
      else
        std::memcpy(out, from, length);
    } else if (code == nextFree) {
      // The string not yet in the table: the previous string, which is the
      // last output, just before `out`, followed by its own first byte.
      length = previousLength + 1;
      if (length > left) {
        // As above; the bytes that fit all lie in the previous string.
        std::memcpy(out, previous, left);
        out += left;
        left = 0;
        break;
      }
      if (left - length >= kCopySpill)
        CopyWide(out, previous, previousLength);
      else
        std::memcpy(out, previous, previousLength);
      out[previousLength] = *previous;
    } else {
      RaiseError(ERR_CORRUPT);  // above the next free code
    }
    // The new string: the previous one and the first byte of this one,
    // which follow each other in the output. A full table (next free code
    // 4096) takes no further entry: up to the next Clear every code is a
    // known one.
    if (__builtin_expect(nextFree < kTableEntries, 1))
      table[nextFree++] = LzwEntry{previous, previousLength + 1};
    previous = out;
    previousLength = length;
    out += length;
    left -= length;
    // Once the output is complete no further code is read: what follows
    // the last string (an EndOfInformation at the old width, padding)
    // never fails a fully decoded strip.
    if (left == 0) break;
    code = TakeCode(&r);
  }
  // Each strip continues where the last one stopped and nothing lies ahead
  // of the output, so what a wide copy spilled there goes back to zero.
  std::memset(out, 0, left < kCopySpill ? left : kCopySpill);
  d->writePos = out;
  d->stripOutputLeft = left;
  StoreReader(d, r);
}

void FinishLzw(CTiffDecoder* d) {
  FreeLzwTable(d);
  if (d->predictor == 2) UndoHorizontalDifferencing(d);
}

void FreeLzwTable(CTiffDecoder* d) {
  ModuleFree(d->lzwTable);
  d->lzwTable = nullptr;
  d->lzwHeldByte = d->lzwCodeCount = d->lzwCodeWidth = d->lzwWidthLimit = d->lzwCodeMask = 0;
}
