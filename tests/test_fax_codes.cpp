// Code reading, run reading and the pixel writers of the fax decoders, on
// hand-built bit strings.
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "codecs/fax.h"
#include "tests/fax_support.h"

using faxtest::BitDecoder;
using faxtest::Bits;
using faxtest::BitsConsumed;

namespace {

class FaxCodes : public test::LeakCheckedTest {};

enum Table { kWhite, kBlack, kMode };

struct RunCase {
  const char* name;
  Table table;
  const char* bits;
  uint32_t flags;
  int32_t result;
  uint32_t bitsConsumed;
  bool eolSeen;
};

constexpr uint32_t G3 = DF_GROUP3, UNC = DF_UNCOMPRESSED;

const RunCase kRunCases[] = {
    {"make-up then terminating 0", kWhite, "11011 00110101", 0, 64, 13, false},
    {"extended make-ups add up", kWhite, "000000011111 000000011111 0111", 0, 5122, 28, false},
    {"black make-up and terminating", kBlack, "0000001111 10", 0, 67, 12, false},
    {"black 0 after make-up 2560", kBlack, "000000011111 0000110111", 0, 2560, 22, false},
    {"input ends after a make-up", kWhite, "11011", 0, CODE_END_OF_INPUT, 8, false},
    {"EOL in Group 3", kWhite, "000000000001", G3, CODE_EOL, 12, true},
    {"EOL fills the row without Group 3", kBlack, "000000000001", 0, 37, 12, true},
    {"make-ups before an EOL are dropped", kWhite, "11011 10010 000000000001", G3, CODE_EOL, 22,
     true},
    // Group 3 takes any number of zeros before an EOL as fill, whatever
    // T4Options says; modified Huffman and Group 4 (no DF_GROUP3) refuse
    // them after the twelfth zero.
    {"fill bits in Group 3", kWhite, "0000000000000000 1", G3, CODE_EOL, 17, true},
    {"fill bits in a black run", kBlack, "00000000000000000000 1", G3, CODE_EOL, 21, true},
    {"fill bits refused outside Group 3", kWhite, "0000000000000000 1", 0, CODE_INVALID, 12, false},
    {"fill bits up to the end of input", kWhite, "0000000000000000", G3, CODE_END_OF_INPUT, 16,
     false},
    {"ten zeros and a one are no fill", kWhite, "00000000001", G3, CODE_INVALID, 11, false},
    {"uncompressed entrance with the option", kWhite, "000000001111", UNC, CODE_UNCOMPRESSED, 12,
     false},
    {"other extension with the option", kBlack, "0000000010", UNC, CODE_INVALID, 10, false},
    {"extension without the option", kWhite, "0000000010", 0, CODE_INVALID, 9, false},
    {"undefined eight-zero code", kWhite, "0000000001", G3, CODE_INVALID, 10, false},
    {"mode code: EOL is invalid after seven zeros", kMode, "000000000001", G3, CODE_INVALID, 7,
     false},
    {"mode code: uncompressed mode", kMode, "0000001111", 0, MODE_UNCOMPRESSED, 10, false},
    {"mode code: undefined extension", kMode, "0000001110", 0, CODE_INVALID, 10, false},
};

TEST_F(FaxCodes, ReadRunResults) {
  for (const RunCase& c : kRunCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data = Bits(c.bits);
    CTiffDecoder* d = BitDecoder(data, c.flags);
    d->pixelsLeft = 37;
    int32_t r = c.table == kMode    ? ReadCode(d, ModeTable)
                : c.table == kWhite ? ReadRun(d, WhiteRunTable)
                                    : ReadRun(d, BlackRunTable);
    EXPECT_EQ(c.result, r);
    EXPECT_EQ(c.bitsConsumed, BitsConsumed(d, data.size()));
    EXPECT_EQ(c.eolSeen, (d->flags & DF_EOL_SEEN) != 0);
    DestroyDecoder(d);
  }
}

// With FillOrder 2 each byte is read least significant bit first.
TEST_F(FaxCodes, FillOrderTwoReadsLeastSignificantBitFirst) {
  const std::string stream = "11011 00110101  0000001111 10  000000000001";
  for (uint32_t fillOrder : {1u, 2u}) {
    std::vector<uint8_t> data = Bits(stream, fillOrder == 2);
    CTiffDecoder* d = BitDecoder(data, G3, fillOrder);
    EXPECT_EQ(64, ReadRun(d, WhiteRunTable));
    EXPECT_EQ(67, ReadRun(d, BlackRunTable));
    EXPECT_EQ(CODE_EOL, ReadRun(d, WhiteRunTable));
    DestroyDecoder(d);
  }
}

// ~840,000 make-up codes of 2560 add up past the largest 32-bit signed
// value: the sum saturates instead of overflowing, and a run just below the
// limit is still exact.
TEST_F(FaxCodes, LongMakeUpSequencesSaturate) {
  struct Case {
    uint32_t makeUps;
    const char* terminating;
    int32_t expected;
  };
  const Case cases[] = {
      {840000, "00110100", INT32_MAX},                 // 2,150,400,000 + 63
      {838860, "00101011", 838860 * 2560 + 42},        // 2,147,481,642: exact
  };
  for (const Case& c : cases) {
    std::string bits;
    bits.reserve(size_t(c.makeUps) * 12 + 8);
    for (uint32_t i = 0; i < c.makeUps; ++i) bits += "000000011111";
    bits += c.terminating;
    std::vector<uint8_t> data = Bits(bits);
    CTiffDecoder* d = BitDecoder(data);
    EXPECT_EQ(c.expected, ReadRun(d, WhiteRunTable)) << c.makeUps;
    DestroyDecoder(d);
  }
}

// The table-driven readers and the bit-by-bit walk agree on random input,
// sparse in ones so that long codes, EOLs, fill bits and invalid codes turn
// up, and at its end, where codes are cut short.
TEST_F(FaxCodes, TableAndBitwiseCodeReadingAgreeOnRandomBits) {
  std::mt19937 rng(7);
  for (uint32_t density : {1u, 2u, 3u}) {
    std::vector<uint8_t> data(4096);
    for (uint8_t& b : data) {
      uint32_t v = rng();
      for (uint32_t k = 1; k < density; ++k) v &= rng();
      b = uint8_t(v);
    }
    for (uint32_t fillOrder : {1u, 2u})
      EXPECT_TRUE(faxtest::CodeReadersAgree(data, fillOrder)) << density << "/" << fillOrder;
  }
}

// A row buffer of `size` bytes inside a larger block, so that bytes beyond
// the buffer's end can be watched.
struct RowFixture {
  CTiffDecoder* d;
  std::vector<uint8_t> input;
  RowFixture(uint32_t size, uint32_t slack = 4) {
    d = BitDecoder(input);
    d->rowBuffer = static_cast<uint8_t*>(ModuleAlloc(size + slack, HEAP_ZERO_MEMORY));
    d->rowBufferSize = size;
    d->rowStart = d->writePos = d->rowBuffer;
  }
  ~RowFixture() { DestroyDecoder(d); }
  std::vector<uint8_t> Bytes(uint32_t n) const { return {d->rowBuffer, d->rowBuffer + n}; }
};

TEST_F(FaxCodes, WriteBlackPlacesBits) {
  struct Case {
    uint32_t startByte, bitPos, n;
    std::vector<uint8_t> bytes;  // the first four bytes afterwards
    uint32_t endByte, endBitPos;
  };
  const Case cases[] = {
      {0, 5, 12, {0x07, 0xFF, 0x80, 0x00}, 2, 1},
      {0, 2, 3, {0x38, 0x00, 0x00, 0x00}, 0, 5},
      {0, 5, 3, {0x07, 0x00, 0x00, 0x00}, 1, 0},
      {1, 0, 16, {0x00, 0xFF, 0xFF, 0x00}, 3, 0},
      {0, 0, 0, {0x00, 0x00, 0x00, 0x00}, 0, 0},
      {0, 7, 1, {0x01, 0x00, 0x00, 0x00}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.startByte << "/" << c.bitPos << " +" << c.n);
    RowFixture f(8);
    f.d->writePos = f.d->rowBuffer + c.startByte;
    f.d->outBitPos = c.bitPos;
    f.d->pixelsLeft = 100;
    WriteBlack(f.d, c.n);
    EXPECT_EQ(c.bytes, f.Bytes(4));
    EXPECT_EQ(c.endByte, uint32_t(f.d->writePos - f.d->rowBuffer));
    EXPECT_EQ(c.endBitPos, f.d->outBitPos);
    EXPECT_EQ(100 - c.n, f.d->pixelsLeft);
  }
}

// Runs are counted against the row in full but never placed past the end
// of the row buffer, whatever the mode (a row that began in the middle of
// another, rows beyond the buffer's last).
TEST_F(FaxCodes, WritersStopAtTheRowBufferEnd) {
  for (bool black : {true, false}) {
    RowFixture f(2);
    f.d->writePos = f.d->rowBuffer + 1;
    f.d->outBitPos = 4;
    f.d->pixelsLeft = 100;
    if (black)
      WriteBlack(f.d, 100);
    else
      SkipWhite(f.d, 100);
    EXPECT_EQ(0u, f.d->pixelsLeft);
    EXPECT_EQ(RowBufferEnd(f.d), f.d->writePos);
    EXPECT_EQ(0u, f.d->outBitPos);
    EXPECT_EQ((std::vector<uint8_t>{0x00, uint8_t(black ? 0x0F : 0x00), 0x00, 0x00}), f.Bytes(4));
    // At the end, nothing more is placed.
    f.d->pixelsLeft = 9;
    WriteBlack(f.d, 9);
    EXPECT_EQ(RowBufferEnd(f.d), f.d->writePos);
    EXPECT_EQ(0, f.d->rowBuffer[2]);
  }
}

TEST_F(FaxCodes, RunLongerThanTheRowFillsIt) {
  // White 1728 (make-up 1728, terminating 0) in a row of 1000 pixels, then
  // black 0, which places nothing and does not report a full row.
  RowFixture f(125);
  f.input = Bits("010011011 00110101  0000110111");
  ResetBitInput(f.d, f.input.data(), uint32_t(f.input.size()));
  f.d->pixelsLeft = 1000;
  EXPECT_EQ(RUN_ROW_FULL, ReadWhiteRun(f.d));
  EXPECT_EQ(0u, f.d->pixelsLeft);
  EXPECT_EQ(f.d->rowBuffer + 125, f.d->writePos);
  f.d->pixelsLeft = 5;
  EXPECT_EQ(0, ReadBlackRun(f.d));
  EXPECT_EQ(5u, f.d->pixelsLeft);
}

}  // namespace
