// LZW strips and horizontal differencing: images written by libtiff's
// encoder (tiffcp) compared with the samples they were made from, and
// hand-built code streams for the rules an encoder never shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "codecs/lzw.h"
#include "filter/errors.h"
#include "filter/heap.h"
#include "tests/harness/references.h"
#include "tests/harness/strip_driver.h"
#include "tests/support/reference_bitmap.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

using namespace test;

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Running the strip driver alone, on a row buffer sized as the driver sizes
// it for a stated length: the bytes there are what the LZW decoder and the
// predictor produced, whatever the bitmap output makes of them.

struct Rows {
  uint16_t code = 0;
  Bytes bytes;         // imageLength rows of bytesPerRow bytes
  size_t writeAt = 0;  // where the last strip stopped writing
};

// With reference set, the strips go to the plain reference decoder
// (tests/harness/lzw_reference.cpp) instead of the fast one.
Rows DecodeRows(const Bytes& file, bool reference = false) {
  Bytes copy(file);
  Rows out;
  harness::StripDrive how;
  if (reference) how.replace = [](StripDecoder) -> StripDecoder { return DecodeLzwStripReference; };
  out.code = uint16_t(harness::DriveStrips(copy, how, [&out](const CTiffDecoder& d, int32_t code) {
    if (code != 0) return;
    EXPECT_TRUE(d.rowStart <= RowBufferEnd(&d) && d.writePos <= RowBufferEnd(&d));
    out.writeAt = size_t(d.writePos - d.rowBuffer);
    EXPECT_EQ(nullptr, d.lzwTable);
    out.bytes.assign(d.rowBuffer, d.rowBuffer + size_t(d.imageLength) * d.bytesPerRow);
  }));
  return out;
}

// ---------------------------------------------------------------------------
// A TIFF LZW code writer: codes most significant bit first, at the width a
// decoder expects (Code) or at a given width (Raw).

class CodeWriter {
 public:
  CodeWriter& Code(uint32_t code) {
    Raw(code, width);
    if (code == 256) {
      width = 9;
      count = 258;
      limit = 512;
    } else if (++count == limit && width < 12) {
      ++width;
      limit *= 2;
    }
    return *this;
  }
  CodeWriter& Codes(const std::vector<uint32_t>& codes) {
    for (uint32_t c : codes) Code(c);
    return *this;
  }
  CodeWriter& Raw(uint32_t code, uint32_t bits) {
    for (uint32_t b = bits; b-- > 0;) Bit((code >> b) & 1);
    return *this;
  }
  // Whole bytes so far, the last one padded with zero bits.
  Bytes Data() const { return out; }
  uint32_t Width() const { return width; }

 private:
  void Bit(uint32_t bit) {
    if (used == 0) out.push_back(0);
    if (bit) out.back() |= uint8_t(0x80 >> used);
    used = (used + 1) % 8;
  }
  Bytes out;
  uint32_t used = 0;  // bits used in out.back()
  uint32_t width = 9, count = 258, limit = 512;
};

Bytes Stream(const std::vector<uint32_t>& codes) { return CodeWriter().Codes(codes).Data(); }

// Clear, one literal code per byte, EndOfInformation.
Bytes LiteralStream(const Bytes& data) {
  CodeWriter w;
  w.Code(256);
  for (uint8_t b : data) w.Code(b);
  return w.Code(257).Data();
}

struct Layout {
  uint32_t width = 1, height = 1;
  std::vector<uint32_t> bits = {8};  // BitsPerSample, one value per sample
  uint32_t photometric = 1;
  uint32_t predictor = 1;
  uint32_t rowsPerStrip = 0;  // 0: no RowsPerStrip entry
  std::vector<uint32_t> stripRowCounts;
  bool big = false;
};

// stripOffset 0: the strips go into the data area; otherwise the one strip
// is placed at that offset, and the caller puts it there.
Bytes LzwTiff(const Layout& l, const std::vector<Bytes>& strips, uint32_t stripOffset = 0) {
  TiffBuilder b(l.big);
  b.Long(ImageWidth, {l.width}).Long(ImageLength, {l.height});
  b.Tag(BitsPerSample, SHORT, l.bits).Short(Compression, {5}).Short(Photometric, {l.photometric});
  if (stripOffset == 0)
    b.Strips(strips);
  else
    b.Long(StripOffsets, {stripOffset}).Long(StripByteCounts, {uint32_t(strips[0].size())});
  b.Short(SamplesPerPixel, {uint32_t(l.bits.size())});
  if (l.rowsPerStrip) b.Long(RowsPerStrip, {l.rowsPerStrip});
  if (l.predictor != 1) b.Short(Predictor, {l.predictor});
  if (!l.stripRowCounts.empty()) b.Tag(StripRowCounts, test::LONG, l.stripRowCounts);
  return b.Build();
}

// One strip as the last bytes of the file, so that a read past the strip is
// a read past the caller's buffer (which the sanitizer builds catch).
Bytes LzwTiffStripAtEnd(const Layout& l, const Bytes& strip) {
  uint32_t size = uint32_t(LzwTiff(l, {strip}, 1).size());
  Bytes file = LzwTiff(l, {strip}, size);
  file.insert(file.end(), strip.begin(), strip.end());
  return file;
}

Bytes Text(const char* s) { return Bytes(s, s + std::string(s).size()); }

Bytes Padded(Bytes b, size_t size) {
  b.resize(size, 0);
  return b;
}

class Lzw : public LeakCheckedTest {};

// ---------------------------------------------------------------------------
// Hand-built code streams, one grey 8-bit row of `room` bytes in one strip.

struct StreamCase {
  const char* what;
  std::vector<uint32_t> codes;
  uint32_t room;
  uint16_t code;
  const char* output;  // the row, zero-padded to `room`
};

enum : uint32_t { CLR = 256, EOI = 257 };

const StreamCase kStreamCases[] = {
    {"several Clears in a row", {CLR, CLR, CLR, 'A', 'B', EOI}, 4, kOk, "AB"},
    {"Clear then EndOfInformation writes nothing", {CLR, EOI}, 3, kOk, ""},
    {"data ending without EndOfInformation", {CLR, 'A', 'B'}, 5, kOk, "AB"},
    {"known strings", {CLR, 'A', 'B', 258, 'C', 260, EOI}, 10, kOk, "ABABCABC"},
    {"code equal to the next free code after a literal", {CLR, 'c', 258, EOI}, 3, kOk, "ccc"},
    {"one byte of room: Clear, literal, EndOfInformation", {CLR, 'x', EOI}, 1, kOk, "x"},
    {"a Clear inside the strip restarts the table", {CLR, 'A', 'B', CLR, 'C', 'D', 258, EOI}, 6, kOk, "ABCDCD"},
    {"first code not Clear", {'A', 'B', EOI}, 4, kCorrupt, ""},
    {"code above the next free code", {CLR, 'A', 'B', 260}, 8, kCorrupt, ""},
    {"next free code with no string yet (right after Clear)", {CLR, 258}, 4, kCorrupt, ""},
    {"code of 258 or more after an inner Clear", {CLR, 'A', 'B', CLR, 300}, 8, kCorrupt, ""},
    {"largest 9-bit code after Clear", {CLR, 511}, 4, kCorrupt, ""},
    // Partly fitting strings keep their first bytes: ABC with room for two
    // gives AB (its last two would be BC).
    {"known string cut by the room left", {CLR, 'A', 'B', 258, 'C', 260, EOI}, 7, kOk, "ABABCAB"},
    // 260 is the next free code here: ABA, cut to AB.
    {"next-free-code string cut by the room left", {CLR, 'A', 'B', 258, 260, EOI}, 6, kOk, "ABABAB"},
    // After the output is complete nothing more is read: here a code that
    // would be refused, above the next free code.
    {"bad code after a complete strip", {CLR, 'A', 'B', 400, 'C'}, 2, kOk, "AB"},
    {"the same bad code before the strip is complete", {CLR, 'A', 'B', 400, 'C'}, 3, kCorrupt, ""},
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.what; }

class LzwStream : public LeakCheckedTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(LzwStream, DecodesOrRefuses) {
  const StreamCase& c = GetParam();
  Layout l;
  l.width = c.room;
  Rows rows = DecodeRows(LzwTiff(l, {Stream(c.codes)}));
  ASSERT_EQ(c.code, rows.code);
  if (c.code == kOk) {
    EXPECT_EQ(Padded(Text(c.output), c.room), rows.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, LzwStream, ::testing::ValuesIn(kStreamCases));

// An encoder that writes EndOfInformation at the old width just where the
// width grows: read at 10 bits it is a code above the next free code. It
// fails only a strip whose output is not yet complete.
TEST_F(Lzw, EndOfInformationAtTheOldWidth) {
  CodeWriter w;
  w.Code(CLR);
  Bytes expected;
  for (uint32_t i = 0; i < 254; ++i) {
    w.Code(i % 200);
    expected.push_back(uint8_t(i % 200));
  }
  ASSERT_EQ(10u, w.Width());
  w.Raw(EOI, 9).Raw(0, 8);  // and a byte of padding
  for (uint32_t room : {254u, 255u}) {
    SCOPED_TRACE(room);
    Layout l;
    l.width = room;
    Rows rows = DecodeRows(LzwTiff(l, {w.Data()}));
    if (room == 254) {
      ASSERT_EQ(kOk, rows.code);
      EXPECT_EQ(expected, rows.bytes);
    } else {
      EXPECT_EQ(kCorrupt, rows.code);
    }
  }
}

// Every cut of a stream of literal codes: the whole codes before the cut are
// written, a code cut in two is dropped, and a strip too short for its
// Clear is refused. The cuts cover both paths of the code reader (eight
// bytes at a time, and byte by byte near the end), with the strip ending
// the file.
TEST_F(Lzw, DataCutAnywhere) {
  Bytes data;
  for (uint32_t i = 0; i < 100; ++i) data.push_back(uint8_t(i * 37 + 11));
  Bytes stream = LiteralStream(data);
  Layout l;
  l.width = 120;
  for (size_t cut = 1; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    Rows rows = DecodeRows(LzwTiffStripAtEnd(l, Bytes(stream.begin(), stream.begin() + cut)));
    if (cut == 1) {
      EXPECT_EQ(kCorrupt, rows.code);
      continue;
    }
    ASSERT_EQ(kOk, rows.code);
    size_t whole = std::min<size_t>(data.size(), cut * 8 / 9 - 1);
    Bytes expected(data.begin(), data.begin() + whole);
    EXPECT_EQ(Padded(expected, l.width), rows.bytes);
  }
}

// Past a full table. After a Clear and n literal codes the next free code
// is 257 + n: 4093 after 3836 literals, 4094 after 3837, 4095 after 3838,
// 4096 after 3839. Codes stay 12 bits wide; at 4094 and 4095 a data code
// still adds its entry, and from 4096 on every code is a known one that
// adds nothing, until a Clear. A code above the next free code is refused
// there as anywhere.
uint8_t Literal(uint32_t i) { return uint8_t(i * 7); }

// The string of entry 258 + j made by the literals: literal j, literal j + 1.
Bytes LiteralPair(uint32_t j) { return {Literal(j), Literal(j + 1)}; }

TEST_F(Lzw, PastAFullTable) {
  struct Case {
    const char* what;
    uint32_t literals;
    std::vector<uint32_t> tail;
    uint16_t code;
    Bytes more;  // bytes written after the literals
  };
  const uint8_t L = Literal(3835), M = Literal(3836), N = Literal(3838);
  std::vector<Case> cases = {
      {"EndOfInformation at 4094", 3837, {EOI}, kOk, {}},
      {"data ending at 4094", 3837, {}, kOk, {}},
      {"Clear at 4094", 3837, {CLR, 'Z', 'Y', 258, EOI}, kOk, {'Z', 'Y', 'Z', 'Y'}},
      // L is the last literal: each next free code extends the string before.
      {"next free codes from 4093 to 4095, then known", 3836, {4093, 4094, 4095, 4095, 4094, 4093, EOI},
       kOk, {L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L}},
      // M is the last literal: 'A' adds 4094 = M A, then 4094 adds 4095 = A M.
      {"4094 and 4095 before and after the table is full", 3837, {'A', 4094, 'B', 4095, 4094, 4095, EOI},
       kOk, {'A', M, 'A', 'B', 'A', M, M, 'A', 'A', M}},
      {"next free code at 4094 and at 4095", 3837, {4094, 4095, 'Z', 4094, EOI}, kOk,
       {M, M, M, M, M, 'Z', M, M}},
      {"a known code at 4094", 3837, {4093, EOI}, kOk, LiteralPair(3835)},
      {"a code above the next free code at 4094", 3837, {4095}, kCorrupt, {}},
      {"a code above the next free code at 4093", 3836, {4094}, kCorrupt, {}},
      // At 4096 (N the last literal) a code of every kind adds nothing.
      {"a literal and known codes at 4096", 3839, {'Q', 4095, 4094, 258, EOI}, kOk,
       {'Q', Literal(3837), N, Literal(3836), Literal(3837), Literal(0), Literal(1)}},
  };
  // Thousands of codes past the full table, then Clear, EndOfInformation or
  // the end of the data.
  for (int ending = 0; ending < 3; ++ending) {
    Case c{"thousands of codes at 4096", 3839, {}, kOk, {}};
    for (uint32_t i = 0; i < 5000; ++i) {
      uint32_t j = i * 13 % 3000;
      c.tail.push_back(258 + j);
      Bytes pair = LiteralPair(j);
      c.more.insert(c.more.end(), pair.begin(), pair.end());
    }
    if (ending == 0) {
      c.tail.insert(c.tail.end(), {CLR, 'Z', 'Y', 258, EOI});
      c.more.insert(c.more.end(), {'Z', 'Y', 'Z', 'Y'});
    } else if (ending == 1) {
      c.tail.push_back(EOI);
    }
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CodeWriter w;
    w.Code(CLR);
    Bytes expected;
    for (uint32_t i = 0; i < c.literals; ++i) {
      w.Code(Literal(i));
      expected.push_back(Literal(i));
    }
    w.Codes(c.tail);
    expected.insert(expected.end(), c.more.begin(), c.more.end());
    Layout l;
    l.width = uint32_t(expected.size()) + 20;  // room left: the ending is read
    Bytes file = LzwTiffStripAtEnd(l, w.Data());
    for (bool reference : {false, true}) {
      Rows rows = DecodeRows(file, reference);
      ASSERT_EQ(c.code, rows.code) << (reference ? "reference" : "fast");
      if (c.code == kOk) {
        EXPECT_EQ(Padded(expected, l.width), rows.bytes) << (reference ? "reference" : "fast");
      }
    }
  }
}

// libtiff reads a full table the same way as far as it goes (it stops
// after 1,025 data codes past the next free code 4094): an image that fills
// the table twice, going on past it each time, converts to libtiff's pixels.
TEST_F(Lzw, PastAFullTableAsLibtiff) {
  CodeWriter w;
  for (uint32_t table = 0; table < 2; ++table) {
    w.Code(CLR);
    for (uint32_t i = 0; i < 3837; ++i) w.Code((i * 11 + table) & 0xFF);
    w.Codes({'A', 4094, 4095, 'B', 4095, 4094});
    for (uint32_t i = 0; i < 1019; ++i) w.Code(258 + (i * 37 + table) % 3836);
  }
  w.Code(EOI);
  Layout l;
  l.width = 1177;  // 10 rows: 2 x (3837 literals, 10 bytes, 1019 pairs)
  l.height = 10;
  Bytes file = LzwTiff(l, {w.Data()});
  Image ours, libtiff;
  std::string why;
  ASSERT_TRUE(DecodeWithLibtiff(file, &libtiff, &why)) << why;
  ASSERT_EQ(kOk, Convert(file, &ours));
  EXPECT_TRUE(ours.pixels == libtiff.pixels) << "bitmaps differ";
  EXPECT_TRUE(DecodeRows(file).bytes == DecodeRows(file, true).bytes) << "the reference decoder differs";
}

// A decoder whose code reader starts on stream as after a Clear: 9-bit codes,
// the next free code 258.
CTiffDecoder* CodeReaderOver(const Bytes& stream) {
  CTiffDecoder* d = new CTiffDecoder;
  d->stripInput = stream.data();
  d->stripBytesLeft = uint32_t(stream.size());
  d->lzwCodeCount = 258;
  d->lzwCodeWidth = 9;
  d->lzwWidthLimit = 512;
  return d;
}

// The code reader on its own: widths, the held-byte states and exhaustion,
// in the decoder's fields, which keep their meaning between calls.
TEST_F(Lzw, CodeReaderWidthsAndState) {
  CodeWriter w;
  w.Raw(CLR, 9);
  for (uint32_t i = 0; i < 254; ++i) w.Raw(i, 9);
  w.Raw(1000, 10).Raw(EOI, 10);
  Bytes stream = w.Data();

  CTiffDecoder* d = CodeReaderOver(stream);

  EXPECT_EQ(256u, ReadLzwCode(d));
  // 9 bits taken: 7 low bits of byte 1 are left.
  EXPECT_EQ(7u, d->inputBitsLeft);
  EXPECT_EQ(stream.data() + 1, d->stripInput);
  EXPECT_EQ(stream.size() - 1, d->stripBytesLeft);
  EXPECT_EQ(stream[1], d->lzwHeldByte);
  for (uint32_t i = 0; i < 254; ++i) {
    ASSERT_EQ(9u, d->lzwCodeWidth) << i;
    ASSERT_EQ(i, ReadLzwCode(d));
    if (i == 6) {
      // 8 codes, 72 bits: byte 8 is used up and stripInput still on it.
      EXPECT_EQ(255u, d->inputBitsLeft);
      EXPECT_EQ(stream.data() + 8, d->stripInput);
      EXPECT_EQ(stream.size() - 8, d->stripBytesLeft);
      EXPECT_EQ(stream[8], d->lzwHeldByte);
    }
  }
  EXPECT_EQ(10u, d->lzwCodeWidth);
  EXPECT_EQ(1024u, d->lzwWidthLimit);
  EXPECT_EQ(1000u, ReadLzwCode(d));
  EXPECT_EQ(EOI, ReadLzwCode(d));
  // 2315 bits in 290 bytes: the 5 bits of padding hold no whole code.
  EXPECT_EQ(EOI, ReadLzwCode(d));
  EXPECT_EQ(0u, d->stripBytesLeft);
  EXPECT_EQ(EOI, ReadLzwCode(d));

  // A code whose first bits are the unread low bits of the held byte.
  const uint8_t tail[] = {0x05, 0xF0};
  d->stripInput = tail;
  d->stripBytesLeft = 2;
  d->inputBitsLeft = 3;
  d->lzwHeldByte = 0x05;  // ...101
  d->lzwCodeWidth = 9;
  EXPECT_EQ(0x5u << 6 | 0xF0u >> 2, ReadLzwCode(d));
  EXPECT_EQ(2u, d->inputBitsLeft);
  EXPECT_EQ(tail + 1, d->stripInput);
  delete d;
}

// Past a full table the reader stays at 12 bits, across thousands of codes
// and the wrap of its count, until a Clear returns it to 9.
TEST_F(Lzw, CodeReaderStaysAtTwelveBits) {
  CodeWriter w;
  std::vector<uint32_t> codes = {CLR};
  for (uint32_t i = 0; i < 3837; ++i) codes.push_back(i & 0xFF);
  for (uint32_t i = 0; i < 3000; ++i) codes.push_back(4095 - i % 7);
  codes.insert(codes.end(), {CLR, 'A', EOI});
  w.Codes(codes);
  Bytes stream = w.Data();

  CTiffDecoder* d = CodeReaderOver(stream);
  for (size_t i = 0; i < codes.size(); ++i) {
    ASSERT_EQ(codes[i], ReadLzwCode(d)) << "code " << i;
    if (i >= 3838 && i < 3838 + 3000) {
      ASSERT_EQ(12u, d->lzwCodeWidth) << "code " << i;
      ASSERT_EQ(4096u, d->lzwWidthLimit);
    }
  }
  EXPECT_EQ(9u, d->lzwCodeWidth);
  EXPECT_EQ(EOI, ReadLzwCode(d));
  delete d;
}

// Strips continue one after another: a strip whose last string runs past its
// rows is cut at their end (some encoders write one byte too many), and
// codes after its complete rows are never read, so the next strip starts
// exactly on its own rows.
TEST_F(Lzw, StripsStayInPlace) {
  Layout l;
  l.width = 3;
  l.height = 4;
  l.rowsPerStrip = 2;
  // Strip 0: A B C AB, then BC (259) with one byte of room: B.
  Bytes strip0 = Stream({CLR, 'A', 'B', 'C', 258, 259, EOI});
  Bytes strip1 = Stream({CLR, 'G', 'H', 'I', 'J', 'K', 'L', 'M', 400});
  Rows rows = DecodeRows(LzwTiff(l, {strip0, strip1}));
  ASSERT_EQ(kOk, rows.code);
  EXPECT_EQ(Text("ABCABBGHIJKL"), rows.bytes);

  // A strip that ends early leaves the missing bytes to the next strip's
  // output, and the rows it lacked at the end of the image.
  Rows shortStrip = DecodeRows(LzwTiff(l, {Stream({CLR, 'A', 'B', EOI}), strip1}));
  ASSERT_EQ(kOk, shortStrip.code);
  EXPECT_EQ(Padded(Text("ABGHIJKL"), 12), shortStrip.bytes);
}

// A StripRowCounts entry of 0 gives a strip the rest of the row buffer; the
// strips after it may find no room. Their excess is dropped, never written
// past the buffer.
TEST_F(Lzw, OutputBeyondTheRowBufferIsDropped) {
  Layout l;
  l.width = 4;
  l.height = 3;
  l.stripRowCounts = {0, 1, 1};
  Bytes fill = LiteralStream(Text("abcdefghijkl"));
  Bytes part = LiteralStream(Text("abcdefgh"));
  Bytes more = LiteralStream(Text("WXYZ"));
  Bytes rest = LiteralStream(Text("QRST"));

  Rows full = DecodeRows(LzwTiff(l, {fill, more, rest}));
  ASSERT_EQ(kOk, full.code);
  EXPECT_EQ(Text("abcdefghijkl"), full.bytes);

  // With no room left a strip is not read at all, so even data that does
  // not begin with Clear passes.
  Bytes notLzw = {0x41, 0x42, 0x43};
  Rows unread = DecodeRows(LzwTiff(l, {fill, notLzw, notLzw}));
  ASSERT_EQ(kOk, unread.code);
  EXPECT_EQ(Text("abcdefghijkl"), unread.bytes);

  Rows partly = DecodeRows(LzwTiff(l, {part, more, rest}));
  ASSERT_EQ(kOk, partly.code);
  EXPECT_EQ(Text("abcdefghWXYZ"), partly.bytes);
}

// ---------------------------------------------------------------------------
// The fast decoder against the plain reference
// (tests/harness/lzw_reference.cpp), on code streams such as an encoder would write (literals, strings of the
// table, the next free code, Clears, a full table) and on damaged ones
// (codes past the next free code, a missing opening Clear, EndOfInformation
// anywhere, data cut anywhere), in strips whose room is short, exact or
// ample, with StripRowCounts entries of 0 among them.

class Random {
 public:
  explicit Random(uint32_t seed) : state(seed * 2654435761u + 1) {}
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  uint32_t Below(uint32_t n) { return Next() % n; }

 private:
  uint32_t state;
};

// With fill set, no Clear comes before the table is full and most codes are
// literals, so that the table fills within a strip's room; past the full
// table (next free code 4094 and on) a Clear comes now and then, or at once
// without fill.
Bytes RandomStream(Random& random, uint32_t codes, bool damaged, bool fill) {
  CodeWriter w;
  uint32_t nextFree = 258;
  bool afterClear = true;
  if (!(damaged && random.Below(20) == 0)) w.Code(256);
  for (uint32_t i = 0; i < codes; ++i) {
    uint32_t roll = random.Below(1000);
    uint32_t clears = nextFree >= 4094 ? (fill ? 2 : 1000) : (fill ? 0 : 4);
    uint32_t code;
    if (roll < clears) {
      code = 256;
    } else if (damaged && roll < 8) {
      code = 257;
    } else if (damaged && roll < 12 && nextFree < 4095) {
      code = nextFree + 1 + random.Below(4095 - nextFree);
    } else if (afterClear || roll < (fill ? 850 : 300) || nextFree == 258) {
      code = random.Below(256);
    } else if (roll < 360) {
      code = nextFree;
    } else {
      code = 258 + random.Below(nextFree - 258);
    }
    if (code > 4095) code = 4095;
    w.Code(code);
    if (code == 256) {
      nextFree = 258;
      afterClear = true;
    } else if (afterClear) {
      afterClear = false;
    } else if (code != 257 && nextFree < 4096) {
      ++nextFree;
    }
  }
  if (random.Below(2)) w.Code(257);
  Bytes data = w.Data();
  if (damaged && !data.empty() && random.Below(3) == 0) data.resize(random.Below(uint32_t(data.size())));
  return data;
}

TEST_F(Lzw, FastDecoderMatchesReference) {
  Random random(7);
  int compared = 0, decoded = 0;
  for (int image = 0; image < 1500; ++image) {
    Layout l;
    l.width = 1 + random.Below(90);
    l.height = 1 + random.Below(40);
    l.rowsPerStrip = 1 + random.Below(l.height);
    uint32_t strips = (l.height + l.rowsPerStrip - 1) / l.rowsPerStrip;
    if (random.Below(6) == 0) {
      l.stripRowCounts.resize(strips);
      for (uint32_t& rows : l.stripRowCounts) rows = random.Below(3) == 0 ? 0 : 1 + random.Below(l.rowsPerStrip);
    }
    const bool damaged = random.Below(3) == 0;
    // Some images have rows long enough for strips that fill the table and
    // go on past it.
    const bool fill = random.Below(6) == 0;
    if (fill) l.width = 4000 + random.Below(12000);
    std::vector<Bytes> data;
    for (uint32_t i = 0; i < strips; ++i) {
      // From a few codes to several full tables; the room per strip is
      // width x rows bytes, so strings often run past it.
      uint32_t codes = fill                   ? 3000 + random.Below(9000)
                       : random.Below(4) == 0 ? random.Below(12000)
                                              : random.Below(l.width * l.rowsPerStrip + 40);
      data.push_back(RandomStream(random, codes, damaged, fill));
    }
    Bytes file = LzwTiff(l, data);
    Rows fast = DecodeRows(file), reference = DecodeRows(file, true);
    SCOPED_TRACE("image " + std::to_string(image));
    ASSERT_EQ(reference.code, fast.code);
    ASSERT_TRUE(reference.bytes == fast.bytes) << "rows differ";
    ASSERT_EQ(reference.writeAt, fast.writeAt);
    ++compared;
    if (fast.code == kOk) ++decoded;
  }
  EXPECT_GT(decoded, compared / 2) << "too few images decode to compare their rows";
}

// ---------------------------------------------------------------------------
// Horizontal differencing on hand-built rows (literal codes of the bytes).

void PutSample(Bytes* out, uint32_t v, uint32_t bits, bool big) {
  uint32_t n = bits / 8;
  for (uint32_t k = 0; k < n; ++k) out->push_back(uint8_t(v >> (8 * (big ? n - 1 - k : k))));
}

Bytes SampleBytes(const std::vector<uint32_t>& v, uint32_t bits, bool big) {
  Bytes out;
  for (uint32_t s : v) PutSample(&out, s, bits, big);
  return out;
}

TEST_F(Lzw, PredictorUndonePerSample) {
  struct {
    const char* what;
    uint32_t samples, bits, photometric;
    std::vector<uint32_t> stored, expected;  // one row
  } cases[] = {
      {"grey 8", 1, 8, 1, {10, 5, 250, 3}, {10, 15, 9, 12}},
      {"RGB 8", 3, 8, 2, {10, 20, 30, 5, 250, 1, 1, 1, 1}, {10, 20, 30, 15, 14, 31, 16, 15, 32}},
      // The low bytes carry into the high bytes: not a bytewise sum.
      {"RGB 16", 3, 16, 2, {1000, 65535, 0x00FF, 1, 1, 1, 0xFFFF, 0x0100, 0}, {1000, 65535, 0x00FF, 1001, 0, 0x0100, 1000, 0x0100, 0x0100}},
      {"grey and alpha 32", 2, 32, 1, {0xFFFFFFFFu, 0x000000FF, 2, 1}, {0xFFFFFFFFu, 0xFF, 1, 0x100}},
      // One deep sample a pixel: whole values too, wrapping at the size.
      {"grey 16", 1, 16, 1, {0x00FF, 1, 0xFF00, 0x0100, 0xFFFF}, {0x00FF, 0x0100, 0, 0x0100, 0x00FF}},
      {"grey 32", 1, 32, 1, {0x00FFFFFF, 1, 0xFF000000u, 0xFFFFFFFFu}, {0x00FFFFFF, 0x01000000, 0, 0xFFFFFFFFu}},
  };
  for (const auto& c : cases) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (big ? " big-endian" : " little-endian"));
      Layout l;
      l.width = uint32_t(c.stored.size() / c.samples);
      l.height = 2;  // the second row repeats the first: every row is undone
      l.bits.assign(c.samples, c.bits);
      l.photometric = c.photometric;
      l.predictor = 2;
      l.big = big;
      Bytes row = SampleBytes(c.stored, c.bits, big);
      Bytes twoRows(row);
      twoRows.insert(twoRows.end(), row.begin(), row.end());
      Rows rows = DecodeRows(LzwTiff(l, {LiteralStream(twoRows)}));
      ASSERT_EQ(kOk, rows.code);
      Bytes expected = SampleBytes(c.expected, c.bits, big);
      Bytes expectedRows(expected);
      expectedRows.insert(expectedRows.end(), expected.begin(), expected.end());
      EXPECT_EQ(expectedRows, rows.bytes);
    }
  }
}

// 8-bit samples on rows of every length around the vector steps (16 bytes,
// 15 for RGB, and the margin they keep), against the running sum per
// sample: one to five samples a pixel, random bytes, several rows.
TEST_F(Lzw, PredictorOnWideRowsIsTheRunningSum) {
  Random random(2);
  for (uint32_t samples = 1; samples <= 5; ++samples) {
    for (uint32_t width : {1u, 2u, 5u, 6u, 11u, 12u, 16u, 17u, 21u, 22u, 31u, 32u, 33u, 47u, 64u, 65u, 333u}) {
      SCOPED_TRACE(std::to_string(samples) + " samples, width " + std::to_string(width));
      Layout l;
      l.width = width;
      l.height = 3;
      l.bits.assign(samples, 8);
      l.photometric = samples >= 3 ? 2 : 1;
      l.predictor = 2;
      const size_t rowBytes = size_t(width) * samples;
      Bytes stored(rowBytes * l.height);
      for (uint8_t& b : stored) b = uint8_t(random.Next());
      Bytes expected(stored);
      for (size_t y = 0; y < l.height; ++y)
        for (size_t j = samples; j < rowBytes; ++j)
          expected[y * rowBytes + j] = uint8_t(expected[y * rowBytes + j] + expected[y * rowBytes + j - samples]);
      Rows rows = DecodeRows(LzwTiff(l, {LiteralStream(stored)}));
      ASSERT_EQ(kOk, rows.code);
      EXPECT_EQ(expected, rows.bytes);
    }
  }
}

// Sample layouts the predictor does not undo are refused at set-up: the
// strip, which does not begin with Clear, is never read.
TEST_F(Lzw, PredictorRefusedBeforeAnyStrip) {
  struct {
    std::vector<uint32_t> bits;
    uint32_t photometric, predictor;
    uint16_t code;
  } cases[] = {
      {{4}, 1, 2, kUnsupported},  // one sample: 8, 16 or 32 bits only
      {{12}, 1, 2, kUnsupported},
      {{24}, 1, 2, kUnsupported},
      {{4, 4, 4}, 2, 2, kUnsupported},
      {{5, 6, 5}, 2, 2, kUnsupported},
      {{24, 24, 24}, 2, 2, kUnsupported},
      {{4}, 1, 1, kCorrupt},  // without the predictor the strip is read
  };
  for (const auto& c : cases) {
    Layout l;
    l.width = 8;
    l.bits = c.bits;
    l.photometric = c.photometric;
    l.predictor = c.predictor;
    EXPECT_EQ(c.code, DecodeRows(LzwTiff(l, {Bytes{0x41, 0x42, 0x43}})).code)
        << ::testing::PrintToString(c.bits) << " predictor " << c.predictor;
  }
}

// ---------------------------------------------------------------------------
// Images written by libtiff's encoder (tiffcp -c lzw, -c lzw:2), compared
// with the samples they were made from and, through the whole module, with
// the same image uncompressed.

bool Tiffcp(const std::string& options, const std::string& in, const std::string& out) {
  std::string command = "tiffcp " + options + " '" + in + "' '" + out + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

struct Source {
  const char* name;
  uint32_t width, height, samples, bits, photometric;
  bool alpha;
};

// Samples of a picture with flat blocks (long strings), ramps and noise
// (short strings), from a fixed seed.
std::vector<uint32_t> Picture(const Source& s) {
  std::vector<uint32_t> v;
  uint32_t seed = 12345;
  uint32_t top = s.bits == 32 ? 0xFFFFFFFFu : (1u << s.bits) - 1;
  for (uint32_t y = 0; y < s.height; ++y)
    for (uint32_t x = 0; x < s.width; ++x)
      for (uint32_t k = 0; k < s.samples; ++k) {
        seed = seed * 1103515245u + 12345u;
        uint32_t value;
        switch ((x / 16 + y / 8) % 3) {
          case 0: value = (x / 16 * 77 + y / 8 * 31 + k * 50) * 0x01010101u; break;
          case 1: value = (x * 3 + y * 5 + k * 40) * 0x01010101u; break;
          default: value = seed >> 8 | seed << 24; break;
        }
        v.push_back(value & top);
      }
  return v;
}

// The rows as the file holds them: packed most significant bit first below
// 8 bits, whole samples in the file's byte order above.
Bytes RowBytes(const Source& s, const std::vector<uint32_t>& v, bool big) {
  if (s.bits >= 8) return SampleBytes(v, s.bits, big);
  Bytes out;
  size_t perRow = size_t(s.width) * s.samples;
  for (uint32_t y = 0; y < s.height; ++y) {
    uint32_t acc = 0, used = 0;
    for (size_t i = 0; i < perRow; ++i) {
      acc = acc << s.bits | v[y * perRow + i];
      used += s.bits;
      if (used == 8) {
        out.push_back(uint8_t(acc));
        acc = used = 0;
      }
    }
    if (used) out.push_back(uint8_t(acc << (8 - used)));
  }
  return out;
}

Bytes UncompressedTiff(const Source& s, const Bytes& rows) {
  TiffBuilder b(false);
  b.Long(ImageWidth, {s.width}).Long(ImageLength, {s.height});
  b.Tag(BitsPerSample, SHORT, std::vector<uint32_t>(s.samples, s.bits));
  b.Short(Compression, {1}).Short(Photometric, {s.photometric});
  b.Strips({rows});
  b.Short(SamplesPerPixel, {s.samples}).Long(RowsPerStrip, {s.height}).Short(PlanarConfig, {1});
  if (s.photometric == 3) {
    std::vector<uint32_t> map;
    for (uint32_t c = 0; c < 3; ++c)
      for (uint32_t i = 0; i < (1u << s.bits); ++i) map.push_back(((i * (c + 3) * 2654435761u) >> 8) & 0xFFFF);
    b.Tag(ColorMap, SHORT, map);
  }
  if (s.alpha) b.Short(ExtraSamples, {2});
  return b.Build();
}

const Source kSources[] = {
    {"bilevel", 61, 50, 1, 1, 0, false},
    {"grey4", 61, 50, 1, 4, 1, false},
    {"grey8", 61, 50, 1, 8, 1, false},
    {"palette4", 61, 50, 1, 4, 3, false},
    {"palette8", 61, 50, 1, 8, 3, false},
    {"rgb8", 61, 50, 3, 8, 2, false},
    {"rgba8", 61, 50, 4, 8, 2, true},
    {"cmyk8", 61, 50, 4, 8, 5, false},
    {"rgb16", 61, 50, 3, 16, 2, false},
    {"grey16", 61, 50, 1, 16, 1, false},  // Predictor 2 on one deep sample
    {"grey32", 61, 50, 1, 32, 1, false},
    {"rgb8_large", 300, 200, 3, 8, 2, false},  // many full tables
};

void PrintTo(const Source& s, std::ostream* os) { *os << s.name; }

class LzwEncoded : public LeakCheckedTest, public ::testing::WithParamInterface<Source> {};

TEST_P(LzwEncoded, MatchesTheSamples) {
  const Source& s = GetParam();
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::vector<uint32_t> samples = Picture(s);
  std::string raw = dir.path + "/raw.tif";
  ASSERT_TRUE(WriteBytes(raw, UncompressedTiff(s, RowBytes(s, samples, false))));

  std::vector<std::string> compressions = {"lzw"};
  if (s.bits >= 8) compressions.push_back("lzw:2");
  for (const std::string& compression : compressions)
    for (const char* order : {"-L", "-B"})
      for (const char* strips : {"", "-r 7"}) {
        std::string options = "-c " + compression + " " + order + " " + strips;
        SCOPED_TRACE(options);
        std::string lzw = dir.path + "/lzw.tif", none = dir.path + "/none.tif";
        ASSERT_TRUE(Tiffcp(options, raw, lzw)) << "tiffcp failed";
        ASSERT_TRUE(Tiffcp(std::string("-c none ") + order, lzw, none));
        Bytes file = ReadFile(lzw);

        Rows rows = DecodeRows(file);
        ASSERT_EQ(kOk, rows.code);
        EXPECT_TRUE(rows.bytes == RowBytes(s, samples, order[1] == 'B')) << "rows differ";
        EXPECT_TRUE(rows.bytes == DecodeRows(file, true).bytes) << "the reference decoder differs";

        Image fromLzw, fromNone;
        ASSERT_EQ(kOk, Convert(ReadFile(none), &fromNone));
        ASSERT_EQ(kOk, Convert(file, &fromLzw));
        EXPECT_TRUE(fromLzw.pixels == fromNone.pixels) << "bitmaps differ";
      }
}

INSTANTIATE_TEST_SUITE_P(Tiffcp, LzwEncoded, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& info) { return info.param.name; });

}  // namespace
