// Fax strips from hand-built bit streams: the row framing of modified
// Huffman, Group 3 and Group 4, and the cases that encoders rarely write
// (EOLs in odd places, rows at the edges of the reference line,
// uncompressed mode, data that ends or breaks off).
#include <string>
#include <vector>

#include "codecs/fax.h"
#include "platform/test_hooks.h"
#include "tests/fax_support.h"

using namespace faxtest;

namespace {

// Code words of ITU-T T.4 used below.
const char *W0 = "00110101", *W1 = "000111", *W2 = "0111", *W3 = "1000", *W4 = "1011",
           *W7 = "1111", *W8 = "10011", *W32 = "00011011";
const char *B0 = "0000110111", *B1 = "010", *B3 = "10", *B4 = "011", *B6 = "0010", *B7 = "00011",
           *B8 = "000101", *B36 = "000011010100", *B64 = "0000001111", *B192 = "000011001001";
const char* EOL = "000000000001";
const char *V0 = "1", *VR1 = "011", *VR3 = "0000011", *VL1 = "010", *VL2 = "000010",
           *P = "0001", *H = "001", *UNC = "0000001111";

std::string Cat(std::initializer_list<const char*> codes) {
  std::string s;
  for (const char* c : codes) s += std::string(c) + " ";
  return s;
}

std::string Repeat(const char* code, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(code) + " ";
  return s;
}

struct StripCase {
  const char* name;
  uint32_t compression, t4Options, width;
  uint32_t length;  // 0: unstated, counted by decoding
  std::vector<std::string> strips;
  int32_t code;
  std::vector<std::string> rows;  // expected, as runs; further rows white
  uint32_t rowsPerStrip = 0;
  uint32_t bitsPerSample = 1;
};

const std::string R1 = Cat({W2, B3, W3});  // w2 b3 w3 in one-dimensional coding
const std::string R2 = Cat({W0, B8});      // b8

const StripCase kCases[] = {
    // Modified Huffman
    {"MhRowsStartOnByteBoundaries", 2, 0, 8, 2, {Cat({W8, "111", W2, B6})}, 0, {"w8", "w2 b6"}},
    {"MhEolInsideBlackRunPaintsTheRestBlack", 2, 0, 16, 1, {Cat({W4, EOL})}, 0, {"w4 b12"}},
    {"MhFillBitsAreInvalid", 2, 0, 8, 1, {"000000000000 0000"}, test::kFaxCode, {}},
    {"MhDataEndingInsideARow", 2, 0, 16, 2, {Cat({W4, B4})}, 0, {"w4 b4 w8", "w16"}},
    // Group 3 one-dimensional
    {"G3NoEols", 3, 0, 8, 2, {R1 + R2}, 0, {"w2 b3 w3", "b8"}},
    {"G3EolBeforeEveryRow", 3, 0, 8, 2, {EOL + (" " + R1) + EOL + " " + R2}, 0, {"w2 b3 w3", "b8"}},
    {"G3EolBeforeTheFirstRowOnly", 3, 0, 8, 2, {EOL + (" " + R1) + R2}, 0, {"w2 b3 w3", "b8"}},
    {"G3EolEolBeforeAnyPixelIsAWhiteRow", 3, 0, 8, 2, {Cat({EOL, EOL}) + R1}, 0,
     {"w8", "w2 b3 w3"}},
    {"G3EolAfter100Of200Pixels", 3, 0, 200, 2, {Cat({W0, B64, B36, EOL, W0, B192, B8})}, 0,
     {"b100 w100", "b200"}},
    {"G3SixEolsOfUnstatedLengthAreThreeRows", 3, 0, 8, 0, {Repeat(EOL, 6)}, 0, {"w8", "w8", "w8"}},
    {"G3RowThenRtcOfUnstatedLength", 3, 0, 8, 0, {EOL + (" " + R1) + Repeat(EOL, 6)}, 0,
     {"w2 b3 w3", "w8", "w8", "w8"}},
    {"G3UncompressedEntranceIsRefused", 3, 2, 8, 1, {Cat({W2, "000000001111"})}, test::kFaxCode,
     {}},
    {"G3TwoBitsPerPixel", 3, 0, 8, 1, {R1}, test::kCorrupt, {}, 0, 2},
    // A strip that ends inside a row: the next strip starts its first row
    // there; in the one-row buffer of measuring its black run would pass the
    // buffer's end, and is cut there.
    {"G3StripEndingInsideARow", 3, 0, 64, 0, {W32, Cat({W0, B64, B0})}, 0,
     {"w32 b32", "b32 w32"}},
    // Group 3 two-dimensional
    {"G3TwoDTagBitsChooseTheCoding", 3, 1, 8, 3,
     {Cat({EOL, "1"}) + R1 + Cat({EOL, "0", V0, V0, V0, EOL, "0", VR1, V0, V0})}, 0,
     {"w2 b3 w3", "w2 b3 w3", "w3 b2 w3"}},
    {"G3TwoDMissingEol", 3, 1, 8, 2, {Cat({EOL, "1"}) + R1 + Cat({"0", V0, V0, V0})},
     test::kFaxCode, {}},
    {"G3TwoDEolCutsAOneDRowShort", 3, 1, 8, 2, {Cat({EOL, "1", W2, EOL, "0", V0, V0})}, 0,
     {"w8", "w8"}},
    {"G3TwoDHorizontalRunEndedByEol", 3, 1, 8, 3, {Cat({EOL, "1", W8, EOL, "0", H, W2, EOL, "1", W8})},
     0, {"w8", "w2 b6", "w8"}},
    {"G3TwoDReferenceCarriesOverStrips", 3, 1, 8, 2,
     {Cat({EOL, "1"}) + R1, Cat({EOL, "0", V0, V0, V0})}, 0, {"w2 b3 w3", "w2 b3 w3"}, 1},
    // Uncompressed mode completes the strip's last row: the next strip
    // starts on the row after it, against it as the reference line.
    {"G3TwoDUncompressedEndingTheStripsLastRow", 3, 1, 8, 4,
     {Cat({EOL, "1"}) + R1 + Cat({EOL, "0", UNC, "00001", "000001"}),
      Cat({EOL, "0", V0, V0, V0, EOL, "1", W8})},
     0, {"w2 b3 w3", "w4 b1 w3", "w4 b1 w3", "w8"}, 2},
    // Group 4
    {"G4FirstRowV0IsWhite", 4, 0, 8, 1, {V0}, 0, {"w8"}},
    {"G4ReferenceStartingBlack", 4, 0, 8, 3, {Cat({H, W0, B3, V0, V0, V0, V0, VL1, V0, V0})}, 0,
     {"b3 w5", "b3 w5", "b3 w5"}},
    {"G4VR3NextToTheRowEnd", 4, 0, 8, 2, {Cat({H, W7, B1, VR3})}, 0, {"w7 b1", "w8"}},
    {"G4VL2ClampedAtTheRowStart", 4, 0, 8, 2, {Cat({H, W1, B7, VL2, V0})}, 0, {"w1 b7", "b8"}},
    {"G4PassModes", 4, 0, 8, 3, {Cat({H, W2, B1, H, W1, B1, V0, VL1, P, V0, V0, P, V0})}, 0,
     {"w2 b1 w1 b1 w3", "w1 b4 w3", "w8"}},
    {"G4HorizontalFilledByItsFirstRun", 4, 0, 16, 2, {Cat({H, W4, B4, H, W8, B0, V0, V0, V0})}, 0,
     {"w4 b4 w8", "w4 b4 w8"}},
    // Zero-length runs in horizontal mode record no change: the reference
    // line holds only real changes of colour.
    {"G4ZeroLengthHorizontalRuns", 4, 0, 8, 2, {Cat({H, W3, B0, H, W0, B1, H, W0, B1, V0, V0, V0, V0})},
     0, {"w3 b2 w3", "w3 b2 w3"}},
    {"G4EofbEndsTheStrip", 4, 0, 8, 0, {Cat({H, W2, B3, V0, V0, V0, V0, EOL, EOL, V0})}, 0,
     {"w2 b3 w3", "w2 b3 w3"}},
    {"G4EofbWithStatedLength", 4, 0, 8, 4, {Cat({H, W2, B3, V0, EOL, EOL})}, 0, {"w2 b3 w3"}},
    {"G4InvalidModeEndsTheStrip", 4, 0, 8, 0, {Cat({H, W0, B8, "0000001110", V0})}, 0, {"b8"}},
    {"G4InvalidHorizontalRun", 4, 0, 8, 1, {Cat({H, "000000000000"})}, test::kFaxCode, {}},
    {"G4UncompressedWhitesFlowIntoTheNextRow", 4, 0, 6, 0,
     {Cat({UNC, "1", "01", "000001", "00000011", V0, V0})}, 0, {"b1 w1 b1 w3", "w2 b1 w3"}},
    {"G4UncompressedBrokenOffCountsTheRow", 4, 0, 8, 0, {Cat({V0, UNC, "1", "00000000000"})}, 0,
     {"w8", "b1 w7"}},
    {"G4UncompressedEndingTheStripsLastRow", 4, 0, 8, 4,
     {Cat({H, W2, B3, V0, UNC, "00001", "000001"}), Cat({H, W1, B1, V0, V0, V0, V0})}, 0,
     {"w2 b3 w3", "w4 b1 w3", "w1 b1 w6", "w1 b1 w6"}, 2},
    {"G4TwoBitsPerPixel", 4, 0, 8, 1, {V0}, test::kCorrupt, {}, 0, 2},
};

// Fill bits: in Group 3 data (Compression 3), one- and two-dimensional,
// any run of zeros before an EOL's final 1 is fill, whatever T4Options bit 2
// says; each case runs with and without the bit (t4Options here holds the
// other bits). Zeros that reach the end of the data end the strip there.
// Modified Huffman and Group 4 refuse fill bits (MhFillBitsAreInvalid and
// G4InvalidHorizontalRun above).
const StripCase kFillCases[] = {
    {"G3FillBeforeTheFirstEol", 3, 0, 8, 2, {"0000" + Cat({EOL}) + R1 + R2}, 0, {"w2 b3 w3", "b8"}},
    {"G3FillBetweenRows", 3, 0, 8, 4,
     {R1 + "00000000000000" + EOL + R2 + "0" + EOL + "00000" + EOL + R1}, 0,
     {"w2 b3 w3", "b8", "w8", "w2 b3 w3"}},
    {"G3FillBeforeAnEolThatCutsARowShort", 3, 0, 8, 2, {Cat({W2, "000000000000 1"}) + R2}, 0,
     {"w8", "b8"}},
    {"G3FillRunningToTheEndOfTheData", 3, 0, 8, 2, {R1 + std::string(40, '0')}, 0, {"w2 b3 w3"}},
    {"G3FillRunningToTheEndOfUnstatedLength", 3, 0, 8, 0, {R1 + R2 + std::string(21, '0')}, 0,
     {"w2 b3 w3", "b8"}},
    {"G3TenZerosAndAOneAreNoFill", 3, 0, 8, 2, {R1 + "00000000001" + R2}, test::kFaxCode, {}},
    {"G3TwoDFillBeforeEachRow", 3, 1, 8, 3,
     {Cat({"0000", EOL, "1", W0, B8, "0000000", EOL, "0", V0, V0, "0000000000000000", EOL, "0", VR1,
           V0})},
     0, {"b8", "b8", "w1 b7"}},
    {"G3TwoDFillEndingAHorizontalRun", 3, 1, 8, 3,
     {Cat({EOL, "1", W8, EOL, "0", H, W2, "0000000", EOL, "1", W8})}, 0, {"w8", "w2 b6", "w8"}},
    {"G3TwoDFillRunningToTheEndOfTheData", 3, 1, 8, 2, {Cat({EOL, "1", W0, B8}) + std::string(30, '0')},
     0, {"b8"}},
    {"G3TwoDTenZerosAndAOneAreNoEol", 3, 1, 8, 2, {Cat({EOL, "1", W0, B8, "00000000001", "1", W8})},
     test::kFaxCode, {}},
};

void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }

// The case in both fill orders; a case of unstated length is measured too,
// which must count the same rows. The bit-by-bit reference decodes every
// case alike.
void CheckStripCase(const StripCase& c, uint32_t t4Options) {
  for (uint32_t fillOrder : {1u, 2u}) {
    SCOPED_TRACE(testing::Message() << "FillOrder " << fillOrder << ", T4Options " << t4Options);
    FaxImage image;
    image.compression = c.compression;
    image.t4Options = t4Options;
    image.width = c.width;
    image.length = c.length;
    image.fillOrder = fillOrder;
    image.rowsPerStrip = c.rowsPerStrip;
    image.bitsPerSample = c.bitsPerSample;
    for (const std::string& s : c.strips) image.strips.push_back(Bits(s, fillOrder == 2));
    EXPECT_TRUE(FastMatchesBitwise(image.Build()));
    Decoded out = DecodeRows(image);
    ASSERT_EQ(c.code, out.code);
    if (c.code != 0) continue;
    uint32_t length = c.length ? c.length : uint32_t(c.rows.size());
    ASSERT_EQ(length, out.imageLength);
    for (uint32_t y = 0; y < length; ++y)
      EXPECT_EQ(Runs(y < c.rows.size() ? c.rows[y] : "w" + std::to_string(c.width)), out.Row(y))
          << "row " << y;
    if (c.length == 0) {
      EXPECT_EQ(length, DecodeRows(image, Mode::Measure).imageLength);
    }
  }
}

std::string CaseName(const testing::TestParamInfo<StripCase>& info) { return info.param.name; }

class FaxRows : public test::LeakCheckedTest, public testing::WithParamInterface<StripCase> {};

TEST_P(FaxRows, Decodes) { CheckStripCase(GetParam(), GetParam().t4Options); }

INSTANTIATE_TEST_SUITE_P(Strips, FaxRows, testing::ValuesIn(kCases), CaseName);

class FaxFillBits : public test::LeakCheckedTest, public testing::WithParamInterface<StripCase> {};

TEST_P(FaxFillBits, WithAndWithoutTheOption) {
  for (uint32_t fillOption : {0u, 4u}) CheckStripCase(GetParam(), GetParam().t4Options | fillOption);
}

INSTANTIATE_TEST_SUITE_P(Strips, FaxFillBits, testing::ValuesIn(kFillCases), CaseName);

class FaxGrowth : public test::LeakCheckedTest {};

// A Group 3 strip of unstated length that ends inside its 399th row: the
// next strip's first row, the 400th begun, grows the row buffer and must
// still start where the data broke off.
TEST_F(FaxGrowth, RowStartedInsideAnotherSurvivesGrowth) {
  std::string first;
  for (int y = 0; y < 398; ++y) first += Cat({"11011", W0});  // white 64
  first += W32;
  FaxImage image;
  image.compression = 3;
  image.width = 64;
  image.length = 0;
  image.strips = {Bits(first), Bits(Cat({W0, B64, B0}))};
  Decoded out = DecodeRows(image);
  ASSERT_EQ(0, out.code);
  ASSERT_EQ(400u, out.imageLength);
  EXPECT_EQ(800u, out.rowCapacity);
  EXPECT_EQ(Runs("w64"), out.Row(397));
  EXPECT_EQ(Runs("w32 b32"), out.Row(398));
  EXPECT_EQ(Runs("b32 w32"), out.Row(399));
}

class FaxLimits : public test::LeakCheckedTest {};

// Rows wider than a signed 32-bit run are refused before any line buffer is
// sized; a width the arithmetic takes but memory cannot is ERR_NO_MEMORY.
TEST_F(FaxLimits, WidthBeyondRunValuesIsRefused) {
  for (uint32_t compression : {2u, 3u, 4u}) {
    FaxImage image;
    image.compression = compression;
    image.width = 0x80000000u;
    image.strips = {Bits(V0)};
    EXPECT_EQ(test::kCorrupt, DecodeRows(image).code) << compression;
  }
}

// A StripRowCounts entry of 0 leaves the strip without a row limit: rows
// beyond the buffer's last are decoded but not placed.
TEST_F(FaxLimits, RowsBeyondTheBufferAreDropped) {
  for (uint32_t compression : {3u, 4u}) {
    FaxImage image;
    image.compression = compression;
    image.stripRowCounts = {0};
    std::string row = compression == 3 ? Cat({W0, B8}) : Cat({H, W0, B8});
    image.strips = {Bits(row + row + row)};
    Decoded out = DecodeRows(image);
    ASSERT_EQ(0, out.code);
    EXPECT_EQ(1u, out.imageLength);
    EXPECT_EQ(Runs("b8"), out.Row(0));
  }
}

TEST_F(FaxLimits, EveryFailedAllocationIsNoMemory) {
  for (uint32_t t4 : {0u, 1u}) {
    FaxImage image;
    image.compression = t4 ? 3 : 4;
    image.t4Options = t4;
    image.width = 1728;
    image.length = 0;
    image.strips = {Bits(t4 ? Cat({EOL, "1", W8}) : std::string(V0))};
    PlatformResetAllocationCount();
    ASSERT_EQ(0, DecodeRows(image).code);
    uint64_t allocations = PlatformAllocationCount();
    for (uint64_t k = 1; k <= allocations; ++k) {
      PlatformFailAllocation(k);
      EXPECT_EQ(test::kNoMemory, DecodeRows(image).code) << "allocation " << k;
      PlatformFailAllocation(0);
    }
  }
}

}  // namespace
