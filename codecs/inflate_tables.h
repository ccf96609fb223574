// Decode tables of the inflater (RFC 1951): the entry format, the canonical
// Huffman table builder and the fixed-code tables, built at compile time by
// the same builder the dynamic blocks use.
//
// A table is indexed by the next bits of the stream, lowest bit first, so a
// code's bits are reversed to make its index and every index whose low bits
// are the code gets the code's entry. Codes longer than the main table's
// width go through a subtable: the main entry names where the subtable
// starts and how many further bits index it; the subtable's width is the
// longest code sharing that prefix minus the main width, found by counting
// the Kraft space the prefix holds against the codes still to be placed,
// longest last.
//
// An entry is 32 bits:
//   bits 0-5    bits to drop for the symbol: code length plus extra bits
//               (for a subtable pointer: the main width; for a pair of
//               literals: both codes). Six bits, because x86 shifts mask
//               their count to six bits themselves: the drop's mask then
//               costs no instruction
//   bit 6       a pair of literals (with bit 12): bits 24-31 are the second
//               byte, whose code follows the first's within the main width
//   bit 7       zero
//   bits 8-11   code length within this table (for a subtable pointer: the
//               subtable's index width; for a pair: the first code's); the
//               extra bits lie above it
//   bit 12      a literal; bits 16-23 are the byte
//   bit 13      exceptional: a subtable pointer, the end-of-block code or an
//               undefined code
//   bit 14      subtable pointer (with bit 13); bits 16-31 its start
//   bit 15      end of block (with bit 13)
//   bits 16-31  literal byte, match length base or distance base
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace inflater {

// RFC 1951 alphabets.
constexpr unsigned kMaxCodeLength = 15;
constexpr unsigned kLitLenSymbols = 288;     // 0-255 bytes, 256 end of block, 257-287 lengths
constexpr unsigned kMaxLitLenCodes = 286;    // HLIT's range: 287 and 288 are not defined
constexpr unsigned kMinLitLenCodes = 257;
constexpr unsigned kDistSymbols = 32;        // 30 and 31 never occur in valid data
constexpr unsigned kMaxDistCodes = 30;       // as zlib, which refuses HDIST above 29
constexpr unsigned kMinDistCodes = 1;
constexpr unsigned kCodeLengthSymbols = 19;
constexpr unsigned kMinCodeLengthCodes = 4;
constexpr unsigned kMaxCodeLengthLength = 7;
constexpr unsigned kEndOfBlock = 256;
constexpr unsigned kFirstLengthSymbol = 257;
constexpr unsigned kLengthSymbols = 29;      // 257-285
constexpr unsigned kDistanceSymbolsDefined = 30;
constexpr unsigned kMaxMatch = 258;
constexpr unsigned kMaxLengthExtra = 5;
constexpr unsigned kMaxDistExtra = 13;

// Entry fields.
constexpr uint32_t kEntryLiteral = 1u << 12;
constexpr uint32_t kEntryExceptional = 1u << 13;
constexpr uint32_t kEntrySubtable = 1u << 14;
constexpr uint32_t kEntryEndOfBlock = 1u << 15;
constexpr unsigned kEntryValueShift = 16;
constexpr unsigned kEntryPairShift = 6;
constexpr uint32_t kEntryPair = 1u << kEntryPairShift;
constexpr unsigned kEntrySecondByteShift = 24;
constexpr unsigned kEntryCodeShift = 8;
constexpr uint32_t kEntryCodeMask = 15;
constexpr uint32_t kEntryDropMask = 0x3F;

// Main table widths. A subtable of 2^s entries holds at least s + 1 codes
// (a full subtree of depth s has that many leaves), so it spends at most
// 16/5 entries per code at the widest (s = 4 for the literal/length table,
// 128/8 for distances at s = 7); the capacities below hold the worst case of
// every symbol doing so.
constexpr unsigned kLitLenTableBits = 11;
constexpr unsigned kDistTableBits = 8;
constexpr unsigned kCodeLengthTableBits = kMaxCodeLengthLength;
constexpr unsigned kLitLenTableSize = (1u << kLitLenTableBits) + (kLitLenSymbols * 16 + 4) / 5;
constexpr unsigned kDistTableSize = (1u << kDistTableBits) + kDistSymbols * 16;
constexpr unsigned kCodeLengthTableSize = 1u << kCodeLengthTableBits;

// What a set of code lengths makes.
enum class CodeShape : uint8_t {
  kComplete,
  kSingle,           // one code of length 1, the other 1-bit code unused
  kEmpty,            // no code at all
  kOverSubscribed,
  kIncomplete,
};

// What an undefined code does: drops one bit (so that a cut stream still
// reads as cut) and is exceptional.
constexpr uint32_t kUndefinedEntry = kEntryExceptional | 1u;

// Per-symbol entry templates: the value and flags, with the extra bit count
// in the drop field; the builder adds the code length.
constexpr uint16_t kLengthBase[kLengthSymbols] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[kLengthSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[kDistanceSymbolsDefined] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[kDistanceSymbolsDefined] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct CSymbolTemplates {
  uint32_t litLen[kLitLenSymbols];
  uint32_t dist[kDistSymbols];
  uint32_t codeLength[kCodeLengthSymbols];
};

constexpr CSymbolTemplates MakeSymbolTemplates() {
  CSymbolTemplates s{};
  for (unsigned i = 0; i < 256; ++i) s.litLen[i] = kEntryLiteral | (i << kEntryValueShift);
  s.litLen[kEndOfBlock] = kEntryExceptional | kEntryEndOfBlock;
  for (unsigned i = 0; i < kLengthSymbols; ++i)
    s.litLen[kFirstLengthSymbol + i] = (uint32_t(kLengthBase[i]) << kEntryValueShift) | kLengthExtra[i];
  for (unsigned i = kFirstLengthSymbol + kLengthSymbols; i < kLitLenSymbols; ++i) s.litLen[i] = kEntryExceptional;
  for (unsigned i = 0; i < kDistanceSymbolsDefined; ++i)
    s.dist[i] = (uint32_t(kDistBase[i]) << kEntryValueShift) | kDistExtra[i];
  for (unsigned i = kDistanceSymbolsDefined; i < kDistSymbols; ++i) s.dist[i] = kEntryExceptional;
  for (unsigned i = 0; i < kCodeLengthSymbols; ++i) s.codeLength[i] = i << kEntryValueShift;
  return s;
}

inline constexpr CSymbolTemplates kSymbolTemplates = MakeSymbolTemplates();

// Bytes bit-reversed, for reversing codes of up to 16 bits.
struct CByteReversal {
  uint8_t of[256];
};
constexpr CByteReversal MakeByteReversal() {
  CByteReversal r{};
  for (unsigned i = 0; i < 256; ++i)
    for (unsigned bit = 0; bit < 8; ++bit)
      if (i & (1u << bit)) r.of[i] |= uint8_t(0x80u >> bit);
  return r;
}
inline constexpr CByteReversal kByteReversal = MakeByteReversal();

constexpr uint32_t ReverseCode(uint32_t code, unsigned length) {
  const uint32_t both = uint32_t(kByteReversal.of[code & 0xFF]) << 8 | kByteReversal.of[code >> 8];
  return both >> (16 - length);
}

// Builds the decode table of `count` code lengths (0 = unused) into `table`
// (capacity entries, main width `bits`). Complete codes and kSingle get a
// table; kEmpty gets a table of undefined entries; the others none.
constexpr CodeShape BuildTable(const uint8_t* lengths, unsigned count, const uint32_t* templates, uint32_t* table,
                               unsigned bits, unsigned capacity) {
  // The lengths counted, and below placed in order, in two halves side by
  // side: two counters in flight instead of one chain through memory.
  const unsigned half = count / 2;
  unsigned inFirst[kMaxCodeLength + 1] = {}, inSecond[kMaxCodeLength + 1] = {};
  for (unsigned s = 0; s < half; ++s) {
    ++inFirst[lengths[s]];
    ++inSecond[lengths[half + s]];
  }
  if (count & 1) ++inSecond[lengths[count - 1]];
  unsigned perLength[kMaxCodeLength + 1] = {};
  for (unsigned l = 1; l <= kMaxCodeLength; ++l) perLength[l] = inFirst[l] + inSecond[l];
  int32_t left = 1;
  unsigned used = 0, longest = 0;
  for (unsigned l = 1; l <= kMaxCodeLength; ++l) {
    left = 2 * left - int32_t(perLength[l]);
    if (left < 0) return CodeShape::kOverSubscribed;
    used += perLength[l];
    if (perLength[l]) longest = l;
  }
  const unsigned mainSize = 1u << bits;
  CodeShape shape = CodeShape::kComplete;
  if (left > 0) {
    if (used > 1 || (used == 1 && perLength[1] != 1)) return CodeShape::kIncomplete;
    shape = used == 0 ? CodeShape::kEmpty : CodeShape::kSingle;
    for (unsigned i = 0; i < mainSize; ++i) table[i] = kUndefinedEntry;
    if (used == 0) return shape;
  }

  // Symbols in canonical order: by length, then by value.
  uint16_t sorted[kLitLenSymbols + 1] = {};  // the last entry takes unused symbols
  unsigned first[kMaxCodeLength + 1] = {}, second[kMaxCodeLength + 1] = {};
  first[0] = second[0] = kLitLenSymbols;
  for (unsigned l = 1, at = 0; l <= kMaxCodeLength; at += perLength[l], ++l) {
    first[l] = at;
    second[l] = at + inFirst[l];
  }
  for (unsigned s = 0; s < half; ++s) {
    sorted[first[lengths[s]]] = uint16_t(s);
    first[lengths[s]] += lengths[s] != 0;
    sorted[second[lengths[half + s]]] = uint16_t(half + s);
    second[lengths[half + s]] += lengths[half + s] != 0;
  }
  if (count & 1 && lengths[count - 1]) sorted[second[lengths[count - 1]]] = uint16_t(count - 1);

  // The main table grows by doubling: a code of length l is stored once,
  // at its index among the first 2^l entries, and each doubling copies
  // those entries to the next 2^l, where the same low l bits index them.
  // Entries not yet stored belong to longer codes, which overwrite them.
  unsigned width = lengths[sorted[0]] < bits ? lengths[sorted[0]] : bits;
  auto growTo = [&](unsigned target) {
    for (; width < target; ++width) {
      if (__builtin_is_constant_evaluated()) {
        for (uint32_t i = 0; i < (1u << width); ++i) table[(1u << width) + i] = table[i];
      } else {
        std::memcpy(table + (1u << width), table, sizeof(uint32_t) << width);
      }
    }
  };
  // Canonical codes: the next is this one plus 1, shifted left once per
  // length step; the table indexes them bit-reversed. The codes that fit
  // the main table first, a length at a time.
  uint32_t code = 0;
  unsigned k = 0;
  const unsigned shortest = lengths[sorted[0]];
  const unsigned lastShort = longest < bits ? longest : bits;
  for (unsigned l = shortest; l <= lastShort; ++l) {
    growTo(l);
    const uint32_t fields = l + (l << kEntryCodeShift);
    for (const unsigned stop = k + perLength[l]; k < stop; ++k, ++code)
      table[ReverseCode(code, l)] = templates[sorted[k]] + fields;
    code <<= 1;
  }
  growTo(bits);
  if (k == used) return shape;
  // The rest go through subtables. `code` is now the next code of length
  // bits + 1.
  unsigned codeLength = bits + 1;
  uint32_t prefix = ~0u;  // main-table index of the open subtable's pointer
  unsigned subStart = 0, subBits = 0, nextFree = mainSize;
  unsigned lengthEnd = k;  // one past the last code of the current length
  for (; k < used; ++k, ++code) {
    const unsigned symbol = sorted[k];
    const unsigned l = lengths[symbol];
    if (k == lengthEnd) {
      code <<= l - codeLength;
      codeLength = l;
      lengthEnd = k + perLength[l];
    }
    const uint32_t reversed = ReverseCode(code, l);
    const uint32_t high = reversed & (mainSize - 1);
    if (high != prefix) {
      // The subtable holds this prefix's codes: the remaining ones of this
      // length and longer, as far as the prefix's Kraft space reaches.
      prefix = high;
      subBits = l - bits;
      int32_t space = int32_t(1u << subBits) - int32_t(lengthEnd - k);
      while (space > 0 && bits + subBits < longest) {
        ++subBits;
        space = 2 * space - int32_t(perLength[bits + subBits]);
      }
      subStart = nextFree;
      nextFree += 1u << subBits;
      if (nextFree > capacity) return CodeShape::kOverSubscribed;  // unreachable for valid lengths
      table[high] =
          kEntryExceptional | kEntrySubtable | (subStart << kEntryValueShift) | (subBits << kEntryCodeShift) | bits;
    }
    const unsigned rest = l - bits;
    const uint32_t entry = templates[symbol] + rest + (rest << kEntryCodeShift);
    for (uint32_t i = reversed >> bits; i < (1u << subBits); i += 1u << rest) table[subStart + i] = entry;
  }
  return shape;
}

// Turns main-table literal entries whose next bits, within the main width,
// hold a second literal's whole code into pairs. The second code's entry is
// the main entry at the index shifted by the first code's length: its bits
// are the ones known, the rest zero. Done from the top down, so that the
// entry looked at, at a lower index, is still a single one. The fixed codes
// are 7 bits at least, too long for pairs at this width.
inline void PairLiterals(uint32_t* table, unsigned bits) {
  for (uint32_t i = 1u << bits; i-- > 0;) {
    const uint32_t first = table[i];
    if (!(first & kEntryLiteral)) continue;
    const unsigned length = first & kEntryDropMask;
    const uint32_t second = table[i >> length];
    const unsigned both = length + (second & kEntryDropMask);
    if ((second & kEntryLiteral) && both <= bits)
      table[i] = (first & ~kEntryDropMask) | both | kEntryPair |
                 ((second >> kEntryValueShift) & 0xFF) << kEntrySecondByteShift;
  }
}

// How likely, by the code's own lengths, the next two symbols are literals
// whose codes fit in the main width together (a pair), in units of
// 2^-(2 * bits): a code of length l stands for a symbol of probability 2^-l.
inline uint32_t PairChance(const uint8_t* literalLengths, unsigned bits) {
  // Counted in two halves side by side, as the table builder does.
  uint32_t inFirst[kMaxCodeLength + 1] = {}, inSecond[kMaxCodeLength + 1] = {};
  for (unsigned i = 0; i < 128; ++i) {
    ++inFirst[literalLengths[i]];
    ++inSecond[literalLengths[128 + i]];
  }
  uint32_t perLength[kMaxCodeLength + 1] = {};
  for (unsigned l = 1; l < bits; ++l) perLength[l] = inFirst[l] + inSecond[l];
  uint32_t within[kMaxCodeLength + 1] = {};  // chance of a literal of length <= l
  for (unsigned l = 1; l < bits; ++l) within[l] = within[l - 1] + (perLength[l] << (bits - l));
  uint32_t chance = 0;
  for (unsigned l = 1; l < bits; ++l) chance += (perLength[l] << (bits - l)) * within[bits - l];
  return chance;
}

// The fixed codes of RFC 1951 3.2.6, at the same widths as dynamic tables.
struct CFixedTables {
  uint32_t litLen[1u << kLitLenTableBits];
  uint32_t dist[1u << kDistTableBits];
};

constexpr unsigned kFixedLitLenLengths[] = {8, 9, 7, 8};  // 0-143, 144-255, 256-279, 280-287
constexpr unsigned kFixedLitLenFirst[] = {0, 144, 256, 280, 288};
constexpr unsigned kFixedDistLength = 5;

constexpr CFixedTables MakeFixedTables() {
  CFixedTables t{};
  uint8_t lengths[kLitLenSymbols] = {};
  for (unsigned range = 0; range < 4; ++range)
    for (unsigned s = kFixedLitLenFirst[range]; s < kFixedLitLenFirst[range + 1]; ++s)
      lengths[s] = uint8_t(kFixedLitLenLengths[range]);
  BuildTable(lengths, kLitLenSymbols, kSymbolTemplates.litLen, t.litLen, kLitLenTableBits, 1u << kLitLenTableBits);
  uint8_t distLengths[kDistSymbols] = {};
  for (unsigned s = 0; s < kDistSymbols; ++s) distLengths[s] = kFixedDistLength;
  BuildTable(distLengths, kDistSymbols, kSymbolTemplates.dist, t.dist, kDistTableBits, 1u << kDistTableBits);
  return t;
}

}  // namespace inflater
