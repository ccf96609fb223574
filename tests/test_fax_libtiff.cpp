// Differential tests of the fax decoders: pages written by real encoders
// (libtiff's tiffcp and fax2tiff, Pillow through libtiff for modified
// Huffman) in every coding, both fill orders and both byte orders, in one
// strip and in many, decoded by our strip decoders and compared bit for bit
// with the uncompressed original and with libtiff's own decoding.
//
// The sources are a synthetic page holding every white and black run
// length from 0 to 2700 (beyond the largest make-up code, 2560, so runs
// take several make-up codes) and a rendered page of text, rules, a circle,
// a dithered gradient and noise, at several widths. Together they use every
// code of the run tables and every two-dimensional mode but uncompressed.
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codecs/fax.h"
#include "tests/fax_support.h"
#include "tests/support/oracle.h"

using namespace faxtest;

namespace {

struct Source {
  std::string name;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rows;  // packed, 1 = black
  std::string path;           // the uncompressed TIFF
};

void SetRun(std::vector<uint8_t>& rows, size_t bytesPerRow, uint32_t y, uint32_t x, uint32_t n) {
  for (uint32_t i = x; i < x + n; ++i) rows[y * bytesPerRow + i / 8] |= uint8_t(0x80 >> (i % 8));
}

// Rows of white L + black (W - L) for every L, rows of black L, white L,
// black rest, and rows of random runs, mostly short, from a fixed seed.
Source RunLengthPage() {
  Source s;
  s.name = "runs2700";
  s.width = 2700;
  const uint32_t w = s.width;
  const size_t bpr = (w + 7) / 8;
  std::vector<std::vector<uint32_t>> layouts;  // alternating runs, white first
  for (uint32_t l = 0; l <= w; ++l) layouts.push_back({l, w - l});
  for (uint32_t l = 1; 2 * l <= w; ++l) layouts.push_back({0, l, l, w - 2 * l});
  std::mt19937 rng(20240611);
  for (int y = 0; y < 400; ++y) {
    std::vector<uint32_t> runs;
    uint32_t used = 0;
    while (used < w) {
      uint32_t n = rng() % 8 == 0 ? rng() % 3000 : rng() % 12;
      n = std::min(n, w - used);
      runs.push_back(n);
      used += n;
    }
    layouts.push_back(runs);
  }
  s.height = uint32_t(layouts.size());
  s.rows.assign(bpr * s.height, 0);
  for (uint32_t y = 0; y < s.height; ++y) {
    uint32_t x = 0;
    for (size_t k = 0; k < layouts[y].size(); ++k) {
      if (k % 2) SetRun(s.rows, bpr, y, x, layouts[y][k]);
      x += layouts[y][k];
    }
  }
  return s;
}

bool RenderedPage(Source* page) {
  if (!HaveTool("/usr/bin/convert")) return false;
  std::string pbm = TempPath("page.pbm");
  std::string cmd =
      "/usr/bin/convert -size 1728x1100 xc:white -fill black -font C059-Roman -pointsize 26"
      " -annotate +40+60 'INVOICE 4711  The quick brown fox jumps over the lazy dog'"
      " -pointsize 14 -annotate +40+100 'Small print: 0123456789 abcdefghijklmnopqrstuvwxyz'"
      " -pointsize 60 -annotate +900+200 'Fax 1728' -draw 'rectangle 40,120 1688,123'"
      " -draw 'line 40,130 1688,1080' -fill none -stroke black -strokewidth 3"
      " -draw 'circle 400,500 400,650' -draw 'rectangle 100,700 700,1000' -stroke none"
      " -fill black ( -size 500x250 gradient:white-black -rotate 90 -ordered-dither o4x4 )"
      " -geometry +1100+300 -composite ( -size 400x200 xc:gray50 -seed 42 +noise Random"
      " -colorspace gray -threshold 50% ) -geometry +1200+700 -composite -threshold 50% ";
  // The shell must not see the parentheses.
  std::string quoted;
  for (char c : cmd) quoted += (c == '(' || c == ')') ? std::string("\\") + c : std::string(1, c);
  if (!Shell(quoted + pbm)) return false;
  page->name = "page1728";
  return ReadPbm(pbm, &page->width, &page->height, &page->rows);
}

// Columns x0, x0 + 1, ... of rows [y0, y0 + height) of the page, wrapping
// around its width.
Source Crop(const Source& page, uint32_t width, uint32_t x0, uint32_t y0, uint32_t height) {
  Source s;
  s.name = "page" + std::to_string(width);
  s.width = width;
  s.height = height;
  const size_t bpr = (width + 7) / 8, pageBpr = (page.width + 7) / 8;
  s.rows.assign(bpr * height, 0);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t px = (x0 + x) % page.width;
      if (page.rows[(y0 + y) * pageBpr + px / 8] & (0x80 >> (px % 8)))
        s.rows[y * bpr + x / 8] |= uint8_t(0x80 >> (x % 8));
    }
  return s;
}

const std::vector<Source>& Sources() {
  static std::vector<Source> sources = [] {
    std::vector<Source> all;
    all.push_back(RunLengthPage());
    Source page;
    if (RenderedPage(&page)) {
      all.push_back(page);
      for (uint32_t w : {1u, 7u, 13u, 333u, 1727u, 2481u})
        all.push_back(Crop(page, w, w < 700 ? 1100 : 0, 200, 300));
      all.push_back(Crop(page, 20011, 0, 250, 120));
    }
    for (Source& s : all) {
      s.path = TempPath(s.name + ".tif");
      WriteFile(s.path, UncompressedTiff(s.width, s.height, s.rows));
    }
    return all;
  }();
  return sources;
}

// The raw data of a single-strip TIFF, as fax2tiff reads it.
bool RawStrip(const std::string& tiff, const std::string& raw) {
  TIFF* t = TIFFOpen(tiff.c_str(), "r");
  if (!t || TIFFNumberOfStrips(t) != 1) {
    if (t) TIFFClose(t);
    return false;
  }
  std::vector<uint8_t> data(size_t(TIFFRawStripSize(t, 0)));
  bool ok = TIFFReadRawStrip(t, 0, data.data(), tmsize_t(data.size())) >= 0;
  TIFFClose(t);
  WriteFile(raw, data);
  return ok;
}

// How a fax file is written from the uncompressed source.
struct Coding {
  const char* name;
  const char* tool;  // tiffcp, pillow (modified Huffman), fax2tiff
  const char* options;
  // -1: T4Options as the tool wrote it; otherwise tiffset rewrites it after
  // encoding, as for encoders that byte-align their EOLs without setting
  // bit 2.
  int t4Options = -1;
};

const Coding kCodings[] = {
    {"G3_1D", "tiffcp", "-c g3 -r 100000"},
    {"G3_1D_Fill_Lsb", "tiffcp", "-c g3:fill -f lsb2msb"},
    {"G3_1D_Fill_Unflagged", "tiffcp", "-c g3:fill", 0},
    {"G3_1D_Strips_BigEndian", "tiffcp", "-c g3 -r 37 -B"},
    {"G3_2D", "tiffcp", "-c g3:2d -r 100000"},
    {"G3_2D_Fill_Strips_Lsb", "tiffcp", "-c g3:2d:fill -r 64 -f lsb2msb"},
    {"G3_2D_Fill_Unflagged_Strips_Lsb", "tiffcp", "-c g3:2d:fill -r 64 -f lsb2msb", 1},
    {"G3_2D_Strips_BigEndian", "tiffcp", "-c g3:2d -r 5 -B"},
    {"G4", "tiffcp", "-c g4 -r 100000"},
    {"G4_DefaultStrips", "tiffcp", "-c g4"},
    {"G4_Lsb_BigEndian", "tiffcp", "-c g4 -f lsb2msb -B"},
    {"G4_Strips", "tiffcp", "-c g4 -r 100"},
    {"MH", "pillow", "-r 100000"},
    {"MH_Strips_Lsb", "pillow", "-r 33 -f lsb2msb"},
    {"Fax2tiff_G3_2D", "fax2tiff", ""},
    {"Fax2tiff_G4_Msb", "fax2tiff", "-8 -m"},
    {"Fax2tiff_G3_1D_Unaligned", "fax2tiff", "-5 -p"},
};

// Writes the source in the coding; false (with a reason) when the tool
// cannot.
bool Encode(const Source& s, const Coding& c, const std::string& out, std::string* why) {
  std::string tool = c.tool;
  if (tool == "tiffcp") {
    if (!Shell(std::string("tiffcp ") + c.options + " '" + s.path + "' '" + out + "'")) {
      *why = "tiffcp failed";
      return false;
    }
    if (c.t4Options >= 0 &&
        !Shell("tiffset -s 292 " + std::to_string(c.t4Options) + " '" + out + "'")) {
      *why = "tiffset failed";
      return false;
    }
    return true;
  }
  if (tool == "pillow") {
    // Pillow writes mode "1" as BlackIsZero; inverting first keeps the bits
    // in the file those of the source. tiffcp then re-strips the file in
    // its own compression.
    std::string mh = out + ".mh.tif";
    std::string py = "/usr/bin/python3 -c \"import sys; from PIL import Image, ImageOps; "
                     "im = Image.open(sys.argv[1]).convert('L'); "
                     "ImageOps.invert(im).convert('1').save(sys.argv[2], compression='tiff_ccitt')\" '" +
                     s.path + "' '" + mh + "'";
    if (!Shell(py)) {
      *why = "Pillow cannot write modified Huffman";
      return false;
    }
    if (Shell(std::string("tiffcp ") + c.options + " '" + mh + "' '" + out + "'")) return true;
    *why = "tiffcp failed on Pillow's file";
    return false;
  }
  // fax2tiff reads raw Group 3 1-D data (here most significant bit first)
  // and writes a TIFF Class F file with its own encoder.
  std::string g3 = out + ".g3.tif", raw = out + ".raw";
  if (!Shell("tiffcp -c g3 -r 100000 '" + s.path + "' '" + g3 + "'") || !RawStrip(g3, raw)) {
    *why = "no raw Group 3 data";
    return false;
  }
  if (Shell(std::string("fax2tiff -M -X ") + std::to_string(s.width) + " " + c.options + " -o '" +
            out + "' '" + raw + "'"))
    return true;
  *why = "fax2tiff failed";
  return false;
}

void PrintTo(const Coding& c, std::ostream* os) { *os << c.name; }

// The source written in the coding, once per test program; empty (with a
// reason) when the tool cannot write it.
std::string Encoded(const Source& s, const Coding& c, std::string* why) {
  static std::map<std::string, std::pair<std::string, std::string>> cache;
  std::string key = s.name + "." + c.name;
  auto it = cache.find(key);
  if (it == cache.end()) {
    std::string path = TempPath(key + ".tif"), reason;
    if (!Encode(s, c, path, &reason)) path.clear();
    it = cache.emplace(key, std::make_pair(path, reason)).first;
  }
  *why = it->second.second;
  return it->second.first;
}

class FaxAgainstLibtiff : public test::LeakCheckedTest,
                          public testing::WithParamInterface<Coding> {
 protected:
  void SetUp() override {
    test::LeakCheckedTest::SetUp();
    const Coding& c = GetParam();
    if (!HaveTool(c.tool == std::string("pillow") ? "/usr/bin/python3" : c.tool))
      GTEST_SKIP() << c.tool << " not installed";
    ASSERT_FALSE(Sources().empty());
  }
};

TEST_P(FaxAgainstLibtiff, DecodesEverySourceBitForBit) {
  const Coding& c = GetParam();
  for (const Source& s : Sources()) {
    SCOPED_TRACE(s.name);
    std::string why, path = Encoded(s, c, &why);
    if (path.empty()) {
      if (c.tool != std::string("tiffcp")) GTEST_SKIP() << why;
      FAIL() << why;
    }
    LibtiffImage oracle = LibtiffDecode(path);
    ASSERT_TRUE(oracle.ok);
    ASSERT_EQ(s.height, oracle.length);
    ASSERT_TRUE(SameRows(oracle.rows, s.rows, s.width, s.height)) << "libtiff and the source";

    std::vector<uint8_t> file = test::ReadFile(path);
    Decoded ours = DecodeRows(file);
    ASSERT_EQ(0, ours.code);
    EXPECT_EQ(s.height, ours.imageLength);
    EXPECT_TRUE(SameRows(ours.rows, s.rows, s.width, s.height));

    // The whole call, bitmap and all, against libtiff's decoding mapped to
    // pixels by the conversion rules.
    test::Image bitmap, expected;
    ASSERT_EQ(test::kOk, test::Convert(file, &bitmap));
    ASSERT_TRUE(test::DecodeWithLibtiff(file, &expected, &why)) << why;
    EXPECT_EQ(expected.width, bitmap.width);
    EXPECT_EQ(expected.height, bitmap.height);
    EXPECT_TRUE(expected.pixels == bitmap.pixels) << "bitmaps differ";
  }
}

// The table-driven code readers and the bit-by-bit walk read the same
// codes and runs from every bit of every strip of the fixtures.
TEST_P(FaxAgainstLibtiff, TableAndBitwiseCodeReadingAgree) {
  const Coding& c = GetParam();
  for (const Source& s : Sources()) {
    SCOPED_TRACE(s.name);
    std::string why, path = Encoded(s, c, &why);
    if (path.empty()) GTEST_SKIP() << why;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(nullptr, t);
    uint16_t fillOrder = 1;
    TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &fillOrder);
    for (uint32_t strip = 0; strip < TIFFNumberOfStrips(t); ++strip) {
      std::vector<uint8_t> data(size_t(TIFFRawStripSize(t, strip)));
      ASSERT_GE(TIFFReadRawStrip(t, strip, data.data(), tmsize_t(data.size())), 0);
      ASSERT_TRUE(CodeReadersAgree(data, fillOrder)) << "strip " << strip;
    }
    TIFFClose(t);
  }
}

// The fast strip decoders and the bit-by-bit reference decode every
// fixture alike, through the whole strip driver, converting and measuring.
TEST_P(FaxAgainstLibtiff, FastAndBitwiseStripDecodersAgree) {
  const Coding& c = GetParam();
  for (const Source& s : Sources()) {
    SCOPED_TRACE(s.name);
    std::string why, path = Encoded(s, c, &why);
    if (path.empty()) GTEST_SKIP() << why;
    EXPECT_TRUE(FastMatchesBitwise(test::ReadFile(path)));
  }
}

INSTANTIATE_TEST_SUITE_P(Codings, FaxAgainstLibtiff, testing::ValuesIn(kCodings),
                         [](const testing::TestParamInfo<Coding>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
