// The bitmap header, the colour table and its three sources, and the DIB
// section: its size rules, its failures and the hand-over to the caller.
#include <cstring>

#include "bitmap/bitmap.h"
#include "filter/errors.h"
#include "filter/heap.h"
#include "platform/test_hooks.h"
#include "tests/support/image_recipe.h"
#include "tests/support/test_util.h"
#include "tiff/decoder.h"

#include "include/balu_tif.h"

namespace {

using test::ImageRecipe;

struct Rgb {
  uint8_t r, g, b;
};

Rgb Grey(uint8_t v) { return Rgb{v, v, v}; }

uint32_t* HeapCopy(const std::vector<uint32_t>& values) {
  if (values.empty()) return nullptr;
  auto* block = static_cast<uint32_t*>(ModuleAlloc(values.size() * 4, HEAP_ZERO_MEMORY));
  std::memcpy(block, values.data(), values.size() * 4);
  return block;
}

// A decoder holding just the description the bitmap code reads; its arrays
// come from the module heap, so destroying it frees them.
struct DecoderFields {
  DecoderFields(uint32_t bits = 1, uint32_t extraBits = 0, uint32_t photometric_ = 1,
                uint32_t compression_ = 1, std::vector<uint32_t> map = {},
                std::vector<uint32_t> grayCurve = {}, uint32_t grayUnit = 2)
      : bitsPerPixel(bits), extraBitsPerPixel(extraBits), photometric(photometric_),
        compression(compression_), colorMap(std::move(map)), curve(std::move(grayCurve)),
        unit(grayUnit) {}
  uint32_t bitsPerPixel, extraBitsPerPixel, photometric, compression;
  std::vector<uint32_t> colorMap, curve;
  uint32_t unit;
};

CTiffDecoder* MakeDecoder(const DecoderFields& f) {
  CTiffDecoder* d = new CTiffDecoder;
  ResetDecoder(d);
  d->imageWidth = 3;
  d->imageLength = 2;
  d->bitsPerPixel = d->bitsPerSample = f.bitsPerPixel;
  d->extraBitsPerPixel = f.extraBitsPerPixel;
  d->photometric = f.photometric;
  d->compression = f.compression;
  d->colorMap = HeapCopy(f.colorMap);
  d->colorMapCount = uint32_t(f.colorMap.size());
  d->colorMapEntries = d->colorMapCount / 3;
  d->grayResponseCurve = HeapCopy(f.curve);
  d->grayResponseCurveCount = uint32_t(f.curve.size());
  d->grayResponseUnit = f.unit;
  return d;
}

int32_t CodeOf(void (*step)(CTiffDecoder*), CTiffDecoder* d) {
  try {
    step(d);
  } catch (const CError& e) {
    return e.code;
  }
  return 0;
}

class BitmapTest : public test::LeakCheckedTest {};

// ---- Colour table -------------------------------------------------------------

struct TableCase {
  const char* name;
  DecoderFields fields;
  uint32_t entries;                        // N
  std::vector<std::pair<int, Rgb>> spots;  // entries checked by value
};

std::vector<uint32_t> Map(std::vector<uint32_t> red, std::vector<uint32_t> green, std::vector<uint32_t> blue) {
  red.insert(red.end(), green.begin(), green.end());
  red.insert(red.end(), blue.begin(), blue.end());
  return red;
}

const TableCase kTableCases[] = {
    // Linear ramp and its inversion rules.
    {"WhiteIsZeroRamp", {1, 0, 0, 1}, 2, {{0, Grey(255)}, {1, Grey(0)}}},
    {"BlackIsZeroRamp", {1, 0, 1, 1}, 2, {{0, Grey(0)}, {1, Grey(255)}}},
    {"WhiteIsZeroFax", {1, 0, 0, 3}, 2, {{0, Grey(255)}, {1, Grey(0)}}},
    {"BlackIsZeroFax", {1, 0, 1, 3}, 2, {{0, Grey(0)}, {1, Grey(255)}}},
    {"PaletteWithoutMapInverted", {1, 0, 3, 1}, 2, {{0, Grey(255)}, {1, Grey(0)}}},
    {"PaletteWithoutMapFaxNotInverted", {1, 0, 3, 4}, 2, {{0, Grey(0)}, {1, Grey(255)}}},
    {"ThreeBitBlackIsZero", {3, 0, 1, 1}, 8,
     {{0, Grey(0)}, {1, Grey(36)}, {2, Grey(72)}, {3, Grey(109)}, {4, Grey(145)}, {5, Grey(182)},
      {6, Grey(218)}, {7, Grey(255)}}},
    {"ThreeBitWhiteIsZero", {3, 0, 0, 1}, 8,
     {{0, Grey(255)}, {1, Grey(219)}, {2, Grey(183)}, {3, Grey(146)}, {4, Grey(110)}, {5, Grey(73)},
      {6, Grey(37)}, {7, Grey(0)}}},
    {"SixteenBitGreyHas256", {16, 0, 1, 1}, 256, {{0, Grey(0)}, {1, Grey(1)}, {128, Grey(128)}, {255, Grey(255)}}},
    {"ExtraBitsNotCounted", {16, 8, 1, 1}, 256, {{3, Grey(3)}}},
    {"RgbEightBitHasNone", {24, 0, 2, 1}, 0, {}},
    {"DeepPaletteHasNone", {16, 0, 3, 1}, 0, {}},
    {"RgbOneBitHasEight", {3, 0, 2, 1}, 8, {{0, Grey(255)}, {7, Grey(0)}}},
    // ColorMap: high bytes, green and blue runs found by M, not by N.
    {"ColorMapLongerThanNeeded",
     {1, 0, 3, 1, Map({0x1100, 0x2200, 0x3300, 0x4400}, {0x5500, 0x6600, 0x7700, 0x8800}, {0x99FF, 0xAA00, 0xBB00, 0xCC00})},
     2, {{0, Rgb{0x11, 0x55, 0x99}}, {1, Rgb{0x22, 0x66, 0xAA}}}},
    {"ColorMapLowByteOfQuotient", {1, 0, 3, 1, Map({0x12345, 0}, {0, 0}, {0, 0})}, 2, {{0, Rgb{0x23, 0, 0}}}},
    {"ColorMapShorterFallsToCurve",
     {2, 0, 1, 1, Map({0xFF00, 0xFF00}, {0xFF00, 0xFF00}, {0xFF00, 0xFF00}), {0, 100, 200, 300}}, 4,
     {{0, Grey(0)}, {1, Grey(127)}, {2, Grey(255)}, {3, Grey(126)}}},
    // GrayResponseCurve: scale 2 x 10^unit, inversion against the photometric sense.
    {"CurveBlackIsZero", {1, 0, 1, 1, {}, {0, 200}}, 2, {{0, Grey(0)}, {1, Grey(255)}}},
    {"CurveWhiteIsZeroInverted", {1, 0, 0, 1, {}, {0, 200}}, 2, {{0, Grey(255)}, {1, Grey(0)}}},
    {"CurveFallingBlackIsZeroInverted", {1, 0, 1, 1, {}, {200, 0}}, 2, {{0, Grey(0)}, {1, Grey(255)}}},
    {"CurveFallingWhiteIsZero", {1, 0, 0, 1, {}, {200, 0}}, 2, {{0, Grey(255)}, {1, Grey(0)}}},
    {"CurvePaletteNeverInverted", {1, 0, 3, 1, {}, {0, 200}}, 2, {{0, Grey(0)}, {1, Grey(255)}}},
    {"CurveAboveScaleKeepsLowByte", {1, 0, 1, 1, {}, {0, 300}}, 2, {{1, Grey(126)}}},
    {"CurveInvertedWraps", {1, 0, 1, 1, {}, {300, 0}}, 2, {{0, Grey(129)}, {1, Grey(255)}}},
    {"CurveUnitZero", {1, 0, 1, 1, {}, {0, 1}, 0}, 2, {{1, Grey(127)}}},
    {"CurveScaleWraps", {1, 0, 1, 1, {}, {0, 16777215}, 10}, 2, {{1, Grey(1)}}},
    {"CurveProductWraps", {1, 0, 1, 1, {}, {0, 0x01010102}}, 2, {{1, Grey(1)}}},
    {"CurveShorterFallsToRamp", {2, 0, 1, 1, {}, {0, 200}}, 4, {{1, Grey(85)}, {3, Grey(255)}}},
};

class ColourTableTest : public BitmapTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(ColourTableTest, Entries) {
  const TableCase& c = GetParam();
  CTiffDecoder* d = MakeDecoder(c.fields);
  std::memset(d->dibInfo.bmiColors, 0x5A, sizeof d->dibInfo.bmiColors);  // stale entries must go
  ASSERT_EQ(0, CodeOf(PrepareBitmapHeader, d));
  const BITMAPINFOHEADER& h = d->dibInfo.bmiHeader;
  EXPECT_EQ(40u, h.biSize);
  EXPECT_EQ(3, h.biWidth);
  EXPECT_EQ(-2, h.biHeight);
  EXPECT_EQ(1, h.biPlanes);
  EXPECT_EQ(BI_RGB, h.biCompression);
  EXPECT_EQ(0u, h.biClrUsed);
  const RGBQUAD* table = d->dibInfo.bmiColors;
  for (const auto& spot : c.spots) {
    const RGBQUAD& e = table[spot.first];
    EXPECT_EQ(spot.second.r, e.rgbRed) << "entry " << spot.first;
    EXPECT_EQ(spot.second.g, e.rgbGreen) << "entry " << spot.first;
    EXPECT_EQ(spot.second.b, e.rgbBlue) << "entry " << spot.first;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    const RGBQUAD& e = table[i];
    EXPECT_EQ(0, e.rgbReserved) << "entry " << i;
    if (i >= c.entries) {
      EXPECT_EQ(0, e.rgbRed | e.rgbGreen | e.rgbBlue) << "entry " << i << " beyond N";
    }
  }
  DestroyDecoder(d);
}

INSTANTIATE_TEST_SUITE_P(Sources, ColourTableTest, ::testing::ValuesIn(kTableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The two divisions by zero are refused; a source that applies first avoids them.
TEST_F(BitmapTest, DivisionsByZeroAreRefused) {
  struct {
    const char* name;
    DecoderFields fields;
    int32_t code;
  } cases[] = {
      {"one-entry ramp", {8, 8, 1, 1}, ERR_INTERNAL},
      {"one-entry table from a ColorMap", {8, 8, 3, 1, Map({0x100}, {0}, {0})}, 0},
      {"one-entry table from a curve", {8, 8, 1, 1, {}, {100}}, 0},
      {"curve unit 30", {1, 0, 1, 1, {}, {0, 200}, 30}, 0},
      {"curve unit 31", {1, 0, 1, 1, {}, {0, 200}, 31}, ERR_INTERNAL},
      {"curve unit 65535", {1, 0, 1, 1, {}, {0, 200}, 65535}, ERR_INTERNAL},
      {"curve unit 2^32-1", {1, 0, 1, 1, {}, {0, 200}, 0xFFFFFFFF}, ERR_INTERNAL},
      {"unit ignored without a curve", {1, 0, 1, 1, {}, {}, 31}, 0},
  };
  for (const auto& c : cases) {
    CTiffDecoder* d = MakeDecoder(c.fields);
    EXPECT_EQ(c.code, CodeOf(PrepareBitmapHeader, d)) << c.name;
    DestroyDecoder(d);
  }
}

// The same refusals through the exported function; GetImageInfo of a stated
// length decodes nothing and is unaffected.
TEST_F(BitmapTest, RefusalsThroughTheFilter) {
  ImageRecipe oneEntry;  // grey whose only sample size is 0 beside an 8-bit extra sample
  oneEntry.bitsPerSample = {0, 8};
  oneEntry.rows = {7};
  ImageRecipe badUnit;
  badUnit.grayResponseCurve = std::vector<uint32_t>(256, 1);
  badUnit.grayResponseUnit = 31;
  badUnit.rows = {7};
  const std::pair<const char*, const ImageRecipe*> cases[] = {
      {"one-entry ramp", &oneEntry}, {"curve unit 31", &badUnit}};
  for (const auto& c : cases) {
    std::vector<uint8_t> file = c.second->Build();
    EXPECT_EQ(test::kInternal, test::Convert(file)) << c.first;
    uint32_t w = 0, h = 0, dpi = 0;
    EXPECT_EQ(test::kOk, test::Info(file, &w, &h, &dpi)) << c.first;
  }
}

// ---- DIB section ----------------------------------------------------------------

TEST_F(BitmapTest, RowsAreStridedToWholeWords) {
  const struct {
    uint32_t width, stride;
  } cases[] = {{1, 4}, {2, 8}, {3, 12}, {4, 12}, {5, 16}, {7, 24}};
  for (const auto& c : cases) {
    ImageRecipe r;
    r.width = c.width;
    r.length = 2;
    for (uint32_t i = 0; i < 2 * c.width; ++i) r.rows.push_back(uint8_t(10 + i));
    test::Image image;
    ASSERT_EQ(test::kOk, test::Convert(r.Build(), &image)) << "width " << c.width;
    EXPECT_EQ(c.stride, image.stride) << "width " << c.width;
    EXPECT_EQ(10 + c.width, image.At(0, 1)[0]) << "second row's first pixel, width " << c.width;
    EXPECT_EQ(9 + 2 * c.width, image.At(c.width - 1, 1)[2]) << "last pixel, width " << c.width;
    EXPECT_EQ(300u, image.dpi);
  }
}

// Every allocation of a conversion, the DIB section's included, may fail:
// the call then says ERR_NO_MEMORY and leaves no block and no bitmap.
TEST_F(BitmapTest, EveryAllocationFailureIsNoMemory) {
  ImageRecipe r;
  r.width = 9;
  r.length = 3;
  r.rows.assign(27, 0x42);
  std::vector<uint8_t> file = r.Build();
  PlatformResetAllocationCount();
  ASSERT_EQ(test::kOk, test::Convert(file));
  uint64_t allocations = PlatformAllocationCount();
  ASSERT_GT(allocations, 0u);
  for (uint64_t n = 1; n <= allocations; ++n) {
    int64_t bitmaps = PlatformLiveBitmaps();
    std::vector<uint8_t> copy(file);
    PlatformFailAllocation(n);
    BitmapResult result;
    uint16_t code = ConvertBufToBmp(&result, copy.data(), copy.size());
    PlatformFailAllocation(0);
    EXPECT_EQ(test::kNoMemory, code) << "allocation " << n << " of " << allocations;
    EXPECT_EQ(nullptr, result.handle);
    EXPECT_EQ(bitmaps, PlatformLiveBitmaps());
  }
}

// Too large for a DIB section: width and length that a LONG cannot hold are
// refused, not wrapped into a bottom-up or negative-width header; a size the
// platform cannot allocate fails the same way.
TEST_F(BitmapTest, HugeImagesAreNoMemory) {
  const struct {
    uint32_t width, length;
  } cases[] = {
      {1000000, 2000},   // 6 GB of pixels
      {0x80000000u, 1},  // wider than biWidth holds
  };
  for (const auto& c : cases) {
    ImageRecipe r;
    r.width = c.width;
    r.length = c.length;
    r.bitsPerSample = {1};
    r.rows.assign(64, 0xF0);  // the rest of the rows stay zero
    EXPECT_EQ(test::kNoMemory, test::Convert(r.Build())) << c.width << " x " << c.length;
  }
}

TEST_F(BitmapTest, HeaderNeverWrapsSizes) {
  const struct {
    uint32_t width, length;
    LONG biWidth, biHeight;
  } cases[] = {
      {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, -0x7FFFFFFF},
      {0x80000000u, 0x80000000u, 0, 0},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0},
  };
  for (const auto& c : cases) {
    CTiffDecoder* d = MakeDecoder({});
    d->imageWidth = c.width;
    d->imageLength = c.length;
    ASSERT_EQ(0, CodeOf(PrepareBitmapHeader, d));
    EXPECT_EQ(c.biWidth, d->dibInfo.bmiHeader.biWidth);
    EXPECT_EQ(c.biHeight, d->dibInfo.bmiHeader.biHeight);
    DestroyDecoder(d);
  }
}

void CreateWithoutResult(CTiffDecoder* d) {
  BitmapResult result{};
  CreateOutputBitmap(d, &result);
}

// A length beyond what -biHeight holds (here one the strip driver counted,
// after the header was prepared) must not reach CreateDIBSection: 0xFFFFFFFF
// as a LONG is -1, which would make a one-row bottom-up bitmap that the
// converter then overruns.
TEST_F(BitmapTest, CountedLengthBeyondLongIsRefused) {
  CTiffDecoder* d = MakeDecoder({});
  d->pixelConverter = ChooseConverterFor(CONVERTER_INDEXED);
  d->imageWidth = 1;
  d->bytesPerRow = 1;
  d->rowBufferSize = 16;
  d->rowBuffer = static_cast<uint8_t*>(ModuleAlloc(16, HEAP_ZERO_MEMORY));
  ASSERT_EQ(0, CodeOf(PrepareBitmapHeader, d));
  d->imageLength = 0xFFFFFFFFu;
  d->dibInfo.bmiHeader.biHeight = -LONG(d->imageLength);  // as a wrapping caller would leave it
  int64_t bitmaps = PlatformLiveBitmaps();
  EXPECT_EQ(ERR_NO_MEMORY, CodeOf(CreateWithoutResult, d));
  EXPECT_EQ(nullptr, d->dibHandle);
  EXPECT_EQ(bitmaps, PlatformLiveBitmaps());
  DestroyDecoder(d);
}

// An empty converter slot, or a row buffer shorter than the rows the
// converter would read, is an internal fault found before anything is created.
TEST_F(BitmapTest, ImpossibleStatesAreInternal) {
  CTiffDecoder* d = MakeDecoder({8, 0, 1, 1});
  d->pixelConverter = ChooseConverterFor(CONVERTER_INDEXED);
  d->bytesPerRow = 3;
  d->rowBufferSize = 5;  // two rows need 6
  d->rowBuffer = static_cast<uint8_t*>(ModuleAlloc(5, HEAP_ZERO_MEMORY));
  ASSERT_EQ(0, CodeOf(PrepareBitmapHeader, d));
  EXPECT_EQ(ERR_INTERNAL, CodeOf(CreateWithoutResult, d));
  d->pixelConverter = ConverterChoice{};
  EXPECT_EQ(ERR_INTERNAL, CodeOf(CreateWithoutResult, d));
  EXPECT_EQ(nullptr, d->dibHandle);
  DestroyDecoder(d);
}

// After the hand-over the bitmap is the caller's: the result names it, the
// decoder forgets it, and destroying the decoder leaves it alive.
TEST_F(BitmapTest, HandOverLeavesTheBitmapToTheCaller) {
  CTiffDecoder* d = MakeDecoder({8, 0, 1, 1});
  d->pixelConverter = ChooseConverterFor(CONVERTER_INDEXED);
  d->dpiX = 72;
  d->bytesPerRow = 3;
  d->rowBufferSize = 6;
  d->rowBuffer = static_cast<uint8_t*>(ModuleAlloc(6, HEAP_ZERO_MEMORY));
  for (int i = 0; i < 6; ++i) d->rowBuffer[i] = uint8_t(40 * i);
  ASSERT_EQ(0, CodeOf(PrepareBitmapHeader, d));
  BitmapResult result{};
  CreateOutputBitmap(d, &result);
  EXPECT_EQ(nullptr, d->dibHandle);
  EXPECT_EQ(3u, result.width);
  EXPECT_EQ(2u, result.height);
  EXPECT_EQ(72u, result.dpi);
  DestroyDecoder(d);
  DIBSECTION ds;
  ASSERT_EQ(int32_t(sizeof ds), GetObject(result.handle, sizeof ds, &ds));
  EXPECT_EQ(24, ds.dsBm.bmBitsPixel);
  EXPECT_EQ(-2, ds.dsBmih.biHeight);
  EXPECT_EQ(200, static_cast<const uint8_t*>(ds.dsBm.bmBits)[ds.dsBm.bmWidthBytes + 6]);
  EXPECT_EQ(TRUE, DeleteObject(result.handle));
}

}  // namespace
