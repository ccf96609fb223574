// LZW strips (Compression 5, TIFF 6.0 section 13).
//
// The hard part is the code width. Codes are 9 to 12 bits wide, packed most
// significant bit first, and the width grows one code early ("early change"):
// the reader keeps its own count of codes, lzwCodeCount, which every Clear
// sets to 258 and every other code raises by one. Since the first code after
// a Clear adds no string, the count runs one ahead of the next free code, so
// widening when the count reaches 2^width widens when the next free code
// reaches 2^width - 1, as TIFF encoders do. Once the next free code is 4094
// the table is full and only Clear or EndOfInformation may follow; the
// reader sees that as the width growing to 13.
//
// Strings are written straight into the row buffer, backwards from their
// end: each entry knows its length, so the end is known before the walk
// down the prefix chain starts, and no stack or second buffer is needed.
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
  uint32_t width;       // lzwCodeWidth, 9..13
  uint32_t toWiden;     // lzwWidthLimit - lzwCodeCount: codes until the width
                        // grows (wraps below 0 once the width is 13)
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
  if (d->lzwCodeWidth < 9 || d->lzwCodeWidth > 13) RaiseError(ERR_INTERNAL);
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

// The width after `width` once the count of codes reaches 2^width; a 13th
// bit means the table is full, where only EndOfInformation may be read
// (Clear never counts).
[[gnu::noinline]] uint32_t GrownWidth(uint32_t width, uint32_t code) {
  if (width == 12 && code != kEndOfInformation) RaiseError(ERR_CORRUPT);
  return width + 1;
}

[[gnu::always_inline]] inline void CountCode(CodeReader* r, uint32_t code) {
  if (__builtin_expect(--r->toWiden == 0, 0)) {
    r->width = GrownWidth(r->width, code);
    // The limit doubles; at 13 bits it stays, and the count never meets it
    // again.
    r->toWiden = r->width <= 12 ? 1u << (r->width - 1) : 0;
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
      CountCode(r, kEndOfInformation);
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
    CountCode(r, code);
  }
  return code;
}

// Writes the first `count` bytes of the string of `code`, whose full length
// is `length` (1 <= count <= length), ending just before
// `stop`. The walk starts at the string's last byte, so the bytes past
// `count` are stepped over first. Returns the string's first byte.
//
// Every entry in use of length n > 1 was made since the last Clear from a
// prefix of length n - 1 made before it, so length - 1 steps end on a
// single byte, whose value is its own code: the walk stops one step short
// and writes the last prefix as the first byte, one load fewer per string.
[[gnu::always_inline]] inline uint32_t WriteString(const LzwEntry* table, uint32_t code,
                                                   uint32_t length, uint32_t count, uint8_t* stop) {
  for (uint32_t skip = length - count; skip != 0; --skip) code = uint32_t(table[code].prefix);
  if (count == 1) {
    stop[-1] = uint8_t(code);
    return code;
  }
  uint32_t value = table[code].value;
  uint32_t prefix = uint32_t(table[code].prefix);
  while (--count != 1) {
    *--stop = uint8_t(value);
    value = table[prefix].value;
    prefix = uint32_t(table[prefix].prefix);
  }
  stop[-1] = uint8_t(value);
  stop[-2] = uint8_t(prefix);
  return prefix;
}

}  // namespace

void SetUpLzw(CTiffDecoder* d) {
  if (d->predictor == 2) CheckPredictorSamples(d);
  FreeLzwTable(d);
  d->lzwTable = static_cast<LzwEntry*>(ModuleAlloc(kTableEntries * sizeof(LzwEntry), HEAP_ZERO_MEMORY));
  d->stripDecoder = DecodeLzwStrip;
}

uint32_t ReadLzwCode(CTiffDecoder* d) {
  CodeReader r;
  LoadReader(d, &r);
  uint32_t code = TakeCode(&r);
  StoreReader(d, r);
  return code;
}

void DecodeLzwStrip(CTiffDecoder* d) {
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
  if (d->stripOutputLeft == 0) return;

  LzwEntry* const table = d->lzwTable;
  if (!table) RaiseError(ERR_INTERNAL);
  for (uint32_t i = 0; i < 256; ++i) table[i] = LzwEntry{-1, 1, i};
  d->lzwCodeCount = kFirstFree;
  d->lzwCodeWidth = 9;
  d->lzwWidthLimit = 512;
  d->lzwCodeMask = 511;

  CodeReader r;
  LoadReader(d, &r);
  uint8_t* out = d->writePos;
  uint32_t left = d->stripOutputLeft;  // room left, never 0 inside the loop
  uint32_t nextFree = kFirstFree;
  uint32_t previous = 0;        // code of the string decoded last
  uint32_t previousLength = 0;  // its length
  uint32_t firstByte = 0;       // its first byte

  uint32_t code = TakeCode(&r);
  if (code != kClear) RaiseError(ERR_CORRUPT);  // every strip opens with Clear
  for (;;) {
    uint32_t length;
    if (code - kFirstFree < nextFree - kFirstFree) {  // 258 to nextFree - 1
      length = table[code].length;
      if (length > left) {
        // A string running past the strip's output keeps its first bytes,
        // up to the room left (some encoders end strips that way), and the
        // strip ends there.
        WriteString(table, code, length, left, out + left);
        out += left;
        left = 0;
        break;
      }
      firstByte = WriteString(table, code, length, length, out + length);
    } else if (code < 256) {
      // The single bytes, without a walk.
      *out = uint8_t(code);
      length = 1;
      firstByte = code;
    } else if (code == nextFree) {
      // The string not yet in the table: the previous string followed by
      // its own first byte.
      length = previousLength + 1;
      if (length > left) {
        // As above; the bytes that fit all lie in the previous string.
        WriteString(table, previous, previousLength, left, out + left);
        out += left;
        left = 0;
        break;
      }
      // The previous string is the last output, just before `out`: copied
      // from there, it needs no walk down the table.
      const uint8_t* from = out - previousLength;
      if (previousLength <= 16) {
        for (uint32_t i = 0; i < previousLength; ++i) out[i] = from[i];
      } else {
        std::memcpy(out, from, previousLength);
      }
      out[previousLength] = uint8_t(firstByte);
    } else if (code == kClear) {
      nextFree = kFirstFree;
      do code = TakeCode(&r);
      while (code == kClear);
      if (code == kEndOfInformation) break;
      if (code >= kFirstFree) RaiseError(ERR_CORRUPT);
      *out++ = uint8_t(code);
      --left;
      previous = firstByte = code;
      previousLength = 1;
      if (left == 0) break;
      code = TakeCode(&r);
      continue;
    } else if (code == kEndOfInformation) {
      break;
    } else {
      RaiseError(ERR_CORRUPT);  // above the next free code
    }
    out += length;
    left -= length;
    LzwEntry* added = table + nextFree;
    added->prefix = int32_t(previous);
    added->length = previousLength + 1;
    added->value = firstByte;
    ++nextFree;
    previous = code;
    previousLength = length;
    // Once the output is complete no further code is read: what follows
    // the last string (an EndOfInformation at the old width, padding)
    // never fails a fully decoded strip.
    if (left == 0) break;
    code = TakeCode(&r);
  }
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
