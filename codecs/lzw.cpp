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
//
// Most codes go through a fast run (RunCodes) that reads them at a width
// fixed between width changes and leaves every code it cannot take plainly
// to the general step below it.
#include "codecs/lzw.h"

#include <cstring>

#include "codecs/always_inline.h"
#include "codecs/lzw_codes.h"
#include "codecs/predictor.h"
#include "filter/errors.h"
#include "filter/heap.h"
#include "tiff/byte_order.h"
#include "tiff/decoder.h"
#include "tiff/row_buffer.h"
#include "tiff/tiff_values.h"

using namespace lzw;

namespace {

// One step of a wide copy: 16 bytes, read before they are written (16
// bytes rather than 32: a wider read more often overlaps the stores of the
// strings just written and waits for them).
constexpr uint32_t kStep = 16;
ALWAYS_INLINE void CopyStep(uint8_t* to, const uint8_t* from) {
  uint8_t step[kStep];
  std::memcpy(step, from, kStep);
  std::memcpy(to, step, kStep);
}

// Copies `length` bytes (at least 1) from `from`, which ends at or before
// `to`, 16 at a time: up to 15 bytes past `to + length` are written with
// whatever follows the source. Each step reads its 16 bytes before it
// writes them, and the bytes that count are read from before `to`, which
// the copy never writes. (The fast run also copies the string not yet in
// the table this way, which ends one byte past `to`, and then writes that
// last byte itself.)
ALWAYS_INLINE void CopyWide(uint8_t* to, const uint8_t* from, uint32_t length) {
  uint32_t i = 0;
  do {
    CopyStep(to + i, from + i);
    i += kStep;
  } while (i < length);
}

// Bytes a wide copy may write past its string.
constexpr uint32_t kCopySpill = kStep - 1;

// The strings of codes 0 to 255, with room for a wide copy's read.
struct AllBytes {
  uint8_t byte[kByteCodes + kStep];
  constexpr AllBytes() : byte() {
    for (uint32_t i = 0; i < kByteCodes; ++i) byte[i] = uint8_t(i);
  }
};
constexpr AllBytes kAllBytes;

// A length no room can take.
constexpr uint32_t kNoRoom = 0xFFFFFFFF;

// Bytes the fast run loads for each code.
constexpr uint32_t kLoadBytes = 8;

// Codes are packed most significant bit first, so the 8 bytes at a code's
// position read as one big-endian word.
ALWAYS_INLINE uint64_t LoadBigEndian64(const uint8_t* p) { return LoadU64(p, true); }

struct FastRun {
  uint8_t* out;
  uint32_t left;
  uint32_t nextFree;
  uint32_t code;  // the code read last, for the general step when pending
  bool pending;
};

// Decodes codes while nothing but a plain string can come: the width stays
// the same (no width change or full table inside the run), every code's
// eight bytes of input lie inside the strip, and each string leaves room
// for a wide copy's spill. Within that, a code is read straight from its
// bit position (one load, a rotate and a mask, no refill to wait for). The
// first code the run cannot take ends it, read and counted, for the general
// step: Clear, EndOfInformation (their entries never fit), a string without
// room, a code above the next free one.
// Needs left > kCopySpill, nextFree < kTableEntries and one code taken
// since Clear.
ALWAYS_INLINE FastRun RunCodes(LzwTable* table, CodeReader* r, uint8_t* out, uint32_t left,
                               uint32_t firstFree, const uint8_t* previous,
                               uint32_t previousLength) {
  FastRun result{out, left, firstFree, 0, false};
  // The run writes each entry before the code that comes after it, not
  // after as the general step does: the entry is the previous string and
  // the byte after it in the output, known in place before that byte is,
  // and with it ready a code equal to the next free one (the string not
  // yet in the table) reads its string like any other, without a branch.
  table->string[firstFree] = previous;
  table->length[firstFree] = previousLength + 1;
  const uint32_t width = r->width;
  uint32_t run = r->toWiden < kTableEntries - firstFree ? r->toWiden : kTableEntries - firstFree;
  // The unread bits of `bits` came from the bytes before `next`, so the
  // stream can be addressed from the first of those bytes.
  const uint8_t* const base = r->next - (r->bitCount + 7) / 8;
  uint64_t pos = (0 - r->bitCount) & 7;
  // Each code loads the 8 bytes from base + pos / 8; codes are counted at
  // the widest width, which is never less than the run's.
  int64_t reach = (int64_t(r->end - base) - kLoadBytes) * 8 - int64_t(pos);
  if (reach < 0) return result;
  if (uint64_t(reach) / kMaxWidth + 1 < run) run = uint32_t(reach / kMaxWidth + 1);
  if (run == 0) return result;

  const uint64_t mask = (uint64_t(1) << width) - 1;
  uint32_t room = left - kCopySpill;
  size_t nextFree = firstFree;
  const size_t stopFree = firstFree + run;
  size_t code;
  bool pending = false;  // a code was read that the run does not take
  do {
    uint64_t word = LoadBigEndian64(base + (pos >> 3));
    uint32_t shift = uint32_t(pos & 7) + width;
    code = size_t(((word << shift) | (word >> (64 - shift))) & mask);
    pos += width;
    if (__builtin_expect(code > nextFree, 0)) {
      pending = true;
      break;
    }
    uint32_t length = table->length[code];
    const uint8_t* from = table->string[code];
    if (__builtin_expect(length > room, 0)) {
      pending = true;
      break;
    }
    // Most strings take one step: the loop's test is kept off their way.
    CopyStep(out, from);
    if (__builtin_expect(length > kStep, 0)) CopyWide(out + kStep, from + kStep, length - kStep);
    // The string not yet in the table ends with its own first byte,
    // which the copy took from before it was written.
    if (__builtin_expect(code == nextFree, 0)) out[length - 1] = *from;
    // The entry for the code after this one: this string and the byte
    // that will follow it.
    ++nextFree;
    table->string[nextFree] = out;
    table->length[nextFree] = length + 1;
    out += length;
    room -= length;
  } while (nextFree != stopFree);

  // Back to the reader's own form: the rest of the byte the position is in.
  const uint8_t* at = base + (pos >> 3);
  uint32_t used = uint32_t(pos & 7);
  r->next = at;
  r->bits = 0;
  r->bitCount = 0;
  if (used != 0) {
    r->bits = uint64_t(uint8_t(*at << used)) << 56;
    r->bitCount = 8 - used;
    r->next = at + 1;
  }
  uint32_t taken = uint32_t(nextFree - firstFree) + (pending ? 1 : 0);
  if (pending && code == kClear)
    RestartWidth(r);
  else
    CountCodes(r, taken);
  result.out = out;
  result.left = room + kCopySpill;
  result.nextFree = uint32_t(nextFree);
  result.code = uint32_t(code);
  result.pending = pending;
  return result;
}

}  // namespace

void SetUpLzw(CTiffDecoder* d) {
  if (d->predictor == kPredictorHorizontal) CheckPredictorSamples(d);
  FreeLzwTable(d);
  d->lzwTable = static_cast<LzwTable*>(ModuleAlloc(sizeof(LzwTable), HEAP_ZERO_MEMORY));
  d->stripDecoder = DecodeLzwStrip;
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
  d->lzwCodeWidth = kMinWidth;
  d->lzwWidthLimit = WidthLimit(kMinWidth);
  return true;
}

void DecodeLzwStrip(CTiffDecoder* d) {
  if (!BeginLzwStrip(d)) return;
  LzwTable* const table = d->lzwTable;
  for (uint32_t i = 0; i < kByteCodes; ++i) {
    table->string[i] = kAllBytes.byte + i;
    table->length[i] = 1;
  }
  // Clear and EndOfInformation never fit the room the fast run checks for,
  // so that it hands them to the general step without a test of its own.
  for (uint32_t i = kClear; i <= kEndOfInformation; ++i) {
    table->string[i] = kAllBytes.byte;
    table->length[i] = kNoRoom;
  }

  CodeReader r;
  LoadReader(d, &r);
  uint8_t* out = d->writePos;
  uint32_t left = d->stripOutputLeft;  // room left, never 0 inside the loop
  uint32_t nextFree = kFirstFree;
  // The string decoded last: where it starts in the output, and its length.
  const uint8_t* previous = out;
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
      length = table->length[code];
      const uint8_t* from = table->string[code];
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
    // which follow each other in the output. Here the entry follows its
    // code, as LZW defines it, because this step also takes the codes that
    // add none: the first after a Clear (handled above), and every code
    // once the table is full (next free code kTableEntries), when up to
    // the next Clear every code is a known one.
    if (__builtin_expect(nextFree < kTableEntries, 1)) {
      table->string[nextFree] = previous;
      table->length[nextFree] = previousLength + 1;
      ++nextFree;
    }
    previous = out;
    previousLength = length;
    out += length;
    left -= length;
    // Once the output is complete no further code is read: what follows
    // the last string (an EndOfInformation at the old width, padding)
    // never fails a fully decoded strip.
    if (left == 0) break;
    if (left > kCopySpill && nextFree < kTableEntries) {
      FastRun run = RunCodes(table, &r, out, left, nextFree, previous, previousLength);
      out = run.out;
      left = run.left;
      nextFree = run.nextFree;
      // The run leaves the entry of its next code ready at nextFree (the
      // last string and one byte more); this step writes that entry itself
      // after its code, from the last string, which it reads back here.
      previous = table->string[nextFree];
      previousLength = table->length[nextFree] - 1;
      if (run.pending) {
        code = run.code;
        continue;
      }
    }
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
  if (d->predictor == kPredictorHorizontal) UndoHorizontalDifferencing(d);
}

void FreeLzwTable(CTiffDecoder* d) {
  ModuleFree(d->lzwTable);
  d->lzwTable = nullptr;
  d->lzwHeldByte = d->lzwCodeCount = d->lzwCodeWidth = d->lzwWidthLimit = 0;
}
