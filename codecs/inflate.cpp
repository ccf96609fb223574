// The inflater (RFC 1950 and 1951), whole-buffer.
//
// The hard part is reading fast without ever reading past the input or
// writing past the output. Bits are kept in a 64-bit buffer, next bit
// lowest. While at least eight input bytes remain, a refill is one
// unaligned 8-byte load shifted in above the buffered bits, advancing the
// input by the whole bytes that fit, which leaves 56 to 63 bits buffered
// with no branch. Nearer the end, bytes come one at a time and past the end
// zero bytes are counted in (phantom bits): decoding goes on as if the
// input continued with zeros, and a symbol that used a phantom bit means
// the input was cut, which is checked before the symbol has any effect (so
// a cut stream reads as cut, never as corrupt).
//
// The fast loop runs while sixteen input bytes remain and the output has
// room for three literals. 56 bits cover a literal/length code with its
// extra bits and a distance code with its own, or three short literal codes
// with the 11 bits the next look-up needs, so a pass takes one match or up
// to three literals and ends with one refill; the next code's entry is
// looked up before that refill, which leaves the bits it reads alone. Copies
// move 8 or 16 bytes at a time, writing up to kWriteAhead bytes past the match
// where the output has room for them (bytes the next symbols overwrite;
// those left past the last one are cleared when decoding stops), else byte
// by byte. The careful loop takes the input's last bytes and the output's
// last literals, and is the one that reads the code after a full output.
#include "codecs/inflate.h"

#include <cstring>

#include "codecs/always_inline.h"
#include "codecs/inflate_tables.h"
#include "tiff/byte_order.h"

using namespace inflater;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the bit buffer loads words little-endian");

namespace {

constexpr CFixedTables kFixed = MakeFixedTables();

// RFC 1950 header and trailer.
constexpr size_t kZlibHeaderBytes = 2;
constexpr unsigned kZlibMethodMask = 0x0F;
constexpr unsigned kZlibMethodDeflate = 8;
constexpr unsigned kZlibWindowShift = 4;
constexpr unsigned kZlibMaxWindowInfo = 7;
constexpr unsigned kZlibPresetDictionary = 0x20;
constexpr unsigned kZlibCheckDivisor = 31;
constexpr size_t kTrailerBytes = 4;

// RFC 1951 block structure.
constexpr unsigned kBlockHeaderBits = 3;
constexpr unsigned kBlockStored = 0, kBlockFixed = 1, kBlockDynamic = 2;
constexpr size_t kStoredHeaderBytes = 4;
constexpr unsigned kHlitBits = 5, kHdistBits = 5, kHclenBits = 4;
constexpr unsigned kCodeLengthBits = 3;
constexpr uint8_t kCodeLengthOrder[kCodeLengthSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
constexpr unsigned kRepeatPrevious = 16, kRepeatZeros = 17, kRepeatZerosLong = 18;
constexpr unsigned kRepeatPreviousBits = 2, kRepeatZerosBits = 3, kRepeatZerosLongBits = 7;
constexpr unsigned kRepeatPreviousMin = 3, kRepeatZerosMin = 3, kRepeatZerosLongMin = 11;

// Bit buffer.
constexpr size_t kWordBytes = 8;
constexpr unsigned kRefillFloor = 56;  // bits buffered after any refill
constexpr unsigned kByteBits = 8;

// Copies.
constexpr size_t kCopyStep = 16;
constexpr size_t kWriteAhead = kCopyStep - 1;
// Three literal entries a pass, each storing two bytes; matches check
// their own room.
constexpr size_t kFastOutputMargin = 6;
constexpr size_t kFastInputMargin = 2 * kWordBytes;  // a refill advances 7 bytes at most

// Pairs of literals in dynamic tables (codecs/inflate_tables.h): made when
// the code gives a pair at least this chance (1/2, in PairChance's units),
// and the block has at least this much output left to fill and input left
// to read.
constexpr uint32_t kPairMinChance = uint32_t(1) << (2 * kLitLenTableBits - 1);
constexpr size_t kPairMinOutput = 4096;
constexpr size_t kPairMinInput = 2048;  // about as many codes as the pass has entries

struct CBits {
  const uint8_t* next;  // first byte not yet wholly in the buffer
  const uint8_t* end;   // one past the input's last byte
  uint64_t buffer;      // next bit lowest; above `count`, the bytes from `next` or zeros
  unsigned count;       // bits buffered, phantom ones included (0-63)
  unsigned phantom;     // zero bits counted in past the input's end (a multiple of 8)
};

ALWAYS_INLINE uint64_t LoadWord(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Needs kWordBytes bytes at next.
ALWAYS_INLINE void RefillFast(CBits& b) {
  b.buffer |= LoadWord(b.next) << b.count;
  b.next += (63 - b.count) / kByteBits;
  b.count |= kRefillFloor;
}

ALWAYS_INLINE void Refill(CBits& b) {
  if (size_t(b.end - b.next) >= kWordBytes) {
    RefillFast(b);
    return;
  }
  while (b.count < kRefillFloor) {
    if (b.next != b.end)
      b.buffer |= uint64_t(*b.next++) << b.count;
    else
      b.phantom += kByteBits;
    b.count += kByteBits;
  }
}

ALWAYS_INLINE void Drop(CBits& b, unsigned n) {
  b.buffer >>= n;
  b.count -= n;
}

// A phantom bit was used: the input ended inside what was just read.
ALWAYS_INLINE bool Overrun(const CBits& b) { return b.count < b.phantom; }

ALWAYS_INLINE uint32_t TakeBits(CBits& b, unsigned n) {
  const uint32_t v = uint32_t(b.buffer & ((uint64_t(1) << n) - 1));
  Drop(b, n);
  return v;
}

// Skips to a byte boundary and hands the whole bytes still buffered back to
// the input; the buffer is then empty. Needs !Overrun(b).
ALWAYS_INLINE void AlignToByte(CBits& b) {
  Drop(b, b.count % kByteBits);
  b.next -= (b.count - b.phantom) / kByteBits;
  b.buffer = 0;
  b.count = 0;
  b.phantom = 0;
}

// The entry for the next code, through its subtable if it has one (whose
// prefix bits are then dropped).
ALWAYS_INLINE uint32_t LookUp(const uint32_t* table, unsigned bits, CBits& b) {
  uint32_t e = table[b.buffer & ((1u << bits) - 1)];
  if (e & kEntrySubtable) {
    Drop(b, bits);
    const unsigned subBits = (e >> kEntryCodeShift) & kEntryCodeMask;
    e = table[(e >> kEntryValueShift) + (b.buffer & ((1u << subBits) - 1))];
  }
  return e;
}

// A length or distance: the entry's base plus its extra bits, which lie
// above the code's own bits; drops both.
ALWAYS_INLINE uint32_t TakeValue(CBits& b, uint32_t e) {
  const unsigned drop = e & kEntryDropMask;
  const unsigned code = (e >> kEntryCodeShift) & kEntryCodeMask;
  const uint32_t extra = uint32_t((b.buffer & ((uint64_t(1) << drop) - 1)) >> code);
  Drop(b, drop);
  return (e >> kEntryValueShift) + extra;
}

// A literal entry's byte, or pair of bytes, stored as two bytes (a single
// literal's second is zero, and overwritten by what follows).
ALWAYS_INLINE void StorePair(uint8_t*& out, uint32_t e) {
  const uint16_t bytes = uint16_t(e >> kEntryValueShift);
  std::memcpy(out, &bytes, sizeof bytes);
  out += 1 + ((e >> kEntryPairShift) & 1);
}

ALWAYS_INLINE bool IsEndOfBlock(uint32_t e) { return (e & kEntryEndOfBlock) != 0; }

ALWAYS_INLINE void CopyStep(uint8_t* to, const uint8_t* from) {
  uint8_t step[kCopyStep];
  std::memcpy(step, from, kCopyStep);
  std::memcpy(to, step, kCopyStep);
}

// For a distance below 8: the longest whole number of repeats in a word.
constexpr uint8_t kPatternStride[kWordBytes] = {0, 8, 8, 6, 8, 5, 6, 7};

// Copies a match of `length` bytes from `distance` back (1 to the bytes
// written), writing up to kWriteAhead bytes past it.
ALWAYS_INLINE void CopyMatchWide(uint8_t* to, size_t distance, uint32_t length) {
  const uint8_t* from = to - distance;
  uint8_t* const stop = to + length;
  if (distance >= kCopyStep) {
    // Each step reads only bytes before `to`, all final.
    do {
      CopyStep(to, from);
      to += kCopyStep;
      from += kCopyStep;
    } while (to < stop);
  } else if (distance >= kWordBytes) {
    do {
      std::memcpy(to, from, kWordBytes);
      to += kWordBytes;
      from += kWordBytes;
    } while (to < stop);
  } else {
    // Below 8: the distance's bytes repeated over a word (doubled in place,
    // each shift a whole number of repeats), stored at the longest stride
    // that is one too. The word's load reads past `to`, within the margin;
    // only its first `distance` bytes are used.
    const unsigned repeatBits = unsigned(distance) * kByteBits;
    uint64_t pattern = LoadWord(from) & ((uint64_t(1) << repeatBits) - 1);
    for (unsigned filled = repeatBits; filled < 64; filled *= 2) pattern |= pattern << filled;
    const size_t stride = kPatternStride[distance];
    do {
      std::memcpy(to, &pattern, kWordBytes);
      to += stride;
    } while (to < stop);
  }
}

// Copies a match byte by byte as far as the output reaches; false when the
// rest of it is more than the output holds.
ALWAYS_INLINE bool CopyMatchExact(uint8_t*& out, uint8_t* end, size_t distance, uint32_t length) {
  const size_t room = size_t(end - out);
  const size_t n = length < room ? length : room;
  const uint8_t* from = out - distance;
  for (size_t i = 0; i < n; ++i) out[i] = from[i];
  out += n;
  return n == length;
}

enum class Step : uint8_t { kBlockEnd, kOutputFull, kEndedEarly, kCorrupt };

struct CStream {
  CBits bits;
  uint8_t* start;  // the output's first byte: the window's far end
  uint8_t* out;    // next byte to write
  uint8_t* end;    // one past the output's last byte
  InflateFault fault;
};

ALWAYS_INLINE Step Corrupt(CStream& s, InflateFault fault) {
  s.fault = fault;
  return Step::kCorrupt;
}

// Room for one pass of the fast loop: two refills (the first pass follows
// the loop's opening refill; each pass ends with one), and three literals.
ALWAYS_INLINE bool FastRoom(const CBits& b, const uint8_t* out, const uint8_t* end) {
  return size_t(b.end - b.next) >= kFastInputMargin && size_t(end - out) >= kFastOutputMargin;
}

// Literals, matches and the end of block of a fixed or dynamic block.
Step HuffmanBlock(CStream& s, const uint32_t* litLen, const uint32_t* dist) {
  CBits b = s.bits;
  uint8_t* out = s.out;
  uint8_t* const start = s.start;
  uint8_t* const end = s.end;
  const uint32_t litMask = (1u << kLitLenTableBits) - 1;
  Step step = Step::kBlockEnd;

  // Fast loop: every buffered bit is real here, so a fault is a fault.
  // Each pass starts with at least 56 bits buffered and the entry of the
  // next code already looked up (a refill only adds bits above those
  // buffered, so an entry looked up from 11 or more buffered bits stays
  // right), and ends with one refill.
  if (FastRoom(b, out, end)) {
    // The pass limits, valid pointers now that the room is there.
    const uint8_t* const inLimit = b.end - kFastInputMargin;
    const uint8_t* const outLimit = end - kFastOutputMargin;
    RefillFast(b);
    uint32_t e = litLen[b.buffer & litMask];
    do {
      if (e & kEntryLiteral) {
        // Up to three literals of main-table codes (11 bits at most) from
        // one refill, leaving the 11 bits the next look-up needs.
        // An entry may hold two literals (a pair): both bytes are stored
        // every time, and the output advances by one or two.
        Drop(b, e & kEntryDropMask);
        uint32_t bytes = e;
        e = litLen[b.buffer & litMask];
        StorePair(out, bytes);
        if (e & kEntryLiteral) {
          Drop(b, e & kEntryDropMask);
          bytes = e;
          e = litLen[b.buffer & litMask];
          StorePair(out, bytes);
          if (e & kEntryLiteral) {
            Drop(b, e & kEntryDropMask);
            bytes = e;
            e = litLen[b.buffer & litMask];
            StorePair(out, bytes);
          }
        }
        RefillFast(b);
        continue;
      }
      if (e & kEntrySubtable) {
        Drop(b, e & kEntryDropMask);
        const unsigned subBits = (e >> kEntryCodeShift) & kEntryCodeMask;
        e = litLen[(e >> kEntryValueShift) + (b.buffer & ((1u << subBits) - 1))];
        if (e & kEntryLiteral) {
          Drop(b, e & kEntryDropMask);
          *out++ = uint8_t(e >> kEntryValueShift);
          e = litLen[b.buffer & litMask];
          RefillFast(b);
          continue;
        }
      }
      if (e & kEntryExceptional) {
        Drop(b, e & kEntryDropMask);
        if (!IsEndOfBlock(e)) step = Corrupt(s, InflateFault::kUndefinedLitLen);
        goto done;
      }
      // A match: at most 20 bits of length and 28 of distance.
      const uint32_t length = TakeValue(b, e);
      const uint32_t d = LookUp(dist, kDistTableBits, b);
      if (d & kEntryExceptional) {
        step = Corrupt(s, InflateFault::kUndefinedDistance);
        goto done;
      }
      const uint32_t distance = TakeValue(b, d);
      RefillFast(b);
      e = litLen[b.buffer & litMask];
      if (distance > size_t(out - start)) {
        step = Corrupt(s, InflateFault::kDistanceTooFar);
        goto done;
      }
      if (size_t(end - out) >= length + kWriteAhead) {
        CopyMatchWide(out, distance, length);
        out += length;
      } else if (!CopyMatchExact(out, end, distance, length)) {
        step = Step::kOutputFull;
        goto done;
      }
    } while (b.next <= inLimit && out <= outLimit);
  }

  // Careful loop: phantom bits checked; copies wide only where the output
  // still has the margin.
  for (;;) {
    Refill(b);
    uint32_t e = LookUp(litLen, kLitLenTableBits, b);
    if (out == end) {
      // Full: this one code is read to see whether the stream ends here.
      Drop(b, e & kEntryDropMask);
      step = !Overrun(b) && (e & kEntryExceptional) && IsEndOfBlock(e) ? Step::kBlockEnd : Step::kOutputFull;
      break;
    }
    if (e & kEntryLiteral) {
      // Of a pair, the first literal alone: its code length.
      Drop(b, (e >> kEntryCodeShift) & kEntryCodeMask);
      if (Overrun(b)) {
        step = Step::kEndedEarly;
        break;
      }
      *out++ = uint8_t(e >> kEntryValueShift);
      continue;
    }
    if (e & kEntryExceptional) {
      Drop(b, e & kEntryDropMask);
      if (Overrun(b))
        step = Step::kEndedEarly;
      else if (IsEndOfBlock(e))
        step = Step::kBlockEnd;
      else
        step = Corrupt(s, InflateFault::kUndefinedLitLen);
      break;
    }
    const uint32_t length = TakeValue(b, e);
    const uint32_t d = LookUp(dist, kDistTableBits, b);
    if (d & kEntryExceptional) {
      Drop(b, d & kEntryDropMask);
      step = Overrun(b) ? Step::kEndedEarly : Corrupt(s, InflateFault::kUndefinedDistance);
      break;
    }
    const uint32_t distance = TakeValue(b, d);
    if (Overrun(b)) {
      step = Step::kEndedEarly;
      break;
    }
    if (distance > size_t(out - start)) {
      step = Corrupt(s, InflateFault::kDistanceTooFar);
      break;
    }
    const size_t room = size_t(end - out);
    if (room >= length + kWriteAhead) {
      // Near the input's end only: the output still has the margin.
      CopyMatchWide(out, distance, length);
      out += length;
      continue;
    }
    if (!CopyMatchExact(out, end, distance, length)) {
      step = Step::kOutputFull;
      break;
    }
  }
done:
  s.bits = b;
  s.out = out;
  return step;
}

Step StoredBlock(CStream& s) {
  CBits& b = s.bits;
  AlignToByte(b);
  if (size_t(b.end - b.next) < kStoredHeaderBytes) return Step::kEndedEarly;
  const uint32_t len = b.next[0] | uint32_t(b.next[1]) << 8;
  const uint32_t nlen = b.next[2] | uint32_t(b.next[3]) << 8;
  if (len != (~nlen & 0xFFFF)) return Corrupt(s, InflateFault::kStoredLength);
  b.next += kStoredHeaderBytes;
  const size_t room = size_t(s.end - s.out), available = size_t(b.end - b.next);
  size_t n = len < room ? len : room;
  if (available < n) n = available;
  if (n != 0) std::memcpy(s.out, b.next, n);  // an empty output may have no address
  s.out += n;
  b.next += n;
  if (n == len) return Step::kBlockEnd;
  return n == room ? Step::kOutputFull : Step::kEndedEarly;
}

// Reads a dynamic block's code lengths and builds its tables. The bits are
// kept in a local copy: the lengths are stored as bytes, which could alias
// the stream's fields and would make every store reload them.
Step DynamicTables(CStream& s, CInflateTables& t) {
  CBits b = s.bits;
  Refill(b);
  const unsigned litCodes = TakeBits(b, kHlitBits) + kMinLitLenCodes;
  const unsigned distCodes = TakeBits(b, kHdistBits) + kMinDistCodes;
  const unsigned lengthCodes = TakeBits(b, kHclenBits) + kMinCodeLengthCodes;
  if (Overrun(b)) return Step::kEndedEarly;
  if (litCodes > kMaxLitLenCodes || distCodes > kMaxDistCodes) return Corrupt(s, InflateFault::kTooManyCodes);

  uint8_t codeLengthLengths[kCodeLengthSymbols] = {};
  for (unsigned i = 0; i < lengthCodes; ++i) {
    Refill(b);
    codeLengthLengths[kCodeLengthOrder[i]] = uint8_t(TakeBits(b, kCodeLengthBits));
  }
  if (Overrun(b)) return Step::kEndedEarly;
  if (BuildTable(codeLengthLengths, kCodeLengthSymbols, kSymbolTemplates.codeLength, t.codeLength,
                 kCodeLengthTableBits, kCodeLengthTableSize) != CodeShape::kComplete)
    return Corrupt(s, InflateFault::kCodeLengthCode);

  const unsigned total = litCodes + distCodes;
  uint8_t* const lengths = t.lengths;
  unsigned i = 0;
  while (i < total) {
    Refill(b);
    const uint32_t e = t.codeLength[b.buffer & (kCodeLengthTableSize - 1)];
    Drop(b, e & kEntryDropMask);
    const unsigned symbol = e >> kEntryValueShift;
    if (symbol < kRepeatPrevious) {
      if (Overrun(b)) return Step::kEndedEarly;
      lengths[i++] = uint8_t(symbol);
      continue;
    }
    unsigned repeat;
    uint8_t value = 0;
    if (symbol == kRepeatPrevious) {
      repeat = kRepeatPreviousMin + TakeBits(b, kRepeatPreviousBits);
      if (Overrun(b)) return Step::kEndedEarly;
      if (i == 0) return Corrupt(s, InflateFault::kLengthRepeat);
      value = lengths[i - 1];
    } else if (symbol == kRepeatZeros) {
      repeat = kRepeatZerosMin + TakeBits(b, kRepeatZerosBits);
    } else {
      static_assert(kRepeatZerosLong == kCodeLengthSymbols - 1, "the last code-length symbol");
      repeat = kRepeatZerosLongMin + TakeBits(b, kRepeatZerosLongBits);
    }
    if (Overrun(b)) return Step::kEndedEarly;
    if (repeat > total - i) return Corrupt(s, InflateFault::kLengthRepeat);
    std::memset(lengths + i, value, repeat);
    i += repeat;
  }
  s.bits = b;
  if (lengths[kEndOfBlock] == 0) return Corrupt(s, InflateFault::kNoEndOfBlock);
  const CodeShape lit =
      BuildTable(lengths, litCodes, kSymbolTemplates.litLen, t.litLen, kLitLenTableBits, kLitLenTableSize);
  if (lit != CodeShape::kComplete && lit != CodeShape::kSingle) return Corrupt(s, InflateFault::kLitLenCode);
  // Pairs cost a pass over the main table: worth it when they are likely,
  // and there is output enough to use them.
  if (size_t(s.end - s.out) >= kPairMinOutput && size_t(b.end - b.next) >= kPairMinInput &&
      PairChance(lengths, kLitLenTableBits) >= kPairMinChance)
    PairLiterals(t.litLen, kLitLenTableBits);
  const CodeShape dist =
      BuildTable(lengths + litCodes, distCodes, kSymbolTemplates.dist, t.dist, kDistTableBits, kDistTableSize);
  if (dist == CodeShape::kOverSubscribed || dist == CodeShape::kIncomplete)
    return Corrupt(s, InflateFault::kDistanceCode);
  return Step::kBlockEnd;
}

InflateResult Finish(CStream& s, InflateOutcome outcome, bool checked) {
  InflateResult r{outcome, outcome == InflateOutcome::kCorrupt ? s.fault : InflateFault::kNone, checked,
                  size_t(s.out - s.start)};
  // Clear what the wide copies wrote ahead of the last byte.
  const size_t room = size_t(s.end - s.out);
  if (room != 0) std::memset(s.out, 0, room < kWriteAhead ? room : kWriteAhead);
  return r;
}

// After the final block: the Adler-32, most significant byte first.
InflateResult Trailer(CStream& s) {
  const InflateOutcome ended = s.out == s.end ? InflateOutcome::kComplete : InflateOutcome::kEndedEarly;
  CBits& b = s.bits;
  AlignToByte(b);
  if (size_t(b.end - b.next) < kTrailerBytes) return Finish(s, ended, false);
  const uint32_t expected = LoadU32(b.next, true);  // RFC 1950: most significant byte first
  if (Adler32(1, s.start, size_t(s.out - s.start)) != expected) {
    s.fault = InflateFault::kChecksum;
    return Finish(s, InflateOutcome::kCorrupt, false);
  }
  return Finish(s, ended, true);
}

}  // namespace

InflateResult InflateZlib(CInflateTables& tables, const uint8_t* in, size_t inLength, uint8_t* out,
                          size_t outLength) {
  CStream s{{in, in + inLength, 0, 0, 0}, out, out, out + outLength, InflateFault::kNone};
  if (inLength < kZlibHeaderBytes) return Finish(s, InflateOutcome::kEndedEarly, false);
  const unsigned cmf = in[0], flg = in[1];
  InflateFault header = InflateFault::kNone;
  if ((cmf << 8 | flg) % kZlibCheckDivisor != 0)
    header = InflateFault::kHeaderCheck;
  else if ((cmf & kZlibMethodMask) != kZlibMethodDeflate)
    header = InflateFault::kMethod;
  else if ((cmf >> kZlibWindowShift) > kZlibMaxWindowInfo)
    header = InflateFault::kWindowSize;
  else if (flg & kZlibPresetDictionary)
    header = InflateFault::kPresetDictionary;
  if (header != InflateFault::kNone) {
    s.fault = header;
    return Finish(s, InflateOutcome::kCorrupt, false);
  }
  s.bits.next += kZlibHeaderBytes;

  for (;;) {
    CBits& b = s.bits;
    Refill(b);
    const bool final = (b.buffer & 1) != 0;
    const unsigned type = unsigned(b.buffer >> 1) & 3;
    Drop(b, kBlockHeaderBits);
    if (Overrun(b)) return Finish(s, InflateOutcome::kEndedEarly, false);
    Step step;
    if (type == kBlockStored) {
      step = StoredBlock(s);
    } else if (type == kBlockFixed) {
      step = HuffmanBlock(s, kFixed.litLen, kFixed.dist);
    } else if (type == kBlockDynamic) {
      step = DynamicTables(s, tables);
      if (step == Step::kBlockEnd) step = HuffmanBlock(s, tables.litLen, tables.dist);
    } else {
      s.fault = InflateFault::kBlockType;
      step = Step::kCorrupt;
    }
    switch (step) {
      case Step::kCorrupt:
        return Finish(s, InflateOutcome::kCorrupt, false);
      case Step::kEndedEarly:
        return Finish(s, InflateOutcome::kEndedEarly, false);
      case Step::kOutputFull:
        return Finish(s, InflateOutcome::kComplete, false);
      case Step::kBlockEnd:
        if (final) return Trailer(s);
        if (s.out == s.end) return Finish(s, InflateOutcome::kComplete, false);
        break;
    }
  }
}
