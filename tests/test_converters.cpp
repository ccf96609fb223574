// The pixel converters, end to end through ConvertBufToBmp on uncompressed
// images: every fast and general path of the grey/palette, RGB and CMYK
// converters, deep samples in both byte orders, extra samples, and the
// layouts the converters refuse rather than read past a row; and the
// converter slot, whose contents the layout check must vouch for.
#include <functional>
#include <random>
#include <string>

#include "bitmap/bitmap.h"
#include "bitmap/converter.h"
#include "filter/errors.h"
#include "platform/test_hooks.h"
#include "tests/support/image_recipe.h"
#include "tests/support/reference_bitmap.h"
#include "tests/support/select_image.h"
#include "tests/support/test_util.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

namespace {

using test::ImageRecipe;
using test::RowPacker;

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

void PrintTo(const Rgb& c, std::ostream* os) { *os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")"; }

Rgb Grey(uint8_t v) { return Rgb{v, v, v}; }
const Rgb kWhite = Grey(255), kBlack = Grey(0);

// Rows from one list of samples per pixel, each with its size; a row ends
// after `width` pixels.
std::vector<uint8_t> Pack(uint32_t width, const std::vector<uint32_t>& bits,
                          const std::vector<std::vector<uint64_t>>& pixels, bool littleEndian) {
  RowPacker p;
  for (size_t i = 0; i < pixels.size(); ++i) {
    for (size_t s = 0; s < bits.size(); ++s) p.Put(pixels[i][s], bits[s], littleEndian);
    if ((i + 1) % width == 0) p.EndRow();
  }
  return p.Bytes();
}

struct PixelCase {
  const char* name;
  ImageRecipe recipe;
  std::vector<Rgb> expected;  // row after row
};

void PrintTo(const PixelCase& c, std::ostream* os) { *os << c.name; }

// An image whose rows are packed from samples.
ImageRecipe Samples(uint32_t photometric, std::vector<uint32_t> bits, uint32_t width,
                    std::vector<std::vector<uint64_t>> pixels, bool bigEndian = true) {
  ImageRecipe r;
  r.bigEndian = bigEndian;
  r.photometric = photometric;
  r.bitsPerSample = bits;
  r.width = width;
  r.length = uint32_t(pixels.size() / width);
  r.rows = Pack(width, bits, pixels, !bigEndian);
  return r;
}

ImageRecipe WithRows(ImageRecipe r, std::vector<uint8_t> rows) {
  r.rows = std::move(rows);
  return r;
}

ImageRecipe WithColorMap(ImageRecipe r, std::vector<uint32_t> map) {
  r.colorMap = std::move(map);
  return r;
}

ImageRecipe WithFillOrder(ImageRecipe r, uint32_t fillOrder) {
  r.fillOrder = fillOrder;
  return r;
}

// A ColorMap of m entries whose colour i is (red i+1, green 255-i, blue 0x42),
// high bytes, so any entry tells where it came from.
std::vector<uint32_t> Palette(uint32_t m) {
  std::vector<uint32_t> map(3 * m);
  for (uint32_t i = 0; i < m; ++i) {
    map[i] = ((i + 1) & 0xFF) << 8 | 0x77;
    map[m + i] = (255 - (i & 0xFF)) << 8;
    map[2 * m + i] = 0x42FF;
  }
  return map;
}
Rgb PaletteColour(uint32_t i) { return Rgb{uint8_t(i + 1), uint8_t(255 - i), 0x42}; }

ImageRecipe Bilevel(uint32_t photometric, uint32_t width, std::vector<uint8_t> rows) {
  ImageRecipe r;
  r.photometric = photometric;
  r.bitsPerSample = {1};
  r.width = width;
  r.length = uint32_t(rows.size() / ((width + 7) / 8));
  r.rows = std::move(rows);
  return r;
}

std::vector<Rgb> FromBits(const char* bits, Rgb zero, Rgb one) {
  std::vector<Rgb> out;
  for (const char* p = bits; *p; ++p)
    if (*p != ' ') out.push_back(*p == '1' ? one : zero);
  return out;
}

const uint64_t k16 = 65535;

std::vector<PixelCase> IndexedCases() {
  return {
      // 1 bit: whole bytes through the expansion table, then a part byte;
      // each row starts on its own byte; unused low bits are ignored.
      {"OneBitRowsStartOnTheirOwnByte", Bilevel(1, 10, {0xB2, 0x7F, 0x4D, 0x80}),
       FromBits("1011001001 0100110110", kBlack, kWhite)},
      {"OneBitWhiteIsZeroWideRow", Bilevel(0, 21, {0xA5, 0x3C, 0xF8}),
       FromBits("10100101 00111100 11111", kWhite, kBlack)},
      {"OneBitFillOrderTwoReadAsStored", WithFillOrder(Bilevel(1, 8, {0xC1}), 2),
       FromBits("11000001", kBlack, kWhite)},
      // 4 bits: high nibble first; the odd width's low nibble is ignored.
      {"FourBitPaletteOddWidth", WithColorMap(WithRows(Samples(3, {4}, 3, {{2}, {15}, {5}}), {0x2F, 0x5A}), Palette(16)),
       {PaletteColour(2), PaletteColour(15), PaletteColour(5)}},
      // 8 bits.
      {"EightBitWhiteIsZero", Samples(0, {8}, 4, {{0}, {1}, {128}, {255}}), {Grey(255), Grey(254), Grey(127), Grey(0)}},
      {"EightBitPaletteFullColorMap", WithColorMap(Samples(3, {8}, 3, {{0}, {7}, {200}}), Palette(256)),
       {PaletteColour(0), PaletteColour(7), PaletteColour(200)}},
      // A ColorMap shorter than the table is not used by the fast path: the
      // palette falls back to the inverted ramp.
      {"EightBitPaletteShortColorMapUsesRamp", WithColorMap(Samples(3, {8}, 3, {{0}, {3}, {200}}), Palette(4)),
       {Grey(255), Grey(252), Grey(55)}},
      // General path: samples below M come from the ColorMap, others from the table.
      {"PaletteExtraSampleUsesColorMapBelowM",
       WithColorMap(Samples(3, {8, 8}, 4, {{1, 9}, {3, 9}, {4, 9}, {200, 9}}), Palette(4)),
       {PaletteColour(1), PaletteColour(3), Grey(251), Grey(55)}},
      {"TwoBitGrey", Samples(1, {2}, 5, {{0}, {1}, {2}, {3}, {2}}), {Grey(0), Grey(85), Grey(170), Grey(255), Grey(170)}},
      {"EightBitGreyWithExtraSample", Samples(1, {8, 8}, 2, {{10, 99}, {200, 7}}), {Grey(10), Grey(200)}},
      // Deep samples by their top byte, read by value in either byte order.
      {"SixteenBitGreyBigEndian", Samples(1, {16}, 3, {{k16}, {300}, {0x1234}}), {Grey(255), Grey(1), Grey(0x12)}},
      {"SixteenBitGreyLittleEndian", Samples(1, {16}, 3, {{k16}, {300}, {0x1234}}, false),
       {Grey(255), Grey(1), Grey(0x12)}},
      {"TwentyFourBitGreyLittleEndian", Samples(1, {24}, 2, {{0x80FF01}, {0x0102FF}}, false), {Grey(0x80), Grey(1)}},
      {"TwelveBitGreyLittleEndianIsBitString", Samples(1, {12}, 2, {{0xABC}, {0x123}}, false), {Grey(0xAB), Grey(0x12)}},
      // No table for deep palettes: values at or above M are black.
      {"SixteenBitPaletteLittleEndian", WithColorMap(Samples(3, {16}, 4, {{2}, {3}, {4}, {k16}}, false), Palette(4)),
       {PaletteColour(2), PaletteColour(3), kBlack, kBlack}},
  };
}

std::vector<PixelCase> RgbCases() {
  return {
      {"EightBit", Samples(2, {8, 8, 8}, 2, {{10, 20, 30}, {255, 0, 128}}), {Rgb{10, 20, 30}, Rgb{255, 0, 128}}},
      {"EightBitWithAlpha", Samples(2, {8, 8, 8, 8}, 2, {{1, 2, 3, 99}, {4, 5, 6, 77}}), {Rgb{1, 2, 3}, Rgb{4, 5, 6}}},
      {"SixteenBitBigEndian", Samples(2, {16, 16, 16}, 1, {{k16, 32768, 0x4000}}), {Rgb{254, 127, 63}}},
      {"SixteenBitLittleEndian", Samples(2, {16, 16, 16}, 1, {{k16, 32768, 0x4000}}, false), {Rgb{254, 127, 63}}},
      {"TwentyFourBitLittleEndian", Samples(2, {24, 24, 24}, 1, {{0xFFFFFF, 0x800000, 0x400000}}, false),
       {Rgb{254, 127, 63}}},
      {"OneBit", Samples(2, {1, 1, 1}, 3, {{1, 1, 1}, {1, 0, 1}, {0, 0, 0}}), {Grey(127), Rgb{127, 0, 127}, kBlack}},
      {"FiveSixFive", Samples(2, {5, 6, 5}, 2, {{31, 63, 16}, {0, 32, 31}}), {Rgb{247, 251, 127}, Rgb{0, 127, 247}}},
      // Differing sizes with a 4-bit extra sample: pixels of 28 bits.
      {"FourBitExtraSample", Samples(2, {8, 8, 8, 4}, 3, {{10, 20, 30, 15}, {40, 50, 60, 0}, {255, 128, 1, 9}}),
       {Rgb{9, 19, 29}, Rgb{39, 49, 59}, Rgb{254, 127, 0}}},
      // A 16-bit little-endian channel that does not start on a byte.
      {"UnalignedLittleEndianChannel", Samples(2, {4, 16, 4}, 2, {{15, 32768, 8}, {1, 0x4000, 0}}, false),
       {Rgb{239, 127, 127}, Rgb{15, 63, 0}}},
      {"FiftySixBitChannels", Samples(2, {56, 56, 56}, 1, {{(uint64_t(1) << 56) - 1, uint64_t(1) << 55, 0}}),
       {Rgb{254, 127, 0}}},
  };
}

std::vector<PixelCase> CmykCases() {
  return {
      {"EightBit", Samples(5, {8, 8, 8, 8}, 4, {{0, 0, 0, 0}, {255, 0, 0, 0}, {10, 20, 30, 255}, {1, 0, 0, 128}}),
       {kWhite, Rgb{0, 255, 255}, kBlack, Rgb{126, 127, 127}}},
      // An extra sample sends 8-bit CMYK to the floating-point path.
      {"EightBitExtraSample",
       Samples(5, {8, 8, 8, 8, 8}, 3, {{0, 0, 0, 0, 9}, {255, 0, 0, 0, 9}, {1, 0, 0, 128, 9}}),
       {kWhite, Rgb{0, 255, 255}, Rgb{127, 127, 127}}},
      {"OneBit", Samples(5, {1, 1, 1, 1}, 3, {{0, 0, 0, 1}, {1, 0, 0, 0}, {1, 1, 1, 1}}),
       {Grey(127), Rgb{127, 255, 255}, Grey(63)}},
      {"MixedSizes", Samples(5, {8, 4, 8, 8}, 1, {{0, 8, 0, 0}}), {Rgb{255, 127, 255}}},
      {"SixteenBitLittleEndian", Samples(5, {16, 16, 16, 16}, 1, {{32768, 0, 0, 0}}, false), {Rgb{127, 255, 255}}},
  };
}

class ConverterTest : public test::LeakCheckedTest, public ::testing::WithParamInterface<PixelCase> {};

TEST_P(ConverterTest, Pixels) {
  const PixelCase& c = GetParam();
  test::Image image;
  ASSERT_EQ(test::kOk, test::Convert(c.recipe.Build(), &image));
  ASSERT_EQ(c.recipe.width, image.width);
  ASSERT_EQ(c.expected.size(), size_t(image.width) * image.height);
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x) {
      const uint8_t* p = image.At(x, y);
      EXPECT_EQ(c.expected[size_t(y) * image.width + x], (Rgb{p[2], p[1], p[0]})) << "pixel " << x << "," << y;
    }
}

auto Name = [](const ::testing::TestParamInfo<PixelCase>& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Indexed, ConverterTest, ::testing::ValuesIn(IndexedCases()), Name);
INSTANTIATE_TEST_SUITE_P(Rgb, ConverterTest, ::testing::ValuesIn(RgbCases()), Name);
INSTANTIATE_TEST_SUITE_P(Cmyk, ConverterTest, ::testing::ValuesIn(CmykCases()), Name);

// The whole-byte layouts that real files hold, each taken by a fast path,
// against the oracle (libtiff's samples, the rules written afresh): random
// samples, both byte orders, rows read in place (one strip) and copied
// (strips of one row), and widths on both sides of every step the fast
// paths take (4 and 5 pixels, and the last six pixels of a row, which are
// never done in vector steps).
struct WideLayout {
  const char* name;
  uint32_t photometric;
  std::vector<uint32_t> bits;
  std::vector<uint32_t> extraSamples;
};

const WideLayout kWideLayouts[] = {
    {"Bilevel", 0, {1}, {}},
    {"Grey4", 1, {4}, {}},
    {"Grey8", 1, {8}, {}},
    {"Palette8", 3, {8}, {}},
    {"GreyAlpha8", 1, {8, 8}, {2}},
    {"PaletteExtra8", 3, {8, 8}, {0}},
    {"Grey16", 1, {16}, {}},
    {"GreyAlpha16", 0, {16, 16}, {2}},
    {"Rgb8", 2, {8, 8, 8}, {}},
    {"Rgba8", 2, {8, 8, 8, 8}, {2}},
    {"RgbTwoExtra8", 2, {8, 8, 8, 8, 8}, {0, 0}},
    {"Rgb16", 2, {16, 16, 16}, {}},
    {"Rgba16", 2, {16, 16, 16, 16}, {2}},
    {"Cmyk8", 5, {8, 8, 8, 8}, {}},
    {"CmykExtra8", 5, {8, 8, 8, 8, 8}, {0}},
    {"Cmyk16", 5, {16, 16, 16, 16}, {}},
    {"CmykExtra16", 5, {16, 16, 16, 16, 16}, {0}},
};

void PrintTo(const WideLayout& l, std::ostream* os) { *os << l.name; }

class FastPathTest : public test::LeakCheckedTest, public ::testing::WithParamInterface<WideLayout> {};

TEST_P(FastPathTest, MatchesTheOracle) {
  const WideLayout& l = GetParam();
  const uint32_t widths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 17, 29, 64, 67};
  std::mt19937_64 random(uint32_t(&l - kWideLayouts) + 1);
  for (bool big : {false, true})
    for (uint32_t rowsPerStrip : {0u, 1u})
      for (uint32_t width : widths) {
        SCOPED_TRACE(std::string(big ? "big-endian" : "little-endian") + ", width " +
                     std::to_string(width) + (rowsPerStrip ? ", strips of one row" : ", one strip"));
        ImageRecipe r;
        r.bigEndian = big;
        r.width = width;
        r.length = 3;
        r.photometric = l.photometric;
        r.bitsPerSample = l.bits;
        r.samplesPerPixel = uint32_t(l.bits.size());
        r.extraSamples = l.extraSamples;
        r.rowsPerStrip = rowsPerStrip;
        RowPacker rows;
        for (uint32_t y = 0; y < r.length; ++y, rows.EndRow())
          for (uint32_t x = 0; x < width; ++x)
            for (uint32_t bits : l.bits) rows.Put(random() & ((uint64_t(1) << bits) - 1), bits, !big);
        r.rows = rows.Bytes();
        if (l.photometric == 3)
          for (uint32_t i = 0; i < 3u << l.bits[0]; ++i) r.colorMap.push_back(uint32_t(random() & 0xFFFF));
        std::vector<uint8_t> file = r.Build();
        test::Image expected, actual;
        std::string why;
        ASSERT_TRUE(test::DecodeWithLibtiff(file, &expected, &why)) << why;
        ASSERT_EQ(test::kOk, test::Convert(file, &actual));
        EXPECT_TRUE(test::SamePixels(actual, expected));
        // The bytes after each row's last pixel are never written.
        for (uint32_t y = 0; y < actual.height; ++y)
          for (uint32_t i = 3 * width; i < actual.stride; ++i)
            ASSERT_EQ(0, actual.pixels[size_t(y) * actual.stride + i]) << "padding of row " << y;
      }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FastPathTest, ::testing::ValuesIn(kWideLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// 8-bit CMYK without extra samples, every pair of a colour and a black
// value, against the integer rule: (255 - C)(255 - K) / 255, rounded down.
// The width takes the vector steps and a tail.
TEST_F(ConverterTest, EightBitCmykEveryPairOfSamples) {
  ImageRecipe r;
  r.width = 256;
  r.length = 256;
  r.photometric = 5;
  r.bitsPerSample.assign(4, 8);
  r.samplesPerPixel = 4;
  for (uint32_t black = 0; black < 256; ++black)
    for (uint32_t x = 0; x < 256; ++x)
      r.rows.insert(r.rows.end(), {uint8_t(x), uint8_t(255 - x), uint8_t(x ^ 1), uint8_t(black)});
  test::Image image;
  ASSERT_EQ(test::kOk, test::Convert(r.Build(), &image));
  auto rule = [](uint32_t c, uint32_t k) { return uint8_t((255 - c) * (255 - k) / 255); };
  uint64_t differing = 0;
  for (uint32_t k = 0; k < 256; ++k)
    for (uint32_t x = 0; x < 256; ++x) {
      const uint8_t* p = image.At(x, k);
      if (p[2] != rule(x, k) || p[1] != rule(255 - x, k) || p[0] != rule(x ^ 1, k)) ++differing;
    }
  EXPECT_EQ(0u, differing);
}

// 8- and 16-bit CMYK with extra samples is computed in integers, not in the
// doubles of the general rule; the two agree because every step of the
// double arithmetic is exact. Checked here against the rule itself: every
// pair of colour and black values for 8 bits, and for 16 bits every colour
// value against black values at the ends and around the byte boundaries.
uint8_t CmykRule(uint32_t colour, uint32_t black, uint32_t bits) {
  double power = double(uint32_t(1) << bits);
  double light = 255.0 * (1.0 - double(black) / power);
  return uint8_t(int32_t((1.0 - double(colour) / power) * light));
}

TEST_F(ConverterTest, WholeByteCmykEqualsTheFloatingPointRule) {
  struct Case {
    uint32_t bits;
    std::vector<uint32_t> blacks;
  };
  std::vector<uint32_t> allBytes(256);
  for (uint32_t i = 0; i < 256; ++i) allBytes[i] = i;
  const Case cases[] = {
      {8, allBytes},
      {16, {0, 1, 2, 127, 128, 255, 256, 257, 0x7FFF, 0x8000, 0x8001, 0xFEFF, 0xFF00, 0xFFFE, 0xFFFF}},
  };
  for (const Case& c : cases)
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::to_string(c.bits) + " bits, " + (big ? "big-endian" : "little-endian"));
      uint32_t colours = 1u << c.bits;
      ImageRecipe r;
      r.bigEndian = big;
      r.width = colours;
      r.length = uint32_t(c.blacks.size());
      r.photometric = 5;
      r.bitsPerSample.assign(5, c.bits);
      r.samplesPerPixel = 5;
      r.extraSamples = {0};
      // Row y: black blacks[y]; pixel x: cyan x, magenta and yellow from
      // the other end, so that all three channels see every value.
      RowPacker rows;
      for (uint32_t black : c.blacks) {
        for (uint32_t x = 0; x < colours; ++x)
          rows.Put(x, c.bits, !big).Put(colours - 1 - x, c.bits, !big).Put(x ^ 1, c.bits, !big)
              .Put(black, c.bits, !big).Put(0x5A, c.bits, !big);
        rows.EndRow();
      }
      r.rows = rows.Bytes();
      test::Image image;
      ASSERT_EQ(test::kOk, test::Convert(r.Build(), &image));
      uint64_t differing = 0;
      for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < colours; ++x) {
          const uint8_t* p = image.At(x, y);
          uint32_t black = c.blacks[y];
          if (p[2] != CmykRule(x, black, c.bits) || p[1] != CmykRule(colours - 1 - x, black, c.bits) ||
              p[0] != CmykRule(x ^ 1, black, c.bits))
            ++differing;
        }
      EXPECT_EQ(0u, differing);
    }
}

// Layouts whose pixels the converter cannot read within the row or the
// BitsPerSample list, or whose channels its arithmetic cannot hold, are
// refused before a bitmap exists; GetImageInfo, which converts nothing, still
// reports the size.
TEST_F(ConverterTest, UnreadableLayoutsAreRefused) {
  auto withSamples = [](ImageRecipe r, uint32_t n) {
    r.samplesPerPixel = n;
    return r;
  };
  const struct {
    const char* name;
    ImageRecipe recipe;
    uint16_t code;
  } cases[] = {
      {"CMYK with three samples", Samples(5, {8, 8, 8}, 2, {{1, 2, 3}, {4, 5, 6}}), test::kCorrupt},
      {"CMYK list shorter than its channels", Samples(5, {8, 4}, 2, {{1, 2}, {3, 4}}), test::kCorrupt},
      {"RGB cut to one sample", withSamples(Samples(2, {8, 8, 8}, 2, {{1, 2, 3}, {4, 5, 6}}), 1), test::kCorrupt},
      {"extra samples overlapping the channels", withSamples(Samples(2, {8, 8, 16}, 2, {{1, 2, 3}, {4, 5, 6}}), 4),
       test::kCorrupt},
      {"grey sample of 64 bits", Samples(1, {64}, 1, {{1}}), test::kUnsupported},
      {"RGB channel of 57 bits", Samples(2, {8, 57, 8}, 1, {{1, 2, 3}}), test::kUnsupported},
      {"CMYK channels of 32 bits", Samples(5, {32, 32, 32, 32}, 1, {{1, 2, 3, 4}}), test::kUnsupported},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> file = c.recipe.Build();
    EXPECT_EQ(c.code, test::Convert(file)) << c.name;
    uint32_t w = 0, h = 0, dpi = 0;
    EXPECT_EQ(test::kOk, test::Info(file, &w, &h, &dpi)) << c.name;
  }
}

// A converter the layout check does not know stops the decode with
// ERR_INTERNAL before a bitmap exists: its needs cannot be taken from a slot
// that was not filled by the choice, so the check fails rather than being
// passed over. Each case changes one field of the genuine choice for an
// 8-bit RGB image, which on its own converts.
int foreignRuns = 0;
void ForeignConverter(CTiffDecoder*) { ++foreignRuns; }

TEST_F(ConverterTest, AConverterTheLayoutCheckDoesNotKnowIsRefused) {
  const std::vector<uint8_t> file = Samples(2, {8, 8, 8}, 2, {{1, 2, 3}, {4, 5, 6}}).Build();
  const struct {
    const char* name;
    std::function<void(ConverterChoice*)> change;
    uint16_t code;
  } cases[] = {
      {"the choice as made", [](ConverterChoice*) {}, test::kOk},
      {"a function of no family", [](ConverterChoice* c) { c->convert = ForeignConverter; }, test::kInternal},
      {"another family's function", [](ConverterChoice* c) { c->convert = ConvertIndexed; }, test::kInternal},
      {"a family beyond the known", [](ConverterChoice* c) { c->family = ConverterFamily(CONVERTER_CMYK + 1); },
       test::kInternal},
      {"no family", [](ConverterChoice* c) { c->family = CONVERTER_NONE; }, test::kInternal},
      {"fewer channels than it reads", [](ConverterChoice* c) { c->channels = 1; }, test::kInternal},
      {"wider channels than it holds", [](ConverterChoice* c) { c->maxBits = 64; }, test::kInternal},
      {"a level beyond the ladder", [](ConverterChoice* c) { c->level = SimdLevel(kSimdLevels); },
       test::kInternal},
      {"an empty slot", [](ConverterChoice* c) { *c = ConverterChoice{}; }, test::kInternal},
  };
  for (const auto& c : cases) {
    test::SelectedImage selected(file);
    ASSERT_EQ(0, selected.code) << c.name;
    CTiffDecoder* d = selected.decoder;
    ASSERT_EQ(CONVERTER_RGB, d->pixelConverter.family);
    c.change(&d->pixelConverter);
    foreignRuns = 0;
    const int64_t bitmaps = PlatformLiveBitmaps();
    BitmapResult result{};
    uint16_t code = 0;
    try {
      DecodeImage(d, &result);
    } catch (const CError& e) {
      code = uint16_t(e.code);
    }
    EXPECT_EQ(c.code, code) << c.name;
    EXPECT_EQ(0, foreignRuns) << c.name;
    if (code == 0) {
      test::Image image;
      test::TakeBitmap(result, &image);
    }
    EXPECT_EQ(bitmaps, PlatformLiveBitmaps()) << c.name;
  }
}

}  // namespace
