// The inflater: hand-built streams for every rule (header, block types,
// code-length sets, undefined codes, distances, the full-output rule, the
// trailer, cut input), and zlib's own streams at every level and strategy
// decoded to zlib's bytes at exact, short and long output sizes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "codecs/inflate.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// A hand encoder: bits lowest first, Huffman codes most significant bit
// first (RFC 1951 3.1.1).

class CBitWriter {
 public:
  // The lowest bit of the value goes out first, so Bits(2, 2) writes 0 and then 1. Header fields
  // and extra bits use this order; Huffman codes must go through Code instead.
  void Bits(uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) Bit((value >> i) & 1);
  }
  // Walks the code from its top bit down, because a decoder has to see the first bit of a prefix
  // code first. A length of 0 writes nothing, so a symbol without a code vanishes from the stream
  // without an error.
  void Code(uint32_t code, unsigned length) {
    for (unsigned i = length; i-- > 0;) Bit((code >> i) & 1);
  }
  // Pads with zero bits up to the next byte boundary, and does nothing when already on one. Stored
  // blocks and the trailer depend on this, since both start on a whole byte.
  void Align() {
    while (used != 0) Bit(0);
  }
  void Byte(uint8_t b) {
    Align();
    bytes.push_back(b);
  }
  // Pads the last byte and returns a copy. The writer keeps its own bytes, so taking the stream
  // does not end or reset it.
  Bytes Take() {
    Align();
    return bytes;
  }

 private:
  // A position of 0 means that no byte is open, so the next bit appends a fresh zero byte. After
  // eight bits the position wraps back to 0, and the OR fills each byte from its lowest bit
  // upwards.
  void Bit(uint32_t bit) {
    if (used == 0) bytes.push_back(0);
    bytes.back() |= uint8_t(bit << used);
    used = (used + 1) & 7;
  }
  Bytes bytes;
  unsigned used = 0;
};

// Canonical codes of a set of lengths (RFC 1951 3.2.2).
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
  // Sixteen counters cover lengths 0 to 15; a longer length would index past the array. Nothing
  // here checks that the set is complete, because the tests also build over-subscribed and
  // incomplete sets on purpose.
  unsigned count[16] = {};
  for (uint8_t l : lengths) ++count[l];
  // Symbols of length 0 have no code and must not take up code space. Left in the count, they
  // would shift the first code of length 1 and every code after it.
  count[0] = 0;
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (unsigned l = 1; l < 16; ++l) {
    // The first code of a length follows the last code of the length before, with one bit
    // appended. For lengths {1, 2, 3, 3} this gives 0, then (0 + 1) << 1 = 2 (binary 10), then (2
    // + 1) << 1 = 6 (binary 110), and the last symbol gets 7 (binary 111).
    code = (code + count[l - 1]) << 1;
    next[l] = code;
  }
  std::vector<uint32_t> codes(lengths.size());
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s]) codes[s] = next[lengths[s]]++;
  return codes;
}

// What one match length or distance turns into on the wire: the symbol to code with Huffman, then
// the value of its extra bits and how many of them there are.
struct LengthCode {
  unsigned symbol, extraBits, extra;
};
// Scans the bases downwards, so the first base not above the length belongs to the right symbol.
// In DEFLATE's table length 258 therefore finds its own symbol 285 before it can reach 284, whose
// base is 227. Lengths below 3 match no base and give all zeros.
LengthCode ForLength(unsigned length) {
  for (unsigned i = inflater::kLengthSymbols; i-- > 0;)
    if (length >= inflater::kLengthBase[i])
      return {inflater::kFirstLengthSymbol + i, inflater::kLengthExtra[i], length - inflater::kLengthBase[i]};
  return {};
}
// The same downward scan for distances. Distance 200 finds base 193, which is symbol 15 with 6
// extra bits holding 7; distance 32768 finds base 24577, which is symbol 29 with 13 extra bits,
// all ones.
LengthCode ForDistance(unsigned distance) {
  for (unsigned i = inflater::kDistanceSymbolsDefined; i-- > 0;)
    if (distance >= inflater::kDistBase[i]) return {i, inflater::kDistExtra[i], distance - inflater::kDistBase[i]};
  return {};
}

// A zlib stream written piece by piece.
class CStream {
 public:
  // Writes a header whose check is right for whatever cmf and flags are asked for, so that a test
  // of a bad method or window fails on that field and not on the check bits. Only the top three
  // bits of flags are kept; the low five belong to the check.
  explicit CStream(uint8_t cmf = 0x78, uint8_t flags = 0) {
    uint8_t flg = uint8_t(flags & 0xE0);
    // Raises the low five bits until the two bytes, read as one big-endian number, divide by 31.
    // For 0x78 and 0x00 the number 30720 leaves 30, so 1 is added and the header is 78 01. The
    // addition is at most 30, so it cannot carry into the flag bits.
    flg = uint8_t(flg + (31 - (cmf * 256u + flg) % 31) % 31);
    w.Byte(cmf);
    w.Byte(flg);
  }
  // Throws away the header the constructor wrote, along with anything else in the writer, so it
  // has to come before the first block. The bytes go out as given, with no correction of the
  // check.
  CStream& RawHeader(uint8_t cmf, uint8_t flg) {
    w = CBitWriter();
    w.Byte(cmf);
    w.Byte(flg);
    return *this;
  }

  // The data must fit the 16-bit length field; the callers here pass at most 19 bytes. nlenFlip is
  // XORed into the complement: for 19 bytes NLEN is 0xFFEC, and a flip of 1 makes it 0xFFED, which
  // no longer matches.
  CStream& Stored(bool final, const Bytes& data, int nlenFlip = 0) {
    w.Bits(final, 1);
    w.Bits(0, 2);
    // The length field starts on a byte boundary, so the rest of the byte holding the three header
    // bits is skipped. After a block that ended inside a byte, the number of padding bits varies.
    w.Align();
    const uint32_t len = uint32_t(data.size());
    const uint32_t nlen = (~len & 0xFFFF) ^ uint32_t(nlenFlip);
    for (uint32_t v : {len & 0xFF, len >> 8, nlen & 0xFF, nlen >> 8}) w.Byte(uint8_t(v));
    for (uint8_t b : data) w.Byte(b);
    written.insert(written.end(), data.begin(), data.end());
    return *this;
  }

  // Selects the fixed code for the symbols that follow; the block stays open until EndOfBlock is
  // called.
  CStream& Fixed(bool final) {
    w.Bits(final, 1);
    w.Bits(1, 2);
    lit = FixedLitLenLengths();
    // Every distance symbol gets a five-bit code, including 30 and 31, which stand for no
    // distance. That is what lets DistanceSymbol write those two.
    dist.assign(inflater::kDistSymbols, 5);
    Prepare();
    return *this;
  }

  // A dynamic block: code lengths sent plainly (or as the given
  // code-length symbols, each with its extra bits), with a complete
  // code-length code unless one is given.
  struct Raw {
    // One code-length symbol to send as it is. The extra value counts only for the repeat symbols:
    // 16 repeats the previous length 3 + extra times, 17 sends 3 + extra zeros and 18 sends 11 +
    // extra zeros.
    unsigned symbol, extra;
  };
  // Needs at least 257 literal/length lengths and at least one distance length, because the counts
  // are sent less 257 and less 1. The counts are not held to DEFLATE's limits, so 287 and 32 can
  // be sent. With raw symbols, the two length vectors only set up the encoder for the following
  // symbols, so they must agree with what raw expands to if the block is to decode.
  CStream& Dynamic(bool final, const std::vector<uint8_t>& litLengths, const std::vector<uint8_t>& distLengths,
                   const std::vector<Raw>* raw = nullptr, const std::vector<uint8_t>* codeLengthLengths = nullptr) {
    w.Bits(final, 1);
    w.Bits(2, 2);
    w.Bits(uint32_t(litLengths.size() - 257), 5);
    w.Bits(uint32_t(distLengths.size() - 1), 5);
    std::vector<uint8_t> cl(19);
    if (codeLengthLengths) {
      cl = *codeLengthLengths;
    } else {
      // Every symbol gets a code, so any length from 0 to 15 can be sent plainly, without the
      // repeat symbols.
      for (unsigned s = 0; s < 19; ++s) cl[s] = s < 13 ? 4 : 5;  // 13/16 + 6/32: complete
    }
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    // A count field of 15 announces all 19 code-length lengths, so trailing zeros in the
    // transmission order never need trimming.
    w.Bits(15, 4);
    for (unsigned i = 0; i < 19; ++i) w.Bits(cl[order[i]], 3);
    const std::vector<uint32_t> clCodes = CanonicalCodes(cl);
    static const unsigned extraBits[3] = {2, 3, 7};
    if (raw) {
      for (const Raw& r : *raw) {
        w.Code(clCodes[r.symbol], cl[r.symbol]);
        // Only symbols 16 to 18 carry extra bits, of widths 2, 3 and 7, and these go lowest bit
        // first, unlike the code just before them.
        if (r.symbol >= 16) w.Bits(r.extra, extraBits[r.symbol - 16]);
      }
    } else {
      for (uint8_t l : litLengths) w.Code(clCodes[l], cl[l]);
      for (uint8_t l : distLengths) w.Code(clCodes[l], cl[l]);
    }
    // From here on the block's symbols use the new lengths. The codes must be rebuilt in the same
    // step, or Literal and Match would pair old codes with new lengths.
    lit = litLengths;
    dist = distLengths;
    Prepare();
    return *this;
  }

  // Takes any literal/length symbol, not just bytes: 256 ends the block, 257 sends a bare length
  // code, and 286 or 287 send codes with no meaning. Only byte values are added to the expected
  // output. A block must have been opened first, since the code tables are empty until then.
  CStream& Literal(unsigned symbol) {
    w.Code(litCodes[symbol], lit[symbol]);
    if (symbol < 256) written.push_back(uint8_t(symbol));
    return *this;
  }
  CStream& Literals(const std::string& text) {
    for (char c : text) Literal(uint8_t(c));
    return *this;
  }
  // Sends the length symbol, its extra bits, the distance symbol and its extra bits, in the order
  // DEFLATE fixes. Both symbols need a code in the current block; otherwise their Huffman bits are
  // silently left out.
  CStream& Match(unsigned length, unsigned distance) {
    const LengthCode l = ForLength(length);
    w.Code(litCodes[l.symbol], lit[l.symbol]);
    w.Bits(l.extra, l.extraBits);
    const LengthCode d = ForDistance(distance);
    w.Code(distCodes[d.symbol], dist[d.symbol]);
    w.Bits(d.extra, d.extraBits);
    // Copies one byte at a time from the growing output, so a distance shorter than the length
    // repeats itself: after "abc", length 10 at distance 1 adds ten times 'c'. A distance reaching
    // before the start adds 0 instead, which lets the deliberately bad streams be built without
    // reading outside the vector.
    for (unsigned i = 0; i < length; ++i)
      written.push_back(distance <= written.size() ? written[written.size() - distance] : 0);
    return *this;
  }
  // Writes a distance code by its symbol number, for symbols that no distance maps to. It sends no
  // extra bits for either part, so the length symbol must be one without any, such as 257, and it
  // adds nothing to the expected output.
  CStream& DistanceSymbol(unsigned lengthSymbol, unsigned distSymbol) {
    w.Code(litCodes[lengthSymbol], lit[lengthSymbol]);
    w.Bits(0, ForLength(3).extraBits);
    w.Code(distCodes[distSymbol], dist[distSymbol]);
    return *this;
  }
  CStream& EndOfBlock() { return Literal(256); }
  CStream& Bits(uint32_t value, unsigned count) {
    w.Bits(value, count);
    return *this;
  }

  // The trailer over everything the blocks wrote, plus `flip`.
  CStream& Trailer(uint32_t flip = 0) {
    // With nothing written, zlib's adler32 gets a null pointer and returns the starting value 1,
    // the right sum for empty data. The flip is XORed in, so 1 spoils the low half of the sum and
    // 0x10000 the high half.
    const uint32_t adler =
        uint32_t(adler32(1, written.empty() ? nullptr : written.data(), uInt(written.size()))) ^ flip;
    // The sum goes out highest byte first, the opposite of the length fields. The first Byte call
    // also pads away the rest of the last block's final byte.
    for (unsigned shift : {24u, 16u, 8u, 0u}) w.Byte(uint8_t(adler >> shift));
    return *this;
  }

  Bytes Take() { return w.Take(); }
  const Bytes& Output() const { return written; }

 private:
  static std::vector<uint8_t> FixedLitLenLengths() {
    std::vector<uint8_t> l(288);
    // These counts make a complete code: 152 of 8 bits, 112 of 9 and 24 of 7 give 152/256 +
    // 112/512 + 24/128 = 1. Symbols 286 and 287 have to be in it, or the codes of the others would
    // not fill the space.
    for (unsigned s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    return l;
  }
  // Has to run after each change of the lengths, as the codes are derived from them and not looked
  // up again.
  void Prepare() {
    litCodes = CanonicalCodes(lit);
    distCodes = CanonicalCodes(dist);
  }
  CBitWriter w;
  std::vector<uint8_t> lit, dist;
  std::vector<uint32_t> litCodes, distCodes;
  // The expected output of the whole stream. It is not reset between blocks, so that matches can
  // reach back across them and the trailer covers everything.
  Bytes written;
};

// ---------------------------------------------------------------------------
// Running the inflater on an exact-size heap copy of the input, into an
// output with guard bytes after it.

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

// One run's outcome, with the output taken after the guard bytes were checked and cut off.
struct Decoded {
  InflateResult result;
  Bytes bytes;  // the whole output span
};

Decoded Inflate(const Bytes& stream, size_t outLength) {
  // The allocation ends where the stream ends, so a memory checker can report a read even one byte
  // past it. An empty stream still gets one byte, so the pointer refers to real storage.
  std::unique_ptr<uint8_t[]> in(new uint8_t[stream.size() ? stream.size() : 1]);
  std::copy(stream.begin(), stream.end(), in.get());
  // The output starts as zeros, and ExpectOutput relies on it: any nonzero byte past the reported
  // count means that the inflater wrote more than it said.
  Bytes out(outLength + kGuard, 0);
  std::fill(out.begin() + long(outLength), out.end(), kGuardByte);
  auto tables = std::make_unique<CInflateTables>();
  std::memset(tables.get(), 0xCD, sizeof(CInflateTables));  // any content on entry
  Decoded d{InflateZlib(*tables, in.get(), stream.size(), out.data(), outLength), {}};
  // Checked on every call, whatever the outcome, so each test using this helper also tests that
  // the output bound is kept. It must come before the resize, which drops the guard.
  for (size_t i = outLength; i < out.size(); ++i) EXPECT_EQ(kGuardByte, out[i]) << "written past the output at " << i;
  out.resize(outLength);
  d.bytes = out;
  return d;
}

// Lets a failed comparison print words instead of enum numbers. The final return is reached only
// for a value outside the three outcomes.
const char* OutcomeName(InflateOutcome o) {
  switch (o) {
    case InflateOutcome::kComplete: return "complete";
    case InflateOutcome::kEndedEarly: return "ended early";
    case InflateOutcome::kCorrupt: return "corrupt";
  }
  return "?";
}

// The output holds `expected` then zeros.
void ExpectOutput(const Decoded& d, const Bytes& expected, size_t written) {
  // An ASSERT inside a helper returns from the helper alone; the calling test carries on, with the
  // failure recorded.
  ASSERT_EQ(written, d.result.written);
  // The expected bytes may be longer than what was written, as when a cut stream is compared with
  // the whole output, but never shorter, because the loop reads expected[i] for every written
  // position.
  ASSERT_LE(written, expected.size());
  for (size_t i = 0; i < d.bytes.size(); ++i) {
    const uint8_t want = i < written ? expected[i] : 0;
    if (d.bytes[i] != want) {
      // Stops at the first difference, so that one wrong copy does not print a failure for each
      // later byte.
      ADD_FAILURE() << "byte " << i << " is " << int(d.bytes[i]) << ", expected " << int(want);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Hand-built streams, one row per rule.

struct Case {
  // The name is shown by operator<< when a row fails, and several rows may share one.
  const char* name;
  Bytes stream;
  size_t outLength;
  InflateOutcome outcome;
  InflateFault fault;
  // True in the rows where the final block ended, the whole trailer was there and its sum matched.
  // A stream can be complete without this, when the output filled up first.
  bool checked;
  Bytes expected;  // the bytes written (all of them)
};
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

using O = InflateOutcome;
using F = InflateFault;

// Literal/length lengths with the end-of-block code and the bytes 'a'-'d'
// and length symbols 257-260 (a complete code of 9 symbols... made
// complete by giving a few codes shorter lengths).
std::vector<uint8_t> SmallLitLen() {
  // Sorted by symbol, the eight codes run from 000 for 'a' to 111 for 259. Matches in a block with
  // this code can only be 3, 4 or 5 long, the lengths of 257 to 259; symbol 260 is present but has
  // no code.
  std::vector<uint8_t> l(261, 0);
  // 8 symbols: 'a','b','c','d',256,257,258,259 at 3 bits = complete.
  for (unsigned s : {unsigned('a'), unsigned('b'), unsigned('c'), unsigned('d'), 256u, 257u, 258u, 259u}) l[s] = 3;
  return l;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  auto add = [&](const char* name, Bytes stream, size_t outLength, O outcome, F fault, bool checked, Bytes expected) {
    cases.push_back({name, std::move(stream), outLength, outcome, fault, checked, std::move(expected)});
  };
  const Bytes hello = Text("hello, hello, hello");

  // Header.
  add("header check bits", CStream().RawHeader(0x78, 0x02).Stored(true, hello).Trailer().Take(), 19, O::kCorrupt,
      F::kHeaderCheck, false, {});
  // The constructor corrects the check bits for this cmf, so the header passes that test and the
  // method is what gets refused.
  add("method 7", CStream(0x77).Stored(true, hello).Trailer().Take(), 19, O::kCorrupt, F::kMethod, false, {});
  add("method 15", CStream(0x7F).Stored(true, hello).Trailer().Take(), 19, O::kCorrupt, F::kMethod, false, {});
  add("window 8 (CINFO 8)", CStream(0x88).Stored(true, hello).Trailer().Take(), 19, O::kCorrupt, F::kWindowSize,
      false, {});
  add("preset dictionary", CStream(0x78, 0x20).Stored(true, hello).Trailer().Take(), 19, O::kCorrupt,
      F::kPresetDictionary, false, {});
  for (uint8_t cinfo = 0; cinfo <= 7; ++cinfo) {
    // Every window size is read; matches reach back to the output's start
    // whatever it states.
    CStream s(uint8_t(cinfo << 4 | 8));
    // The second match starts from byte 1 of the 260 written so far. Its distance of 259 is more
    // than the 256-byte window that CINFO 0 states, so this row would fail if the stated window
    // limited distances.
    s.Fixed(true).Literals("xy").Match(258, 2).Match(258, 259).EndOfBlock().Trailer();
    add("window sizes", s.Take(), s.Output().size(), O::kComplete, F::kNone, true, s.Output());
  }
  // Missing input is an early end, not corruption: one byte is not enough to judge the header.
  add("one byte of header", Bytes{0x78}, 10, O::kEndedEarly, F::kNone, false, {});
  add("header only", Bytes{0x78, 0x01}, 10, O::kEndedEarly, F::kNone, false, {});

  // Block types.
  add("block type 3", CStream().Bits(1, 1).Bits(3, 2).Take(), 10, O::kCorrupt, F::kBlockType, false, {});
  add("stored", CStream().Stored(true, hello).Trailer().Take(), 19, O::kComplete, F::kNone, true, hello);
  add("stored LEN and NLEN disagree", CStream().Stored(true, hello, 1).Trailer().Take(), 19, O::kCorrupt,
      F::kStoredLength, false, {});
  add("stored NLEN high byte", CStream().Stored(true, hello, 0x8000).Trailer().Take(), 19, O::kCorrupt,
      F::kStoredLength, false, {});
  {
    CStream s;
    // The fixed block takes 3 + 8 + 8 + 7 = 26 bits from a byte boundary, and the next block's
    // header makes 29, so the last stored block has three padding bits to skip.
    s.Stored(false, {}).Stored(false, Text("ab")).Fixed(false).Literals("cd").EndOfBlock().Stored(true, Text("ef"));
    s.Trailer();
    add("stored, empty stored, fixed, stored", s.Take(), 6, O::kComplete, F::kNone, true, Text("abcdef"));
  }
  {
    CStream s;
    s.Fixed(true).Literals("abc").Match(3, 3).Match(10, 1).EndOfBlock().Trailer();
    add("fixed with matches", s.Take(), s.Output().size(), O::kComplete, F::kNone, true, s.Output());
  }
  {
    CStream s;
    // 143 and 144 are where literal codes go from 8 to 9 bits. Length 258 has its own symbol,
    // while 257 and 227 are the two ends of symbol 284, with extra bits 30 and 0.
    s.Fixed(true).Literal(0).Literal(143).Literal(144).Literal(255).Match(258, 4).Match(257, 1).Match(227, 1);
    s.EndOfBlock().Trailer();
    add("fixed code edges and length 258", s.Take(), s.Output().size(), O::kComplete, F::kNone, true, s.Output());
  }
  {
    CStream s;
    s.Fixed(true).Literals("abc").Match(3, 3).EndOfBlock().Trailer();
    add("distance to the first byte", s.Take(), 6, O::kComplete, F::kNone, true, Text("abcabc"));
  }
  // Only three bytes exist, so distance 4 is refused, and the three literals before the bad match
  // stay in the output and in the count.
  add("distance one too far", CStream().Fixed(true).Literals("abc").Match(3, 4).EndOfBlock().Trailer().Take(), 6,
      O::kCorrupt, F::kDistanceTooFar, false, Text("abc"));
  add("distance at the start", CStream().Fixed(true).Match(3, 1).EndOfBlock().Trailer().Take(), 6, O::kCorrupt,
      F::kDistanceTooFar, false, {});
  {
    // A match reaching back across earlier blocks is within the stream.
    CStream s;
    s.Stored(false, Text("0123456789")).Fixed(true).Match(10, 10).EndOfBlock().Trailer();
    add("distance across blocks", s.Take(), 20, O::kComplete, F::kNone, true, s.Output());
  }
  {
    CStream s;
    s.Fixed(true).Literals("a");
    // One literal and 140 matches give 36121 bytes, enough for the greatest distance DEFLATE
    // allows to lie inside the output.
    for (int i = 0; i < 140; ++i) s.Match(258, 1);
    s.Literals("b").Match(258, 32768);
    s.EndOfBlock().Trailer();
    add("distance 32768 after a long run", s.Take(), s.Output().size(), O::kComplete, F::kNone, true, s.Output());
  }
  // The output size of 10 leaves room after "ab", so the decoder has to read the next symbol. With
  // the output already full, the same symbol is not reported, as a later row shows.
  add("fixed literal code 286", CStream().Fixed(true).Literals("ab").Literal(286).Take(), 10, O::kCorrupt,
      F::kUndefinedLitLen, false, Text("ab"));
  add("fixed literal code 287", CStream().Fixed(true).Literals("ab").Literal(287).Take(), 10, O::kCorrupt,
      F::kUndefinedLitLen, false, Text("ab"));
  add("fixed distance code 30", CStream().Fixed(true).Literals("abcd").DistanceSymbol(257, 30).Take(), 10,
      O::kCorrupt, F::kUndefinedDistance, false, Text("abcd"));
  add("fixed distance code 31", CStream().Fixed(true).Literals("abcd").DistanceSymbol(257, 31).Take(), 10,
      O::kCorrupt, F::kUndefinedDistance, false, Text("abcd"));

  // Dynamic code-length sets.
  const std::vector<uint8_t> dist2 = {1, 1};
  {
    CStream s;
    s.Dynamic(true, SmallLitLen(), dist2).Literals("abcd").Match(4, 2).Match(5, 1).EndOfBlock().Trailer();
    add("dynamic", s.Take(), s.Output().size(), O::kComplete, F::kNone, true, s.Output());
  }
  {
    std::vector<uint8_t> lit = SmallLitLen();
    // 9/8 of the code space; the incomplete set below, with one code removed, fills 7/8.
    lit['e'] = 3;  // nine codes of 3 bits
    add("literal/length lengths over-subscribed", CStream().Dynamic(true, lit, dist2).Take(), 10, O::kCorrupt,
        F::kLitLenCode, false, {});
    lit = SmallLitLen();
    lit['d'] = 0;
    add("literal/length lengths incomplete", CStream().Dynamic(true, lit, dist2).Take(), 10, O::kCorrupt,
        F::kLitLenCode, false, {});
    lit = SmallLitLen();
    lit[256] = 0;
    // 'e' takes the place of the end-of-block code, so the set stays complete and the missing
    // symbol is the only thing wrong.
    lit['e'] = 3;
    add("no end-of-block code", CStream().Dynamic(true, lit, dist2).Take(), 10, O::kCorrupt, F::kNoEndOfBlock,
        false, {});
  }
  {
    // One literal/length code (the end of block) of one bit: zlib and we
    // accept it, as for a single distance code.
    std::vector<uint8_t> lit(257, 0);
    lit[256] = 1;
    CStream s;
    s.Dynamic(false, lit, {0}).EndOfBlock().Fixed(true).Literals("z").EndOfBlock().Trailer();
    add("single literal/length code", s.Take(), 1, O::kComplete, F::kNone, true, Text("z"));
    CStream u;
    // The end of block is the one-bit code 0, so a 1 bit stands for no symbol.
    u.Dynamic(true, lit, {0}).Bits(1, 1);
    add("single literal/length code, unused code", u.Take(), 1, O::kCorrupt, F::kUndefinedLitLen, false, {});
    // The exception for a lone code holds only at one bit: a single two-bit code fills a quarter
    // of the space and is refused.
    lit[256] = 2;
    add("one literal/length code of two bits", CStream().Dynamic(true, lit, {0}).Take(), 1, O::kCorrupt,
        F::kLitLenCode, false, {});
  }
  {
    CStream s;
    s.Dynamic(true, SmallLitLen(), {0}).Literals("abcd").EndOfBlock().Trailer();
    add("no distance codes, literals only", s.Take(), 4, O::kComplete, F::kNone, true, Text("abcd"));
    // The eight zero bits give the decoder something to read as a distance code. Without them the
    // stream could simply end there, and the row would test a cut instead.
    add("no distance codes, a match", CStream().Dynamic(true, SmallLitLen(), {0}).Literals("ab").Literal(257).Bits(0, 8).Take(),
        10, O::kCorrupt, F::kUndefinedDistance, false, Text("ab"));
  }
  {
    // A position in this list is a distance symbol, so the zeros before it are needed to reach
    // symbol 3.
    std::vector<uint8_t> one = {0, 0, 0, 1};  // distance code 3 alone: distance 4
    CStream s;
    s.Dynamic(true, SmallLitLen(), one).Literals("abcd").Match(4, 4).EndOfBlock().Trailer();
    add("single distance code", s.Take(), 8, O::kComplete, F::kNone, true, Text("abcdabcd"));
    CStream u;
    u.Dynamic(true, SmallLitLen(), one).Literals("abcd").Literal(257).Bits(1, 1);
    add("single distance code, unused code", u.Take(), 10, O::kCorrupt, F::kUndefinedDistance, false,
        Text("abcd"));
    add("distance lengths incomplete", CStream().Dynamic(true, SmallLitLen(), {2, 2, 2}).Take(), 10, O::kCorrupt,
        F::kDistanceCode, false, {});
    add("distance lengths over-subscribed", CStream().Dynamic(true, SmallLitLen(), {1, 1, 1}).Take(), 10,
        O::kCorrupt, F::kDistanceCode, false, {});
    add("one distance code of two bits", CStream().Dynamic(true, SmallLitLen(), {0, 2}).Take(), 10, O::kCorrupt,
        F::kDistanceCode, false, {});
  }
  {
    // Distance codes 30 and 31 may have lengths but never occur.
    std::vector<uint8_t> d(30, 5);
    // 32 codes of five bits form a complete set, so the number of codes is the only fault left to
    // find.
    d.push_back(5);
    d.push_back(5);
    add("32 distance codes", CStream().Dynamic(true, SmallLitLen(), d).Take(), 10, O::kCorrupt, F::kTooManyCodes,
        false, {});
    std::vector<uint8_t> lit = SmallLitLen();
    // The added lengths are zeros, which leaves the code itself complete; again just the count is
    // over the limit.
    lit.resize(287, 0);
    add("287 literal/length codes", CStream().Dynamic(true, lit, dist2).Take(), 10, O::kCorrupt, F::kTooManyCodes,
        false, {});
  }
  {
    std::vector<uint8_t> cl(19, 0);
    for (unsigned s : {0u, 3u, 16u, 17u, 18u}) cl[s] = 2;  // five codes of 2 bits
    add("code-length code over-subscribed", CStream().Dynamic(true, SmallLitLen(), dist2, nullptr, &cl).Take(), 10,
        O::kCorrupt, F::kCodeLengthCode, false, {});
    cl.assign(19, 0);
    for (unsigned s : {0u, 3u, 18u}) cl[s] = 2;
    add("code-length code incomplete", CStream().Dynamic(true, SmallLitLen(), dist2, nullptr, &cl).Take(), 10,
        O::kCorrupt, F::kCodeLengthCode, false, {});
    cl.assign(19, 0);
    // One code-length code of one bit is refused, although a single literal/length or distance
    // code of one bit is accepted.
    cl[0] = 1;
    add("code-length code single", CStream().Dynamic(true, SmallLitLen(), dist2, nullptr, &cl).Take(), 10,
        O::kCorrupt, F::kCodeLengthCode, false, {});
    cl.assign(19, 0);
    add("code-length code empty", CStream().Dynamic(true, SmallLitLen(), dist2, nullptr, &cl).Take(), 10,
        O::kCorrupt, F::kCodeLengthCode, false, {});
  }
  {
    // Repeats: zeros up to 'a' (97), 4 codes of 3 bits, then 256-259.
    using R = CStream::Raw;
    // Expands to 97 zeros, 3 for 'a' and three repeats for 'b' to 'd', then 138 + 17 = 155 zeros
    // for 101 to 255, 3 for 256 and three repeats for 257 to 259, a zero for 260 and two distance
    // lengths of 1. That is 263 lengths, exactly 261 + 2.
    std::vector<R> raw = {{18, 97 - 11}, {3, 0}, {16, 0}, {18, 127}, {18, 17 - 11},
                          {3, 0},        {16, 0}, {0, 0},  {1, 0},   {1, 0}};
    CStream s;
    std::vector<uint8_t> lit(261, 0);
    for (unsigned v : {97u, 98u, 99u, 100u, 256u, 257u, 258u, 259u}) lit[v] = 3;
    s.Dynamic(true, lit, dist2, &raw).Literals("dcba").Match(3, 1).EndOfBlock().Trailer();
    add("code lengths by repeats", s.Take(), 7, O::kComplete, F::kNone, true, s.Output());

    // Symbol 16 copies the previous length, and at the very first position there is none.
    std::vector<R> first = {{16, 0}};
    add("repeat with nothing before", CStream().Dynamic(true, lit, dist2, &first).Take(), 10, O::kCorrupt,
        F::kLengthRepeat, false, {});
    std::vector<R> past = {{18, 127}, {18, 127}, {18, 127}};  // 414 > 263
    add("zeros past the last length", CStream().Dynamic(true, lit, dist2, &past).Take(), 10, O::kCorrupt,
        F::kLengthRepeat, false, {});
    // A repeat may run on from the literal/length lengths into the distance
    // lengths (one sequence): 257 codes + 2 distance codes.
    std::vector<uint8_t> lit257(257, 0);
    for (unsigned v : {97u, 256u}) lit257[v] = 1;
    // The entries before the repeat supply 97 + 1 + 138 + 20 + 1 + 1 = 258 of the 259 lengths.
    std::vector<R> across = {{18, 97 - 11}, {1, 0}, {18, 138 - 11}, {18, 256 - 98 - 138 - 11}, {1, 0}, {1, 0},
                             {16, 0}};
    // The last repeat asks for 3 more of length 1 where only 1 remains.
    add("repeat past the distance lengths", CStream().Dynamic(true, lit257, {1, 1}, &across).Take(), 10,
        O::kCorrupt, F::kLengthRepeat, false, {});
  }

  // The trailer and the full-output rule.
  add("checksum mismatch", CStream().Stored(true, hello).Trailer(1).Take(), 19, O::kCorrupt, F::kChecksum, false,
      hello);
  // One byte short of the data, the output fills before the block ends, so the wrong sum is never
  // reached and the result is complete but unchecked.
  add("checksum not read when output is full before the end",
      CStream().Stored(true, hello).Trailer(1).Take(), 18, O::kComplete, F::kNone, false, Bytes(hello.begin(), hello.end() - 1));
  {
    Bytes s = CStream().Stored(true, hello).Take();
    // The same stream is cut after six data bytes and then after five, with an output of six.
    // Having all the bytes asked for makes it complete even though the block is cut; one fewer
    // makes it an early end.
    s.resize(2 + 1 + 4 + 6);  // header, block header, LEN and NLEN, six bytes
    add("output full inside a stored block, rest cut", s, 6, O::kComplete, F::kNone, false,
        Bytes(hello.begin(), hello.begin() + 6));
    s.resize(2 + 1 + 4 + 5);
    add("stored block cut", s, 6, O::kEndedEarly, F::kNone, false, Bytes(hello.begin(), hello.begin() + 5));
  }
  // The three extra bits open a final block with no content. Nothing of it is read, since a full
  // output at the end of a non-final block stops the decoding.
  add("output full at a stored non-final block's end",
      CStream().Stored(false, hello).Bits(3, 3).Take(), 19, O::kComplete, F::kNone, false, hello);
  add("output full at a fixed non-final block's end, then block type 3",
      CStream().Fixed(false).Literals("ab").EndOfBlock().Bits(7, 3).Take(), 2, O::kComplete, F::kNone, false,
      Text("ab"));
  add("output full, then code 286", CStream().Fixed(true).Literals("ab").Literal(286).Take(), 2, O::kComplete,
      F::kNone, false, Text("ab"));
  add("output full, then a literal and a bad checksum",
      CStream().Fixed(true).Literals("abc").EndOfBlock().Trailer(1).Take(), 2, O::kComplete, F::kNone, false,
      Text("ab"));
  // The distance is judged before any byte is copied, so a bad match is refused even where only
  // part of it would fit.
  add("output full inside a match, distance checked", CStream().Fixed(true).Literals("ab").Match(5, 3).Take(), 4,
      O::kCorrupt, F::kDistanceTooFar, false, Text("ab"));
  // Two of the match's five bytes fit. Decoding stops there, so the seven one bits that follow are
  // never judged.
  add("output full inside a match", CStream().Fixed(true).Literals("ab").Match(5, 2).Bits(0x7F, 7).Take(), 4,
      O::kComplete, F::kNone, false, Text("abab"));
  // The counterpart of the rows above: when the end of the final block comes right after the last
  // byte that fits, it is still read, and a whole trailer is compared.
  add("output full at the final end, checksum mismatch",
      CStream().Fixed(true).Literals("ab").EndOfBlock().Trailer(0x10000).Take(), 2, O::kCorrupt, F::kChecksum,
      false, Text("ab"));
  {
    Bytes s = CStream().Fixed(true).Literals("ab").EndOfBlock().Trailer(1).Take();
    // Three trailer bytes remain. They cannot be compared, so the wrong sum goes unnoticed and
    // only the output decides: full is complete, one byte short is an early end.
    s.resize(s.size() - 1);
    add("output full, checksum cut short", s, 2, O::kComplete, F::kNone, false, Text("ab"));
    add("output not full, checksum cut short", s, 3, O::kEndedEarly, F::kNone, false, Text("ab"));
  }
  // The trailer is read and correct here, so an early end can still be checked. In the next row
  // the wrong sum outranks the early end.
  add("final block ends before the output is full",
      CStream().Fixed(true).Literals("ab").EndOfBlock().Trailer().Take(), 5, O::kEndedEarly, F::kNone, true,
      Text("ab"));
  add("final block ends before the output is full, checksum mismatch",
      CStream().Fixed(true).Literals("ab").EndOfBlock().Trailer(2).Take(), 5, O::kCorrupt, F::kChecksum, false,
      Text("ab"));
  {
    Bytes s = CStream().Fixed(true).Literals("ab").EndOfBlock().Trailer().Take();
    for (uint8_t b : {0xFF, 0x00, 0x12}) s.push_back(b);
    add("bytes after the trailer", s, 2, O::kComplete, F::kNone, true, Text("ab"));
  }
  add("empty output, empty final block", CStream().Fixed(true).EndOfBlock().Trailer().Take(), 0, O::kComplete,
      F::kNone, true, {});
  // An output of zero bytes does not skip the stream: the header and the first block header are
  // still read and judged. A literal, in the next row, finds no room and ends the decoding as
  // complete.
  add("empty output, block type 3", CStream().Bits(7, 3).Take(), 0, O::kCorrupt, F::kBlockType, false, {});
  add("empty output, a literal", CStream().Fixed(true).Literals("a").Take(), 0, O::kComplete, F::kNone, false, {});
  add("empty output, empty stored block, bad checksum", CStream().Stored(true, {}).Trailer(1).Take(), 0,
      O::kCorrupt, F::kChecksum, false, {});
  return cases;
}

class InflateRules : public ::testing::TestWithParam<Case> {};

// The size of the expected bytes doubles as the expected count, so a row must list exactly the
// bytes written before a fault, not those the whole stream would give.
TEST_P(InflateRules, OutcomeFaultAndBytes) {
  const Case& c = GetParam();
  const Decoded d = Inflate(c.stream, c.outLength);
  EXPECT_STREQ(OutcomeName(c.outcome), OutcomeName(d.result.outcome));
  EXPECT_EQ(int(c.fault), int(d.result.fault));
  EXPECT_EQ(c.checked, d.result.checked);
  ExpectOutput(d, c.expected, c.expected.size());
}

INSTANTIATE_TEST_SUITE_P(Streams, InflateRules, ::testing::ValuesIn(Cases()));

// Every cut of every stream that decodes completely reads as ended early
// (or complete, once the output is full), never as corrupt, with the bytes
// written a prefix of the whole.
TEST(InflateCut, EveryCutEndsEarlyWithAPrefix) {
  for (const Case& c : Cases()) {
    // Rows that end early when whole are cut too. Their expected bytes are also the longest output
    // that any cut can give.
    if (c.outcome == O::kCorrupt) continue;
    for (size_t cut = 0; cut < c.stream.size(); ++cut) {
      const Bytes part(c.stream.begin(), c.stream.begin() + long(cut));
      const Decoded d = Inflate(part, c.outLength);
      SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
      EXPECT_NE(O::kCorrupt, d.result.outcome);
      if (d.result.outcome == O::kComplete) {
        // Complete without the full stream is allowed for one reason only: every byte asked for
        // was already there.
        EXPECT_EQ(c.outLength, d.result.written);
      }
      ExpectOutput(d, c.expected, d.result.written);
    }
  }
}

// ---------------------------------------------------------------------------
// Overlapping copies: every distance from 1 to 40 with every length class,
// long enough that the fast loop runs them, and at the output's end where
// the careful loop does.

TEST(InflateCopies, OverlappingDistances) {
  for (unsigned distance = 1; distance <= 40; ++distance) {
    CStream s;
    s.Fixed(true);
    // Steps of 7 through 26 letters visit each letter before one repeats, so a copy from a
    // slightly wrong distance shows up as wrong bytes.
    for (unsigned i = 0; i < distance; ++i) s.Literal(uint8_t('A' + i * 7 % 26));
    // The lengths sit on and next to 8, 16 and 32, where a copy done in wide steps changes how it
    // finishes.
    for (unsigned length : {3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 257u, 258u})
      s.Match(length, distance);
    s.EndOfBlock().Trailer();
    const Bytes stream = s.Take();
    SCOPED_TRACE("distance " + std::to_string(distance));
    // Output sizes up to 16 bytes short end inside the last match of 258; 300 short ends inside
    // the one of 257 before it. Only the exact size reaches the trailer.
    for (size_t extra : {0, 1, 2, 15, 16, 300}) {
      const size_t n = s.Output().size() >= extra ? s.Output().size() - extra : 0;
      const Decoded d = Inflate(stream, n);
      EXPECT_EQ(O::kComplete, d.result.outcome);
      EXPECT_EQ(extra == 0, d.result.checked);
      ExpectOutput(d, s.Output(), n);
    }
  }
}

// ---------------------------------------------------------------------------
// Codes of every length up to 15 bits (a chain: one code of each length 1 to
// 14, two of 15), the longest ones for the symbols used most, so that
// literals, lengths and distances go through subtables, in the fast loop
// and, near the end, in the careful one.

TEST(InflateLongCodes, FifteenBitCodesThroughSubtables) {
  std::vector<uint8_t> lit(266, 0), dist(16, 0);
  const unsigned chain[16] = {'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 256, 'B', 257, 'A', 265};
  // Lengths 1 to 14 once and 15 twice fill the code space exactly. 'A' and length symbol 265 get
  // the two longest codes, 257 gets 14 bits and 'B' 13.
  for (unsigned i = 0; i < 16; ++i) lit[chain[i]] = uint8_t(i < 14 ? i + 1 : 15);
  for (unsigned i = 0; i < 16; ++i) dist[15 - i] = uint8_t(i < 14 ? i + 1 : 15);  // codes 0 and 1: 15 bits
  CStream s;
  s.Dynamic(true, lit, dist);
  for (int i = 0; i < 60; ++i) {
    // Lengths 11 and 12 share symbol 265 and differ in its single extra bit. Distances 1 and 2 are
    // distance symbols 0 and 1, the two with 15-bit codes.
    s.Literals("AB").Match(3, 1).Literal('c').Match(11 + i % 2, 2).Literals("mA");
    // Distance 200 needs that many bytes before it. At i = 13, the first round that uses it, 273
    // bytes have been written.
    if (i > 12) s.Match(3, 200);  // distance code 15: one bit and 6 extra
  }
  s.EndOfBlock().Trailer();
  const Bytes stream = s.Take();
  // The last round writes 23 bytes, so these sizes place the end of the output at 21 successive
  // positions within it, among literals and matches with long codes.
  for (size_t shorter = 0; shorter <= 20; ++shorter) {
    const size_t n = s.Output().size() - shorter;
    const Decoded d = Inflate(stream, n);
    EXPECT_EQ(O::kComplete, d.result.outcome) << shorter;
    EXPECT_EQ(shorter == 0, d.result.checked) << shorter;
    ExpectOutput(d, s.Output(), n);
  }
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    const Decoded d = Inflate(Bytes(stream.begin(), stream.begin() + long(cut)), s.Output().size());
    EXPECT_NE(O::kCorrupt, d.result.outcome) << cut;
    ExpectOutput(d, s.Output(), d.result.written);
  }
}

// ---------------------------------------------------------------------------
// zlib's streams: random and structured data at every level and strategy,
// decoded to exactly zlib's input at output sizes exact, short and long;
// and cut at many points.

Bytes Compress(const Bytes& data, int level, int strategy, int windowBits = 15, int memLevel = 8) {
  z_stream z{};
  EXPECT_EQ(Z_OK, deflateInit2(&z, level, Z_DEFLATED, windowBits, memLevel, strategy));
  // The bound depends on the settings, so it has to be asked for after deflateInit2. It lets one
  // deflate call with Z_FINISH complete the stream, which the Z_STREAM_END check relies on.
  Bytes out(deflateBound(&z, uLong(data.size())) + 16);
  // next_in is a pointer to non-const data in zlib's default interface; deflate only reads through
  // it.
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

enum class Kind { kRandom, kText, kRuns, kGradient, kMixed };

// The standard fixes the sequence of mt19937, so one seed gives the same bytes on each run and a
// failure can be repeated.
Bytes MakeData(Kind kind, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes d(n);
  switch (kind) {
    case Kind::kRandom:
      for (auto& b : d) b = uint8_t(rng());
      break;
    case Kind::kText: {
      static const char* words[] = {"strip ", "row ", "tag ", "image ", "deflate ", "the ", "of ", "\n", "42 "};
      size_t i = 0;
      while (i < n) {
        const char* w = words[rng() % 9];
        for (; *w && i < n; ++w) d[i++] = uint8_t(*w);
      }
      break;
    }
    case Kind::kRuns:
      for (size_t i = 0; i < n;) {
        // About three runs in four are zeros and the rest hold a random value. A run is up to 599
        // bytes long and may be empty, in which case the outer loop just draws again.
        const uint8_t v = uint8_t(rng() % 4 == 0 ? rng() : 0);
        for (size_t k = rng() % 600; k-- > 0 && i < n;) d[i++] = v;
      }
      break;
    case Kind::kGradient:
      for (size_t i = 0; i < n; ++i) d[i] = uint8_t((i % 300) / 3 + (i / 900) + (rng() % 3));
      break;
    case Kind::kMixed:
      // Stretches of 5000 bytes alternate, starting with a structured one, so zlib meets both
      // compressible and random data in one stream.
      for (size_t i = 0; i < n; ++i) d[i] = uint8_t(i / 5000 % 2 ? rng() : i * (i / 777));
      break;
  }
  return d;
}

TEST(InflateZlib, LevelsAndStrategiesAtEveryOutputSize) {
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  uint32_t seed = 1;
  for (Kind kind : {Kind::kRandom, Kind::kText, Kind::kRuns, Kind::kGradient, Kind::kMixed}) {
    for (size_t n : {size_t(0), size_t(1), size_t(300), size_t(70000), size_t(200000)}) {
      const Bytes data = MakeData(kind, n, seed++);
      for (int level = 0; level <= 9; ++level) {
        for (int strategy : strategies) {
          // Level 0 asks for stored blocks, so it is run with one strategy only.
          if (level == 0 && strategy != Z_DEFAULT_STRATEGY) continue;
          const Bytes stream = Compress(data, level, strategy);
          SCOPED_TRACE("kind " + std::to_string(int(kind)) + " n " + std::to_string(n) + " level " +
                       std::to_string(level) + " strategy " + std::to_string(strategy));
          Decoded d = Inflate(stream, n);
          ASSERT_EQ(O::kComplete, d.result.outcome);
          EXPECT_TRUE(d.result.checked);
          ASSERT_EQ(data, d.bytes);
          // An empty input has no shorter size to try, and n - 1 would wrap around to a huge
          // output length.
          if (n > 0) {
            d = Inflate(stream, n / 2);
            EXPECT_EQ(O::kComplete, d.result.outcome);
            ExpectOutput(d, data, n / 2);
            d = Inflate(stream, n - 1);
            EXPECT_EQ(O::kComplete, d.result.outcome);
            ExpectOutput(d, data, n - 1);
          }
          // With room to spare the decoder goes on to the end of the final block and through the
          // trailer, so the result is an early end with its sum checked.
          d = Inflate(stream, n + 1000);
          EXPECT_EQ(O::kEndedEarly, d.result.outcome);
          EXPECT_TRUE(d.result.checked);
          ExpectOutput(d, data, n);
        }
      }
    }
  }
}

TEST(InflateZlib, SmallWindowsAndMemory) {
  const Bytes data = MakeData(Kind::kText, 200000, 7);
  for (int windowBits = 9; windowBits <= 15; ++windowBits) {
    // A low memLevel makes zlib close a block after fewer symbols, so the stream holds many block
    // headers; level 9 gives far fewer.
    for (int memLevel : {1, 9}) {
      const Bytes stream = Compress(data, 9, Z_DEFAULT_STRATEGY, windowBits, memLevel);
      const Decoded d = Inflate(stream, data.size());
      EXPECT_EQ(O::kComplete, d.result.outcome);
      EXPECT_TRUE(d.result.checked);
      EXPECT_EQ(data, d.bytes);
    }
  }
}

TEST(InflateZlib, CutStreamsEndEarlyWithAPrefix) {
  for (Kind kind : {Kind::kRandom, Kind::kText, Kind::kGradient}) {
    const Bytes data = MakeData(kind, 50000, 11);
    for (int level : {0, 1, 6, 9}) {
      const Bytes stream = Compress(data, level, Z_DEFAULT_STRATEGY);
      std::vector<size_t> cuts;
      // The step grows with the position: every byte up to 8, then 10, 12 and so on. The headers
      // are cut densely without trying each byte of a long stream. The loop below adds the last 12
      // positions, around the end of block and the trailer.
      for (size_t cut = 0; cut < stream.size(); cut += 1 + cut / 8) cuts.push_back(cut);
      for (size_t back = 1; back <= 12 && back <= stream.size(); ++back) cuts.push_back(stream.size() - back);
      for (size_t cut : cuts) {
        const Bytes part(stream.begin(), stream.begin() + long(cut));
        const Decoded d = Inflate(part, data.size());
        SCOPED_TRACE("level " + std::to_string(level) + " cut " + std::to_string(cut));
        if (d.result.written == data.size()) {
          // Every byte is there; the end of the block or the trailer is
          // cut, and nothing is checked.
          EXPECT_EQ(O::kComplete, d.result.outcome);
        } else {
          EXPECT_EQ(O::kEndedEarly, d.result.outcome);
        }
        // Each cut removes at least one byte of the trailer, so no sum can be compared, even where
        // all the data was decoded.
        EXPECT_FALSE(d.result.checked);
        ExpectOutput(d, data, d.result.written);
      }
    }
  }
}

// Predictor-like residuals (mostly 0 and small steps), which give short
// literal codes: the fast loop takes them two to an entry. Decoded whole,
// to every output size over the last bytes (the careful loop then meets
// pair entries and must take one literal of them) and cut near the end.
TEST(InflateZlib, PairsOfShortLiteralsAtEveryEnd) {
  std::mt19937 rng(23);
  Bytes data(30000);
  for (auto& b : data) {
    const uint32_t r = rng() % 100;
    // Half the bytes are 0, and 1 and 0xFF take 15 percent each, so these three get the short
    // codes; a tenth are random bytes, which get long ones.
    b = r < 50 ? 0 : r < 65 ? 1 : r < 80 ? 0xFF : r < 85 ? 2 : r < 90 ? 0xFE : uint8_t(rng());
  }
  for (int strategy : {Z_HUFFMAN_ONLY, Z_DEFAULT_STRATEGY}) {
    for (int level : {1, 9}) {
      const Bytes stream = Compress(data, level, strategy);
      SCOPED_TRACE("level " + std::to_string(level) + " strategy " + std::to_string(strategy));
      Decoded d = Inflate(stream, data.size());
      ASSERT_EQ(O::kComplete, d.result.outcome);
      EXPECT_TRUE(d.result.checked);
      ASSERT_EQ(data, d.bytes);
      for (size_t n = data.size() - 40; n < data.size(); ++n) {
        d = Inflate(stream, n);
        EXPECT_EQ(O::kComplete, d.result.outcome) << n;
        ExpectOutput(d, data, n);
      }
      // Starting at 5 removes the four trailer bytes and at least one byte of the last block.
      // Whether all the data still comes out depends on how much that byte held, so only
      // corruption is ruled out.
      for (size_t back = 5; back <= 40; ++back) {
        d = Inflate(Bytes(stream.begin(), stream.end() - long(back)), data.size());
        EXPECT_NE(O::kCorrupt, d.result.outcome) << back;
        ExpectOutput(d, data, d.result.written);
      }
    }
  }
}

// A pair entry holds the second literal only where its whole code lies
// within the main width after the first's, and never the end of block.
TEST(InflateTables, PairsOnlyOfWholeLiteralCodes) {
  // Canonical codes: 0 -> 0, 1 -> 10, 2 -> 110, end of block -> 1110,
  // 257 -> 1111; indexes hold the first bit lowest.
  uint8_t lengths[inflater::kMinLitLenCodes + 1] = {};
  lengths[0] = 1;
  lengths[1] = 2;
  lengths[2] = 3;
  lengths[inflater::kEndOfBlock] = 4;
  lengths[inflater::kFirstLengthSymbol] = 4;
  std::vector<uint32_t> table(inflater::kLitLenTableSize);
  ASSERT_EQ(inflater::CodeShape::kComplete,
            inflater::BuildTable(lengths, inflater::kMinLitLenCodes + 1, inflater::kSymbolTemplates.litLen,
                                 table.data(), inflater::kLitLenTableBits, inflater::kLitLenTableSize));
  // Pairing rewrites a finished table in place, so it has to follow BuildTable.
  inflater::PairLiterals(table.data(), inflater::kLitLenTableBits);
  auto isPair = [](uint32_t e) { return (e & inflater::kEntryLiteral) && (e & inflater::kEntryPair); };
  auto first = [](uint32_t e) { return (e >> inflater::kEntryValueShift) & 0xFF; };
  // No mask is needed, as the second byte takes the top bits of the entry.
  auto second = [](uint32_t e) { return e >> inflater::kEntrySecondByteShift; };
  // 0 then 0.
  EXPECT_TRUE(isPair(table[0b00]));
  EXPECT_EQ(0u, first(table[0b00]));
  EXPECT_EQ(0u, second(table[0b00]));
  // The drop counts the bits of both codes, here 1 + 1. The next bit is 0 too, but an entry holds
  // two literals at most.
  EXPECT_EQ(2u, table[0b00] & inflater::kEntryDropMask);
  // 1 (bits 1, 0) then 0.
  EXPECT_TRUE(isPair(table[0b001]));
  EXPECT_EQ(1u, first(table[0b001]));
  EXPECT_EQ(0u, second(table[0b001]));
  EXPECT_EQ(3u, table[0b001] & inflater::kEntryDropMask);
  // 0 then the end of block (bits 1, 1, 1, 0): a single literal.
  const uint32_t beforeEnd = 0b01110;
  EXPECT_FALSE(isPair(table[beforeEnd]));
  EXPECT_EQ(1u, table[beforeEnd] & inflater::kEntryDropMask);
  // 0 then a length code: a single literal.
  EXPECT_FALSE(isPair(table[0b11110]));
  // No pair passes the main width, and each pair's drop is its codes'.
  for (uint32_t i = 0; i < (1u << inflater::kLitLenTableBits); ++i)
    if (isPair(table[i])) {
      EXPECT_LE(table[i] & inflater::kEntryDropMask, inflater::kLitLenTableBits);
      EXPECT_EQ(table[i] & inflater::kEntryDropMask,
                lengths[first(table[i])] + lengths[second(table[i])]);
    }
}

// Data zlib writes with a sync flush between pieces: non-final blocks
// (with their empty stored blocks) before the final one.
TEST(InflateZlib, FlushedPieces) {
  const Bytes data = MakeData(Kind::kMixed, 100000, 5);
  z_stream z{};
  ASSERT_EQ(Z_OK, deflateInit(&z, 6));
  // deflateBound does not allow for the flushes, each of which adds an empty stored block, hence
  // the extra room for eleven pieces.
  Bytes out(deflateBound(&z, uLong(data.size())) + 4096);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  for (size_t at = 0; at < data.size(); at += 9999) {
    const size_t n = std::min<size_t>(9999, data.size() - at);
    z.next_in = const_cast<Bytef*>(data.data() + at);
    z.avail_in = uInt(n);
    // Pieces alternate between a full and a sync flush, starting with a full one. Both end the
    // piece on a byte boundary, so its bytes can be decoded without the next piece.
    ASSERT_EQ(Z_OK, deflate(&z, at / 9999 % 2 ? Z_SYNC_FLUSH : Z_FULL_FLUSH));
  }
  ASSERT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
  out.resize(z.total_out);
  deflateEnd(&z);
  // The last piece's data ends a non-final block (the empty final block
  // comes after it): full there, the trailer is not reached.
  Decoded d = Inflate(out, data.size());
  EXPECT_EQ(O::kComplete, d.result.outcome);
  EXPECT_FALSE(d.result.checked);
  EXPECT_EQ(data, d.bytes);
  // One more byte of room makes the decoder read on through the empty final block and the trailer,
  // which the exact size did not reach.
  d = Inflate(out, data.size() + 1);
  EXPECT_EQ(O::kEndedEarly, d.result.outcome);
  EXPECT_TRUE(d.result.checked);
  ExpectOutput(d, data, data.size());
  // Full right at a flush point: the non-final block ends there, nothing
  // more is read.
  d = Inflate(out, 9999 * 3);
  EXPECT_EQ(O::kComplete, d.result.outcome);
  EXPECT_FALSE(d.result.checked);
  ExpectOutput(d, data, 9999 * 3);
}

// An empty output may come with no address at all.
TEST(InflateEmpty, NoOutputBuffer) {
  CInflateTables tables;
  for (const Bytes& stream : {CStream().Stored(true, {}).Trailer().Take(), CStream().Stored(true, {}).Take(),
                              CStream().Fixed(true).EndOfBlock().Trailer().Take(), Bytes{0x78}}) {
    const InflateResult r = InflateZlib(tables, stream.data(), stream.size(), nullptr, 0);
    // The streams differ in outcome, as one stops inside its header, so the test asks only that
    // none is called corrupt.
    EXPECT_NE(O::kCorrupt, r.outcome);
    EXPECT_EQ(0u, r.written);
  }
}

TEST(InflateAdler, MatchesZlib) {
  const Bytes data = MakeData(Kind::kRandom, 100000, 3);
  // zlib reduces its sums after at most 5552 bytes, so the lengths around that number catch a
  // reduction done one byte late, and those around 16 catch the handling of leftover bytes.
  for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(5551), size_t(5552),
                   size_t(5553), size_t(100000)}) {
    EXPECT_EQ(uint32_t(adler32(1, data.data(), uInt(n))), Adler32(1, data.data(), n)) << n;
  }
  // Bytes of 0xFF make both sums grow as fast as they can, so a sum left too long without
  // reduction would overflow here first.
  const Bytes ones(100000, 0xFF);
  EXPECT_EQ(uint32_t(adler32(1, ones.data(), uInt(ones.size()))), Adler32(1, ones.data(), ones.size()));
}

// Every level this processor has gives zlib's sum, from any start, on
// lengths around the vector step and the reduction block.
TEST(InflateAdler, EveryLevelMatchesZlib) {
  const Bytes data = MakeData(Kind::kRandom, 40000, 9);
  const Bytes ones(40000, 0xFF);
  // Counts upwards through the enum, so the levels must be consecutive, with the plain one lowest.
  for (uint32_t level = SIMD_PLAIN; level <= uint32_t(BestSimdLevel()); ++level) {
    for (const Bytes* bytes : {&data, &ones}) {
      for (size_t n : {size_t(0), size_t(31), size_t(32), size_t(33), size_t(5551), size_t(5552), size_t(5553),
                       size_t(11104), size_t(40000)}) {
        // A new stream's start, and sums of both halves at their largest.
        for (uint32_t adler : {1u, 0x1234ABCDu, 65520u << 16 | 65520u}) {
          EXPECT_EQ(uint32_t(adler32(adler, bytes->data(), uInt(n))),
                    Adler32At(SimdLevel(level), adler, bytes->data(), n))
              << "level " << level << " n " << n;
        }
      }
    }
  }
}

}  // namespace
