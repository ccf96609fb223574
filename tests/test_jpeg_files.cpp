// JPEG files through the exported functions: files libtiff writes (strips
// and tiles, YCbCr, RGB, grey and CMYK, both byte orders) give libtiff's
// own decoding in its RGB mode, every sample within 2; the stream's and the
// directory's rules give their codes; a strip cut short leaves its missing
// rows zero; and the design build refuses every JPEG file as unsupported.
#include <gtest/gtest.h>
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/bad_inputs.h"
#include "tests/support/builds.h"
#include "tests/support/reference_bitmap.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"

using namespace test;

namespace {

using Bytes = std::vector<uint8_t>;

// Not a multiple of the 16-pixel MCU either way, so that edge blocks count.
constexpr uint32_t kWidth = 45, kLength = 37;
constexpr uint32_t kTolerance = 2;  // per sample, against libjpeg-turbo's rounding

// A smooth picture with an edge and some texture, sample s of pixel (x, y).
uint8_t Sample(uint32_t x, uint32_t y, uint32_t s) {
  uint32_t v = x * 5 + y * 3 + s * 60 + ((x / 9 + y / 7) % 2) * 40 + (x * y * (s + 1)) % 7;
  return uint8_t(v > 255 ? 510 - v : v);
}

Bytes Samples(uint32_t width, uint32_t length, uint32_t spp) {
  Bytes out;
  for (uint32_t y = 0; y < length; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t s = 0; s < spp; ++s) out.push_back(Sample(x, y, s));
  return out;
}

Bytes Grey8() {
  TiffBuilder b = Described(kWidth, kLength, {8}, kPhotometricBlackIsZero);
  b.Strips({Samples(kWidth, kLength, 1)});
  return b.Build();
}

Bytes Rgb8() {
  TiffBuilder b = Described(kWidth, kLength, {8, 8, 8}, kPhotometricRgb);
  b.Strips({Samples(kWidth, kLength, 3)});
  return b.Build();
}

Bytes Cmyk8() {
  TiffBuilder b = Described(kWidth, kLength, {8, 8, 8, 8}, kPhotometricSeparated);
  b.Short(InkSet, {1}).Strips({Samples(kWidth, kLength, 4)});
  return b.Build();
}

struct Source {
  const char* name;
  Bytes (*make)();
};

const Source kSources[] = {{"rgb8", Rgb8}, {"grey8", Grey8}, {"cmyk8", Cmyk8}};

// tiffcp's JPEG: RGB goes to YCbCr 2 x 2 unless ":r" keeps it RGB; strips
// of 16 rows and one strip, tiles, big-endian.
const char* const kTiffcpOptions[] = {
    "-c jpeg:75 -r 16", "-c jpeg:r:75 -r 16", "-c jpeg:95 -r 64", "-c jpeg:75 -t -w 16 -l 16",
    "-c jpeg:75 -t -w 32 -l 32 -B", "-c jpeg:r -r 16 -B",
};

Bytes Tiffcp(const Bytes& in, const std::string& options) {
  ScratchDir dir;
  const std::string src = dir.path + "/in.tif", dst = dir.path + "/out.tif";
  EXPECT_TRUE(WriteBytes(src, in));
  const std::string command = "tiffcp " + options + " " + src + " " + dst + " 2>/dev/null";
  return std::system(command.c_str()) == 0 ? ReadFile(dst) : Bytes();
}

// The module's bitmap of file against libtiff's decoding of it.
void ExpectWithinLibtiff(const Bytes& file, const Image& image) {
  TiffDirectory dir;
  std::string error;
  ASSERT_TRUE(ReadFirstDirectory(file, &dir, &error)) << error;
  double exactShare = 0;
  EXPECT_TRUE(WithinLibtiff(image, RulesFor(dir), file, kTolerance, &exactShare));
  std::printf("  %.4f of the pixels exactly equal\n", exactShare);
}

class JpegFileTest : public LeakCheckedTest {};

TEST_F(JpegFileTest, LibtiffsFilesGiveLibtiffsPixels) {
  for (const Source& source : kSources) {
    for (const char* options : kTiffcpOptions) {
      SCOPED_TRACE(std::string(source.name) + ", tiffcp " + options);
      std::printf("%s, tiffcp %s\n", source.name, options);
      const Bytes file = Tiffcp(source.make(), options);
      ASSERT_FALSE(file.empty()) << "tiffcp failed";
      uint32_t width = 0, height = 0, dpi = 0;
      EXPECT_EQ(ByBuild<uint16_t>(kUnsupported, kOk), Info(file, &width, &height, &dpi));
      Image image;
      ASSERT_EQ(ByBuild<uint16_t>(kUnsupported, kOk), Convert(file, &image));
      if (!kExtendedBuild) continue;
      EXPECT_EQ(kWidth, width);
      EXPECT_EQ(kLength, height);
      ExpectWithinLibtiff(file, image);
    }
  }
}

// ---------------------------------------------------------------------------
// Files made here

// A whole JPEG datastream (tables inside) of the picture, by libjpeg.
Bytes Encode(uint32_t components, bool progressive, uint32_t width = kWidth, uint32_t length = kLength) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = width;
  c.image_height = length;
  c.input_components = int(components);
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  Bytes samples = Samples(width, length, components);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = &samples[size_t(c.next_scanline) * width * components];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  jpeg_destroy_compress(&c);
  return out;
}

// One strip of JPEG data under the given description.
Bytes JpegFile(std::initializer_list<uint32_t> bits, uint32_t photometric, const Bytes& strip) {
  TiffBuilder b = Described(kWidth, kLength, bits, photometric, kCompressionJpeg);
  b.Short(RowsPerStrip, {kLength}).Strips({strip});
  return b.Build();
}

// The entry of directory 0 for tag, or null.
const DirEntry* EntryOf(const Bytes& file, uint16_t tag) {
  static TiffDirectory dir;
  std::string error;
  if (!ReadFirstDirectory(file, &dir, &error)) return nullptr;
  return dir.Find(tag);
}

// tiffcp's grey file with its JPEGTables entry given another, unknown tag:
// abbreviated strips with no tables anywhere.
Bytes WithoutJpegTables() {
  Bytes file = Tiffcp(Grey8(), "-c jpeg -r 16");
  const DirEntry* e = EntryOf(file, kTagJpegTables);
  EXPECT_TRUE(e) << "tiffcp wrote no JPEGTables";
  if (!e) return file;
  file[e->offset] = 0xE8;  // little-endian 65000
  file[e->offset + 1] = 0xFD;
  return file;
}

// tiffcp's grey file with the count of its JPEGTables entry changed.
Bytes JpegTablesCounting(uint32_t count) {
  Bytes file = Tiffcp(Grey8(), "-c jpeg -r 16");
  const DirEntry* e = EntryOf(file, kTagJpegTables);
  EXPECT_TRUE(e) << "tiffcp wrote no JPEGTables";
  if (!e) return file;
  for (int i = 0; i < 4; ++i) file[e->offset + 4 + size_t(i)] = uint8_t(count >> (8 * i));
  return file;
}

// tiffcp's grey file with the first byte of its JPEGTables changed.
Bytes BrokenJpegTables() {
  Bytes file = Tiffcp(Grey8(), "-c jpeg -r 16");
  const DirEntry* e = EntryOf(file, kTagJpegTables);
  EXPECT_TRUE(e && e->count > 4) << "tiffcp wrote no JPEGTables";
  if (!e || e->count <= 4) return file;
  uint32_t at = 0;
  for (int i = 0; i < 4; ++i) at |= uint32_t(file[e->offset + 8 + size_t(i)]) << (8 * i);
  file[at] = 0x00;
  return file;
}

struct RuleCase {
  const char* name;
  Bytes (*make)();
  uint16_t code;       // the extended build's ConvertBufToBmp
  uint16_t infoCode;   // its GetImageInfo: it decodes nothing when the length is stated
  bool compare;        // with kOk: against libtiff
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

const RuleCase kRuleCases[] = {
    {"tables_in_the_strip_grey", [] { return JpegFile({8}, kPhotometricBlackIsZero, Encode(1, false)); }, kOk, kOk,
     true},
    {"tables_in_the_strip_ycbcr", [] { return JpegFile({8, 8, 8}, 6, Encode(3, false)); }, kOk, kOk, true},
    {"no_tables_anywhere", WithoutJpegTables, kCorrupt, kOk, false},
    {"jpeg_tables_not_a_datastream", BrokenJpegTables, kCorrupt, kOk, false},
    {"jpeg_tables_past_the_end", [] { return JpegTablesCounting(1u << 20); }, kCorrupt, kCorrupt, false},
    {"progressive", [] { return JpegFile({8}, kPhotometricBlackIsZero, Encode(1, true)); }, kUnsupported, kOk,
     false},
    {"grey_stream_in_an_rgb_image", [] { return JpegFile({8, 8, 8}, kPhotometricRgb, Encode(1, false)); }, kCorrupt,
     kOk, false},
    {"rgb_stream_in_a_grey_image", [] { return JpegFile({8}, kPhotometricBlackIsZero, Encode(3, false)); }, kCorrupt,
     kOk, false},
    {"sixteen_bits", [] { return JpegFile({16}, kPhotometricBlackIsZero, Encode(1, false)); }, kUnsupported, kOk,
     false},
    {"ycbcr_of_one_sample", [] { return JpegFile({8}, 6, Encode(1, false)); }, kUnsupported, kOk, false},
    {"frame_narrower_than_the_strip",
     [] { return JpegFile({8}, kPhotometricBlackIsZero, Encode(1, false, kWidth - 1)); }, kCorrupt, kOk, false},
    {"frame_taller_than_the_strip",
     [] { return JpegFile({8}, kPhotometricBlackIsZero, Encode(1, false, kWidth, kLength + 1)); }, kCorrupt, kOk,
     false},
    // Data that ends early: the rows below the frame stay zero.
    {"frame_shorter_than_the_strip",
     [] { return JpegFile({8}, kPhotometricBlackIsZero, Encode(1, false, kWidth, kLength - 9)); }, kOk, kOk, false},
    {"not_a_datastream", [] { return JpegFile({8}, kPhotometricBlackIsZero, Bytes(64, 0x55)); }, kCorrupt, kOk,
     false},
    {"strip_of_two_bytes", [] { return JpegFile({8}, kPhotometricBlackIsZero, Bytes{0xFF, 0xD8}); }, kOk, kOk,
     false},
};

class JpegRuleTest : public LeakCheckedTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(JpegRuleTest, GivesItsRuleCode) {
  const RuleCase& c = GetParam();
  const Bytes file = c.make();
  uint32_t width = 0, height = 0, dpi = 0;
  EXPECT_EQ(ByBuild<uint16_t>(kUnsupported, c.infoCode), Info(file, &width, &height, &dpi));
  Image image;
  ASSERT_EQ(ByBuild<uint16_t>(kUnsupported, c.code), Convert(file, &image));
  if (kExtendedBuild && c.code == kOk && c.compare) ExpectWithinLibtiff(file, image);
}

INSTANTIATE_TEST_SUITE_P(Rules, JpegRuleTest, ::testing::ValuesIn(kRuleCases),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// A strip cut anywhere ends the strip: never an error, the rows before the
// cut those of the whole strip, the rows after zero. Grey, so that no row
// depends on the rows below it.
TEST_F(JpegFileTest, AStripCutAnywhereEndsIt) {
  const Bytes stream = Encode(1, false);
  Image whole;
  ASSERT_EQ(ByBuild<uint16_t>(kUnsupported, kOk),
            Convert(JpegFile({8}, kPhotometricBlackIsZero, stream), &whole));
  if (!kExtendedBuild) return;
  uint32_t shortest = kLength;
  for (size_t cut = 2; cut < stream.size(); cut += 5) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(stream.size()) + " bytes");
    Image image;
    ASSERT_EQ(kOk, Convert(JpegFile({8}, kPhotometricBlackIsZero, Bytes(stream.begin(), stream.begin() + cut)),
                           &image));
    uint32_t y = 0;
    for (; y < kLength; ++y)
      if (std::memcmp(image.At(0, y), whole.At(0, y), size_t(kWidth) * 3) != 0) break;
    if (y < shortest) shortest = y;
    for (uint32_t rest = y; rest < kLength; ++rest)
      for (uint32_t x = 0; x < kWidth; ++x) ASSERT_EQ(0, image.At(x, rest)[0]) << "pixel " << x << "," << rest;
  }
  EXPECT_EQ(0u, shortest) << "no cut reached the first rows";
}

// A frame shorter than its strip: the rows below it zero, those in it
// decoded.
TEST_F(JpegFileTest, RowsBelowAShortFrameStayZero) {
  constexpr uint32_t kFrameRows = kLength - 9;
  const Bytes file = JpegFile({8}, kPhotometricBlackIsZero, Encode(1, false, kWidth, kFrameRows));
  Image image;
  ASSERT_EQ(ByBuild<uint16_t>(kUnsupported, kOk), Convert(file, &image));
  if (!kExtendedBuild) return;
  bool anyNonZero = false;
  for (uint32_t y = 0; y < kLength; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      if (y >= kFrameRows) {
        ASSERT_EQ(0, image.At(x, y)[0]) << "pixel " << x << "," << y;
      }
      anyNonZero = anyNonZero || image.At(x, y)[0] != 0;
    }
  EXPECT_TRUE(anyNonZero) << "the frame's rows were not decoded";
}

// Strips of 16 rows cut in the middle one: its missing rows zero, the
// strips after it whole.
TEST_F(JpegFileTest, ACutStripLeavesTheOthersWhole) {
  const Bytes file = Tiffcp(Grey8(), "-c jpeg -r 16");
  ASSERT_FALSE(file.empty()) << "tiffcp failed";
  Image whole;
  ASSERT_EQ(ByBuild<uint16_t>(kUnsupported, kOk), Convert(file, &whole));
  if (!kExtendedBuild) return;
  const DirEntry* counts = EntryOf(file, StripByteCounts);
  ASSERT_TRUE(counts && counts->values.size() == 3);
  // The byte counts are inline SHORTs or LONGs at an offset: cut the second.
  Bytes cut = file;
  const uint32_t second = counts->values[1] / 3;
  if (counts->type == SHORT && counts->count <= 2) FAIL() << "unexpected layout";
  uint32_t at = 0;
  for (int i = 0; i < 4; ++i) at |= uint32_t(file[counts->offset + 8 + size_t(i)]) << (8 * i);
  const uint32_t width = counts->type == SHORT ? 2 : 4;
  for (uint32_t i = 0; i < width; ++i) cut[at + width + i] = uint8_t(second >> (8 * i));
  Image image;
  ASSERT_EQ(kOk, Convert(cut, &image));
  for (uint32_t y = 0; y < kLength; ++y) {
    const bool same = std::memcmp(image.At(0, y), whole.At(0, y), size_t(kWidth) * 3) == 0;
    if (y < 16 || y >= 32) {
      EXPECT_TRUE(same) << "row " << y << " of a whole strip";
    }
    if (y >= 24 && y < 32) {
      EXPECT_EQ(0, image.At(kWidth / 2, y)[0]) << "row " << y << " beyond the cut";
    }
  }
}

}  // namespace
