// Orientation 2 to 8: the extended build shows the picture upright, in the
// size and resolution of the upright picture; the design build refuses
// every Orientation but 1. Files are written by libtiff (tiffcp, then
// tiffset for the Orientation entry) and compared with libtiff's decoding
// of the stored picture turned by the plain reference turn of
// tests/support/orientation_reference.h, and on a few with libtiff's own
// oriented reader.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "bitmap/converter.h"
#include "filter/cpu_features.h"
#include "filter/errors.h"
#include "tests/support/bad_inputs.h"
#include "tests/support/builds.h"
#include "tests/support/image_recipe.h"
#include "tests/support/orientation_reference.h"
#include "tests/support/reference_bitmap.h"
#include "tests/support/test_util.h"
#include "tests/support/select_image.h"
#include "tests/support/tiff_builder.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

using namespace test;

namespace {

using Bytes = std::vector<uint8_t>;

// tiffcp with options, then an Orientation entry of 1 added by tiffset, so
// that every file of the tests here has one to patch.
Bytes WrittenByLibtiff(const Bytes& in, const std::string& options) {
  ScratchDir dir;
  if (dir.path.empty()) return {};
  const std::string src = dir.path + "/in.tif", dst = dir.path + "/out.tif";
  if (!WriteBytes(src, in)) return {};
  const std::string command = "tiffcp " + options + " " + src + " " + dst + " 2>/dev/null && tiffset -s 274 1 " +
                              dst + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return {};
  return ReadFile(dst);
}

Bytes WithOrientation(Bytes file, uint32_t orientation) {
  EXPECT_TRUE(PatchTagValue(&file, Orientation, orientation));
  return file;
}

// The stored picture as libtiff decodes it under our conversion rules.
Image StoredPicture(const Bytes& file) {
  Image stored;
  std::string why;
  EXPECT_TRUE(DecodeWithLibtiff(WithOrientation(file, 1), &stored, &why)) << why;
  return stored;
}

// The bytes after each row's last pixel are never written.
::testing::AssertionResult PaddingUntouched(const Image& image) {
  for (uint32_t y = 0; y < image.height; ++y)
    for (size_t i = size_t(image.width) * 3; i < image.stride; ++i)
      if (image.pixels[size_t(y) * image.stride + i] != 0)
        return ::testing::AssertionFailure() << "padding of row " << y << " written";
  return ::testing::AssertionSuccess();
}

// Both calls on one file: the design build refuses a turned picture, the
// extended build gives the upright one, with its size and resolution.
void CheckTurned(const Bytes& file, uint32_t orientation, const Image& upright, uint32_t dpi) {
  SCOPED_TRACE("Orientation " + std::to_string(orientation));
  const uint16_t expected = orientation == 1 ? kOk : ByBuild(kCorrupt, kOk);
  uint32_t width = 0, height = 0, reported = 0;
  EXPECT_EQ(expected, Info(file, &width, &height, &reported));
  Image actual;
  ASSERT_EQ(expected, Convert(file, &actual));
  if (expected != kOk) return;
  EXPECT_EQ(upright.width, width);
  EXPECT_EQ(upright.height, height);
  EXPECT_EQ(dpi, reported);
  EXPECT_EQ(upright.width, actual.width);
  EXPECT_EQ(upright.height, actual.height);
  EXPECT_EQ(dpi, actual.dpi);
  EXPECT_TRUE(SamePixels(actual, upright));
  EXPECT_TRUE(PaddingUntouched(actual));
}

struct Kind {
  const char* name;
  uint32_t photometric;
  uint32_t bits;     // per sample
  uint32_t samples;
  const char* tiffcp;  // how libtiff writes it
};

// The bilevel picture as a fax page in Group 4 (one bit per pixel: the
// transposed bit blocks), the others through the bands of converted rows.
const Kind kKinds[] = {
    {"bilevel_g4", 0, 1, 1, "-c g4"},
    {"bilevel_raw", 1, 1, 1, "-c none"},
    {"grey8_lzw", 1, 8, 1, "-c lzw"},
    {"rgb8_raw", 2, 8, 3, "-c none"},
    {"palette8_packbits", 3, 8, 1, "-c packbits"},
};

struct Size {
  uint32_t width, length;
};

// Widths off multiples of 8 and 16, single rows and columns, and more rows
// than a band or a bit block holds, with a part-filled last one.
const Size kSizes[] = {{1, 1}, {1, 9}, {13, 1}, {13, 7}, {70, 19}, {203, 45}};

Bytes Picture(const Kind& k, const Size& s, std::mt19937& random) {
  ImageRecipe r;
  r.width = s.width;
  r.length = s.length;
  r.photometric = k.photometric;
  r.bitsPerSample.assign(k.samples, k.bits);
  if (k.samples > 1) r.samplesPerPixel = k.samples;
  RowPacker rows;
  for (uint32_t y = 0; y < s.length; ++y, rows.EndRow())
    for (uint32_t x = 0; x < s.width; ++x)
      for (uint32_t c = 0; c < k.samples; ++c) rows.Put(random() & ((1u << k.bits) - 1), k.bits);
  r.rows = rows.Bytes();
  if (k.photometric == kPhotometricPalette)
    for (uint32_t i = 0; i < 3u << k.bits; ++i) r.colorMap.push_back(random() & 0xFFFF);
  return r.Build();
}

class OrientationTest : public LeakCheckedTest, public ::testing::WithParamInterface<Kind> {};
class TurnedTest : public LeakCheckedTest {};

TEST_P(OrientationTest, EveryOrientationShowsTheStoredPictureUpright) {
  const Kind& k = GetParam();
  std::mt19937 random(uint32_t(&k - kKinds) + 7);
  for (const Size& s : kSizes) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.length) + (big ? " MM" : " II"));
      const Bytes file =
          WrittenByLibtiff(Picture(k, s, random), std::string(k.tiffcp) + " -r 5" + (big ? " -B" : " -L"));
      ASSERT_FALSE(file.empty()) << "tiffcp or tiffset failed";
      const Image stored = StoredPicture(file);
      for (uint32_t o = 1; o <= 8; ++o) CheckTurned(WithOrientation(file, o), o, TurnUpright(stored, o), 300);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OrientationTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// ConvertBufToBmp's decode with the converter held at one level.
uint16_t ConvertAt(const Bytes& file, SimdLevel level, Image* image) {
  SelectedImage selected(file);
  if (selected.code) return uint16_t(selected.code);
  CTiffDecoder* d = selected.decoder;
  d->pixelConverter = ConverterAtLevel(d->pixelConverter.family, level);
  BitmapResult result{};
  try {
    DecodeImage(d, &result);
  } catch (const CError& e) {
    return uint16_t(e.code);
  }
  TakeBitmap(result, image);
  return 0;
}

// The rows a turn takes from the converters are written by every vector
// level the processor has, into the band of converted rows as into the DIB.
TEST_P(OrientationTest, EveryInstructionSetLevelTurnsAlike) {
  const Kind& k = GetParam();
  std::mt19937 random(uint32_t(&k - kKinds) + 17);
  const Bytes file = WrittenByLibtiff(Picture(k, {203, 45}, random), std::string(k.tiffcp) + " -r 5");
  ASSERT_FALSE(file.empty());
  const Image stored = StoredPicture(file);
  for (uint32_t o = 2; o <= 8; ++o) {
    const Bytes turned = WithOrientation(file, o);
    for (uint32_t l = SIMD_PLAIN; l <= BestSimdLevel(); ++l) {
      SCOPED_TRACE("Orientation " + std::to_string(o) + ", level " + std::to_string(l));
      Image image;
      const uint16_t code = ConvertAt(turned, SimdLevel(l), &image);
      ASSERT_EQ(ByBuild(kCorrupt, kOk), code);
      if (code != kOk) continue;
      EXPECT_TRUE(SamePixels(image, TurnUpright(stored, o)));
      EXPECT_TRUE(PaddingUntouched(image));
    }
  }
}

// libtiff's oriented reader agrees where it turns: it flips by the side of
// stored row 0 for every value and transposes for none, so for 5 to 8 its
// picture transposed is ours for 5 and 7, and for 6 and 8 each other's.
TEST_F(TurnedTest, LibtiffsOrientedReaderAgrees) {
  std::mt19937 random(3);
  for (const Kind& k : {kKinds[2], kKinds[3]}) {
    const Bytes file = WrittenByLibtiff(Picture(k, {13, 7}, random), "-c none");
    ASSERT_FALSE(file.empty());
    for (uint32_t o = 1; o <= 8; ++o) {
      SCOPED_TRACE(std::string(k.name) + ", Orientation " + std::to_string(o));
      const Bytes turned = WithOrientation(file, o);
      Image ours;
      const uint16_t code = Convert(turned, &ours);
      ASSERT_EQ(o == 1 ? kOk : ByBuild(kCorrupt, kOk), code);
      if (code != kOk) continue;
      const uint32_t theirs = o == 6 ? 8 : o == 8 ? 6 : o;
      Image rgba;
      std::string error;
      ASSERT_TRUE(LibtiffOrientedRgba(WithOrientation(file, theirs), &rgba, &error)) << error;
      EXPECT_TRUE(SamePixels(ours, o >= 5 ? TurnUpright(rgba, 5) : rgba));
    }
  }
}

// The resolution of a picture on its side is YResolution's: its rows run
// along the stored columns. Without a YResolution it is XResolution's, by
// the same rules (centimetres, 300 when absent, 96 for 0).
TEST_F(TurnedTest, ResolutionFollowsTheBitmapsRows) {
  struct Case {
    const char* name;
    uint32_t orientation;
    std::function<void(TiffBuilder&)> resolution;
    uint32_t dpi;  // extended build
  } cases[] = {
      {"upright: X", 1, [](TiffBuilder& b) { b.Rational(XResolution, 100, 1).Rational(YResolution, 200, 1); }, 100},
      {"flipped: X", 3, [](TiffBuilder& b) { b.Rational(XResolution, 100, 1).Rational(YResolution, 200, 1); }, 100},
      {"5: Y", 5, [](TiffBuilder& b) { b.Rational(XResolution, 100, 1).Rational(YResolution, 200, 1); }, 200},
      {"6: Y in centimetres", 6,
       [](TiffBuilder& b) { b.Rational(XResolution, 100, 1).Rational(YResolution, 300, 1).Short(ResolutionUnit, {3}); },
       762},
      {"7: Y of 1/2 is 96", 7, [](TiffBuilder& b) { b.Rational(XResolution, 100, 1).Rational(YResolution, 1, 2); }, 96},
      {"8: no Y, X", 8, [](TiffBuilder& b) { b.Rational(XResolution, 150, 1); }, 150},
      {"8: Y as LONG is no Y", 8, [](TiffBuilder& b) { b.Rational(XResolution, 150, 1).Long(YResolution, {600}); },
       150},
      {"6: neither, 300", 6, [](TiffBuilder&) {}, 300},
      {"6: Y only", 6, [](TiffBuilder& b) { b.Rational(YResolution, 400, 1); }, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder b = Described(5, 3, {8}, 1);
    b.Strips({Pack(5, 3, 8, [](uint32_t x, uint32_t y) { return 40 * y + x; })});
    b.Short(Orientation, {c.orientation});
    c.resolution(b);
    const Bytes file = b.Build();
    uint32_t size[2] = {}, dpi = 0;
    Bytes copy = file;
    const uint16_t code = GetImageInfo(copy.data(), copy.size(), size, &dpi);
    ASSERT_EQ(c.orientation == 1 ? kOk : ByBuild(kCorrupt, kOk), code);
    if (code != kOk) continue;
    EXPECT_EQ(c.dpi, dpi);
    EXPECT_EQ(c.orientation >= 5 ? 3u : 5u, size[0]);
    EXPECT_EQ(c.orientation >= 5 ? 5u : 3u, size[1]);
    Image image;
    ASSERT_EQ(kOk, Convert(file, &image));
    EXPECT_EQ(c.dpi, image.dpi);
  }
}

// Values TIFF does not define are refused by both builds, from the tags.
TEST_F(TurnedTest, UndefinedOrientationsAreCorrupt) {
  for (uint32_t value : {0u, 9u, 65535u}) {
    SCOPED_TRACE(value);
    const Bytes file = [&] {
      TiffBuilder b = Described(4, 2, {8}, 1);
      b.Short(Orientation, {value}).Strips({Bytes(8, 7)});
      return b.Build();
    }();
    uint32_t w, h, dpi;
    EXPECT_EQ(kCorrupt, Info(file, &w, &h, &dpi));
    EXPECT_EQ(kCorrupt, Convert(file));
  }
}

// A fax page of unstated length stored on its side: the rows are counted
// first, the counted length becomes the bitmap's width (and is written
// back), and the page is turned as if its length had been stated.
TEST_F(TurnedTest, UnstatedLengthIsCountedThenTurned) {
  std::mt19937 random(11);
  const Bytes file = WrittenByLibtiff(Picture(kKinds[0], {37, 23}, random), "-c g4");
  ASSERT_FALSE(file.empty());
  for (uint32_t o : {2u, 6u, 8u}) {
    SCOPED_TRACE(o);
    const Bytes stated = WithOrientation(file, o);
    Bytes unstated = stated;
    ASSERT_TRUE(PatchTagValue(&unstated, ImageLength, 0));
    uint32_t width = 0, height = 0, dpi = 0;
    const uint16_t expected = ByBuild(kCorrupt, kOk);
    EXPECT_EQ(expected, Info(unstated, &width, &height, &dpi));
    Image counted, reference;
    Bytes buffer = unstated;
    ASSERT_EQ(expected, ConvertInPlace(buffer, &counted));
    if (expected != kOk) continue;
    EXPECT_EQ(o >= 5 ? 23u : 37u, width);
    EXPECT_EQ(o >= 5 ? 37u : 23u, height);
    TiffDirectory written;
    std::string error;
    ASSERT_TRUE(ReadFirstDirectory(buffer, &written, &error)) << error;
    EXPECT_EQ(23u, written.Find(ImageLength)->scalar) << "the counted length is written back";
    ASSERT_EQ(kOk, Convert(stated, &reference));
    EXPECT_TRUE(SamePixels(counted, reference));
  }
}

}  // namespace
