// Deflate strips through the exported functions: files zlib and libtiff
// write give the bitmap of the same image uncompressed (whose conversion
// the corpus and libtiff tests pin), the stream's rules give their codes,
// and the design build refuses every Deflate file as unsupported.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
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

constexpr uint32_t kWidth = 13, kLength = 9;

// 8-bit grey rows with some structure, so that matches and literals mix.
Bytes GreyRows(uint32_t rows) {
  Bytes out;
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) out.push_back(uint8_t((x * 7 + y * 13 + (x * y) % 5) * 3));
  return out;
}

Bytes Zlib(const Bytes& data, int level = Z_DEFAULT_COMPRESSION) {
  uLongf size = compressBound(uLong(data.size()));
  Bytes out(size);
  EXPECT_EQ(Z_OK, compress2(out.data(), &size, data.data(), uLong(data.size()), level));
  out.resize(size);
  return out;
}

// A kWidth x kLength grey image whose strips (rowsPerStrip rows each) are
// the given bytes, under the given compression.
Bytes GreyFile(const std::vector<Bytes>& strips, uint32_t compression, uint32_t rowsPerStrip = kLength,
               bool big = false) {
  TiffBuilder b = Described(kWidth, kLength, {8}, kPhotometricBlackIsZero, compression, big);
  b.Short(RowsPerStrip, {rowsPerStrip}).Rational(XResolution, 150, 1);
  b.Strips(strips);
  return b.Build();
}

Bytes PlainGrey() { return GreyFile({GreyRows(kLength)}, kCompressionNone); }

Bytes DeflateGrey(const Bytes& stream, uint32_t compression = kCompressionDeflate) {
  return GreyFile({stream}, compression);
}

// The uncompressed image with the rows from `from` on zero.
Image PlainWithRowsZeroFrom(uint32_t from) {
  Bytes rows = GreyRows(kLength);
  std::fill(rows.begin() + size_t(from) * kWidth, rows.end(), 0);
  Image image;
  EXPECT_EQ(kOk, Convert(GreyFile({rows}, kCompressionNone), &image));
  return image;
}

// ---------------------------------------------------------------------------
// Files libtiff writes

// An image of each kind, uncompressed, for tiffcp to recode.
struct Source {
  const char* name;
  Bytes (*make)();
};

Bytes Rgb8() {
  TiffBuilder b = Described(kWidth, kLength, {8, 8, 8}, kPhotometricRgb);
  Bytes rows;
  for (uint32_t i = 0; i < kWidth * kLength * 3; ++i) rows.push_back(uint8_t(i * 37 / 5));
  b.Strips({rows});
  return b.Build();
}

Bytes Grey16Big() {
  TiffBuilder b = Described(kWidth, kLength, {16}, kPhotometricBlackIsZero, kCompressionNone, true);
  Bytes rows;
  for (uint32_t i = 0; i < kWidth * kLength; ++i) rows.insert(rows.end(), {uint8_t(i * 3), uint8_t(i * 11)});
  b.Strips({rows});
  return b.Build();
}

Bytes Bilevel() {
  constexpr uint32_t kPageWidth = 77, kPageLength = 20;
  TiffBuilder b = Described(kPageWidth, kPageLength, {1}, kPhotometricWhiteIsZero);
  b.Strips({Pack(kPageWidth, kPageLength, 1, [](uint32_t x, uint32_t y) { return (x / 5 + y / 3) % 4 == 0; })});
  return b.Build();
}

Bytes Palette4() {
  TiffBuilder b = Described(kWidth, kLength, {4}, kPhotometricPalette);
  std::vector<uint32_t> map(3 * 16);
  for (uint32_t i = 0; i < map.size(); ++i) map[i] = i * 1361;
  b.Tag(ColorMap, SHORT, map);
  b.Strips({Pack(kWidth, kLength, 4, [](uint32_t x, uint32_t y) { return (x + 3 * y) % 16; })});
  return b.Build();
}

const Source kSources[] = {
    {"grey8", PlainGrey}, {"rgb8", Rgb8}, {"grey16_big_endian", Grey16Big},
    {"bilevel", Bilevel}, {"palette4", Palette4},
};

// tiffcp writes Deflate at its default level and at 9, with and without
// Predictor 2, in one strip and in several.
const char* const kTiffcpOptions[] = {"-c zip", "-c zip:p9", "-c zip:2", "-c zip -r 2", "-c zip:2 -r 1"};

Bytes Tiffcp(const Bytes& in, const std::string& options) {
  ScratchDir dir;
  const std::string src = dir.path + "/in.tif", dst = dir.path + "/out.tif";
  EXPECT_TRUE(WriteBytes(src, in));
  const std::string command = "tiffcp " + options + " " + src + " " + dst + " 2>/dev/null";
  return std::system(command.c_str()) == 0 ? ReadFile(dst) : Bytes();
}

class DeflateFileTest : public LeakCheckedTest {};

TEST_F(DeflateFileTest, LibtiffsFilesGiveTheUncompressedBitmap) {
  for (const Source& source : kSources) {
    const Bytes plain = source.make();
    Image expected;
    ASSERT_EQ(kOk, Convert(plain, &expected)) << source.name;
    for (const char* options : kTiffcpOptions) {
      // Predictor 2 is read for 8-, 16- and 32-bit samples only.
      if (std::string(options).find(":2") != std::string::npos &&
          (source.make == Bilevel || source.make == Palette4))
        continue;
      SCOPED_TRACE(std::string(source.name) + ", tiffcp " + options);
      Bytes coded = Tiffcp(plain, options);
      ASSERT_FALSE(coded.empty()) << "tiffcp failed";
      for (uint32_t compression : {uint32_t(kCompressionDeflate), uint32_t(kCompressionAdobeDeflate)}) {
        Bytes file = coded;
        ASSERT_TRUE(PatchTagValue(&file, Compression, compression));
        Image image;
        uint32_t width = 0, height = 0, dpi = 0;
        EXPECT_EQ(ByBuild<uint16_t>(kUnsupported, kOk), Info(file, &width, &height, &dpi));
        ASSERT_EQ(ByBuild<uint16_t>(kUnsupported, kOk), Convert(file, &image));
        if (!kExtendedBuild) continue;
        EXPECT_EQ(expected.width, width);
        EXPECT_EQ(expected.height, height);
        EXPECT_TRUE(image.pixels == expected.pixels) << "the bitmap differs from the uncompressed file's";
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The stream's rules

// The grey image's zlib stream with one change.
Bytes Stream(void (*change)(Bytes*)) {
  Bytes stream = Zlib(GreyRows(kLength));
  change(&stream);
  return stream;
}

struct StreamCase {
  const char* name;
  Bytes (*make)();
  uint16_t code;          // the extended build's, from both functions where it differs not
  uint16_t infoCode;      // GetImageInfo's: it decodes nothing when the length is stated
  uint32_t rowsDecoded;   // with kOk: the rows that hold the image, the rest zero
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

const StreamCase kStreamCases[] = {
    {"whole_stream", [] { return DeflateGrey(Zlib(GreyRows(kLength))); }, kOk, kOk, kLength},
    {"stored_blocks", [] { return DeflateGrey(Zlib(GreyRows(kLength), Z_NO_COMPRESSION)); }, kOk, kOk, kLength},
    {"header_check_fails", [] { return DeflateGrey(Stream([](Bytes* s) { (*s)[1] ^= 1; })); }, kCorrupt, kOk, 0},
    {"method_not_8", [] {
       return DeflateGrey(Stream([](Bytes* s) {
         (*s)[0] = 0x77;  // CM 7, CINFO 7
         (*s)[1] = uint8_t(31 - (0x77 * 256) % 31);
       }));
     }, kCorrupt, kOk, 0},
    {"window_above_32k", [] {
       return DeflateGrey(Stream([](Bytes* s) {
         (*s)[0] = 0x88;  // CM 8, CINFO 8
         (*s)[1] = uint8_t(31 - (0x88 * 256) % 31);
       }));
     }, kCorrupt, kOk, 0},
    {"preset_dictionary", [] {
       return DeflateGrey(Stream([](Bytes* s) {
         uint32_t flg = 0x20;  // FDICT
         flg += 31 - ((uint32_t((*s)[0]) * 256 + flg) % 31);
         (*s)[1] = uint8_t(flg);
       }));
     }, kCorrupt, kOk, 0},
    {"adler_mismatch", [] { return DeflateGrey(Stream([](Bytes* s) { s->back() ^= 0x40; })); }, kCorrupt, kOk, 0},
    {"adler_cut_off", [] { return DeflateGrey(Stream([](Bytes* s) { s->resize(s->size() - 2); })); }, kOk, kOk,
     kLength},
    {"bytes_after_the_stream", [] {
       return DeflateGrey(Stream([](Bytes* s) { s->insert(s->end(), {1, 2, 3, 4, 5}); }));
     }, kOk, kOk, kLength},
    {"more_rows_than_the_strip", [] {
       // Rows beyond the strip's are never written, and their data never read.
       Bytes rows = GreyRows(kLength);
       rows.resize(rows.size() + 5 * kWidth, 0x55);
       return DeflateGrey(Zlib(rows));
     }, kOk, kOk, kLength},
    {"stream_of_four_rows", [] {
       // The final block and its good Adler-32 end the strip after 4 rows.
       Bytes rows = GreyRows(4);
       return DeflateGrey(Zlib(rows));
     }, kOk, kOk, 4},
    {"strip_of_no_bytes", [] { return GreyFile({Bytes()}, kCompressionDeflate); }, kOk, kOk, 0},
    {"predictor_on_4_bits", [] {
       TiffBuilder b = Described(kWidth, kLength, {4}, kPhotometricBlackIsZero, kCompressionDeflate);
       b.Short(Predictor, {2}).Strips({Zlib(Bytes(7 * kLength, 0x12))});
       return b.Build();
     }, kUnsupported, kOk, 0},
    {"distance_before_the_output", [] {
       // A fixed block: literal 'A', then a match of length 3 at distance 2.
       Bytes s = {0x78, 0x01};
       // BFINAL 1, BTYPE 01; 'A' = 0x41 -> code 0x30 + 0x41 (8 bits); length 3
       // = code 257 (7 bits 0000001); distance 2 = code 1 (5 bits 00001).
       uint64_t bits = 0;
       int n = 0;
       auto put = [&](uint32_t v, int count) { bits |= uint64_t(v) << n; n += count; };
       auto code = [&](uint32_t c, int count) {
         for (int i = count; i-- > 0;) put((c >> i) & 1, 1);
       };
       put(1, 1);
       put(1, 2);
       code(0x30 + 0x41, 8);
       code(1, 7);
       code(1, 5);
       for (; n > 0; n -= 8, bits >>= 8) s.push_back(uint8_t(bits));
       return DeflateGrey(s);
     }, kCorrupt, kOk, 0},
};

class DeflateStreamTest : public LeakCheckedTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(DeflateStreamTest, GivesItsRuleCode) {
  const StreamCase& c = GetParam();
  const Bytes file = c.make();
  uint32_t width = 0, height = 0, dpi = 0;
  EXPECT_EQ(ByBuild<uint16_t>(kUnsupported, c.infoCode), Info(file, &width, &height, &dpi));
  Image image;
  const uint16_t code = Convert(file, &image);
  ASSERT_EQ(ByBuild<uint16_t>(kUnsupported, c.code), code);
  if (code != kOk) return;
  Image expected = PlainWithRowsZeroFrom(c.rowsDecoded);
  EXPECT_TRUE(image.pixels == expected.pixels) << "rows differ from the first " << c.rowsDecoded
                                                << " of the image with the rest zero";
}

INSTANTIATE_TEST_SUITE_P(Rules, DeflateStreamTest, ::testing::ValuesIn(kStreamCases),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// A stream cut anywhere ends the strip: never an error, never a row that
// was not decoded, and the rows before the cut as they are.
TEST_F(DeflateFileTest, AStreamCutAnywhereEndsTheStrip) {
  const Bytes stream = Zlib(GreyRows(kLength), 9);
  Image whole;
  ASSERT_EQ(ByBuild<uint16_t>(kUnsupported, kOk), Convert(DeflateGrey(stream), &whole));
  if (!kExtendedBuild) return;
  for (size_t cut = 3; cut + 4 < stream.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(stream.size()) + " bytes");
    Image image;
    ASSERT_EQ(kOk, Convert(DeflateGrey(Bytes(stream.begin(), stream.begin() + cut)), &image));
    // Each row is the whole image's or zero from some point on.
    for (uint32_t y = 0; y < kLength; ++y)
      for (uint32_t x = 0; x < kWidth; ++x) {
        const uint8_t* got = image.At(x, y);
        const uint8_t* want = whole.At(x, y);
        if (got[0] != want[0]) {
          ASSERT_EQ(0, got[0]) << x << "," << y;
          for (uint32_t later = y * kWidth + x; later < kWidth * kLength; ++later)
            ASSERT_EQ(0, image.At(later % kWidth, later / kWidth)[0]) << "a decoded pixel after a missing one";
          y = kLength;
          break;
        }
      }
  }
}

// Each strip is its own stream: strips of one row each, and a stream that
// runs short in one strip leaves only that strip's rows zero.
TEST_F(DeflateFileTest, EachStripIsItsOwnStream) {
  const Bytes rows = GreyRows(kLength);
  std::vector<Bytes> strips;
  for (uint32_t y = 0; y < kLength; ++y) strips.push_back(Zlib(Bytes(rows.begin() + y * kWidth, rows.begin() + (y + 1) * kWidth)));
  strips[4].resize(2 + 1);  // its header and a byte: nothing decoded
  Image image;
  for (bool big : {false, true}) {
    ASSERT_EQ(ByBuild<uint16_t>(kUnsupported, kOk), Convert(GreyFile(strips, kCompressionDeflate, 1, big), &image));
    if (!kExtendedBuild) continue;
    for (uint32_t y = 0; y < kLength; ++y)
      EXPECT_EQ(y == 4 ? 0 : rows[y * kWidth + 5], image.At(5, y)[0]) << "row " << y;
  }
}

}  // namespace
