// The JPEG strip decoder (codecs/jpeg.h) alone, against libtiff's decoding
// of the same files in its RGB mode (libjpeg-turbo underneath): TIFF files
// written by libtiff, Pillow and ImageMagick, the corpus's JPEG files, and
// streams made with libjpeg's encoder for what those writers never make
// (restart intervals, tables in the strip, odd sizes, the refusals). Every
// decodable case must agree within 2 per sample; the share of samples that
// are exactly equal is printed (the aim is all of them).
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <tiffio.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/jpeg.h"
#include "codecs/jpeg_internal.h"
#include "tests/support/test_util.h"

namespace {

constexpr uint32_t kAgreement = 2;  // largest difference from libtiff, per sample

// ---- Reading a JPEG TIFF with our decoder and with libtiff ----------------

struct Decoded {
  uint32_t width = 0, height = 0, samples = 0;
  std::vector<uint8_t> pixels;  // whole image, or tiles one after another
  JpegResult worst{JpegOutcome::kComplete, JpegFault::kNone, 0};
};

struct TiffLayout {
  uint32_t width = 0, height = 0, pieceWidth = 0, pieceRows = 0, pieces = 0;
  uint16_t samples = 0, photometric = 0;
  bool tiled = false;
};

TiffLayout LayoutOf(TIFF* t) {
  TiffLayout l;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l.height);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &l.photometric);
  l.tiled = TIFFIsTiled(t);
  if (l.tiled) {
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &l.pieceWidth);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &l.pieceRows);
    l.pieces = TIFFNumberOfTiles(t);
  } else {
    uint32_t rows = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows);
    l.pieceWidth = l.width;
    l.pieceRows = std::min(rows, l.height);
    l.pieces = TIFFNumberOfStrips(t);
  }
  return l;
}

// Rows of piece i: a strip's last may hold fewer; a tile is always whole.
uint32_t PieceRows(const TiffLayout& l, uint32_t i) {
  if (l.tiled) return l.pieceRows;
  return std::min(l.pieceRows, l.height - i * l.pieceRows);
}

size_t PieceBytes(const TiffLayout& l) { return size_t(l.pieceWidth) * l.pieceRows * l.samples; }

void SilenceLibtiff() {
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
}

// Decodes every strip or tile with our decoder, each into its place (a
// strip's rows at its rows, tiles one after another).
bool DecodeOurs(const std::string& path, SimdLevel level, Decoded* out, std::string* error) {
  SilenceLibtiff();
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return *error = "libtiff cannot open " + path, false;
  const TiffLayout l = LayoutOf(t);
  out->width = l.pieceWidth;
  out->height = l.pieceRows * l.pieces;
  out->samples = l.samples;
  out->pixels.assign(PieceBytes(l) * l.pieces, 0);
  std::vector<CJpegState> state(1);  // zero-filled, as the module's heap gives it
  uint32_t tableBytes = 0;
  void* tables = nullptr;
  if (TIFFGetField(t, TIFFTAG_JPEGTABLES, &tableBytes, &tables)) {
    const JpegResult r = JpegReadTables(state[0], static_cast<const uint8_t*>(tables), tableBytes);
    if (r.outcome != JpegOutcome::kComplete) {
      TIFFClose(t);
      return *error = "JPEGTables refused", false;
    }
  }
  uint64_t* counts = nullptr;
  TIFFGetField(t, l.tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts);
  const JpegColour colour = l.photometric == PHOTOMETRIC_YCBCR ? JpegColour::kYCbCrToRgb : JpegColour::kAsStored;
  const JpegStripShape shape{l.pieceWidth, l.pieceRows, l.samples, colour, level};
  for (uint32_t i = 0; i < l.pieces; ++i) {
    std::vector<uint8_t> raw(counts[i]);
    const tmsize_t got =
        l.tiled ? TIFFReadRawTile(t, i, raw.data(), tmsize_t(raw.size())) : TIFFReadRawStrip(t, i, raw.data(), tmsize_t(raw.size()));
    if (got != tmsize_t(raw.size())) {
      TIFFClose(t);
      return *error = "cannot read piece " + std::to_string(i), false;
    }
    JpegResult r = JpegBegin(state[0], raw.data(), raw.size(), shape);
    if (r.outcome == JpegOutcome::kComplete) {
      std::vector<uint8_t> scratch(state[0].scratchBytes);
      r = JpegDecode(state[0], scratch.data(), scratch.size(), out->pixels.data() + PieceBytes(l) * i,
                     size_t(l.pieceWidth) * l.samples, PieceRows(l, i));
    }
    if (r.outcome != JpegOutcome::kComplete && out->worst.outcome == JpegOutcome::kComplete) out->worst = r;
  }
  TIFFClose(t);
  return true;
}

// libtiff's decoding of the same pieces, in its RGB mode for YCbCr.
bool DecodeLibtiff(const std::string& path, Decoded* out, std::string* error) {
  SilenceLibtiff();
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return *error = "libtiff cannot open " + path, false;
  const TiffLayout l = LayoutOf(t);
  out->width = l.pieceWidth;
  out->height = l.pieceRows * l.pieces;
  out->samples = l.samples;
  out->pixels.assign(PieceBytes(l) * l.pieces, 0);
  if (l.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  bool ok = true;
  for (uint32_t i = 0; i < l.pieces && ok; ++i) {
    uint8_t* at = out->pixels.data() + PieceBytes(l) * i;
    const tmsize_t want = tmsize_t(size_t(l.pieceWidth) * PieceRows(l, i) * l.samples);
    ok = (l.tiled ? TIFFReadEncodedTile(t, i, at, want) : TIFFReadEncodedStrip(t, i, at, want)) == want;
  }
  TIFFClose(t);
  if (!ok) *error = "libtiff cannot decode " + path;
  return ok;
}

struct Agreement {
  uint32_t largest = 0;
  double exactShare = 0;  // of all samples
};

Agreement Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  Agreement g;
  size_t equal = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const uint32_t d = uint32_t(std::abs(int(a[i]) - int(b[i])));
    equal += d == 0;
    g.largest = std::max(g.largest, d);
  }
  g.exactShare = a.empty() ? 1.0 : double(equal) / double(a.size());
  return g;
}

// Our decoding (at the best SIMD level and the plain one) against libtiff's.
void ExpectMatchesLibtiff(const std::string& path) {
  std::string error;
  Decoded ours, plain, reference;
  ASSERT_TRUE(DecodeOurs(path, BestSimdLevel(), &ours, &error)) << error;
  ASSERT_TRUE(DecodeOurs(path, SIMD_PLAIN, &plain, &error)) << error;
  ASSERT_TRUE(DecodeLibtiff(path, &reference, &error)) << error;
  EXPECT_EQ(ours.worst.outcome, JpegOutcome::kComplete) << "fault " << int(ours.worst.fault);
  EXPECT_EQ(ours.pixels, plain.pixels) << "a SIMD level differs from the plain code";
  const Agreement g = Compare(ours.pixels, reference.pixels);
  EXPECT_LE(g.largest, kAgreement);
  std::printf("  %s: largest difference %u, exactly equal %.4f%%\n",
              std::filesystem::path(path).filename().c_str(), g.largest, 100.0 * g.exactShare);
}

}  // namespace

namespace {

// ---- TIFF files from real writers ------------------------------------------

// A file written by tests/fixtures/make_encoded.py; subsampling, when set,
// is given to tiffcp through the source's YCbCrSubsampling (which tiffcp
// copies), since tiffcp has no option for it.
struct WriterCase {
  const char* name;
  const char* kind;     // a picture of make_encoded.py
  const char* order;    // II or MM
  uint32_t rowsPerStrip;
  const char* encoder;  // as make_encoded.py takes it
  const char* subsampling;  // "H V" for tiffcp's YCbCr, or null
};

const WriterCase kWriterCases[] = {
    {"libtiff_ycbcr22_q75_strips16", "rgb8", "II", 16, "tiffcp -c jpeg:75", nullptr},
    {"libtiff_ycbcr22_q95_one_strip_big_endian", "rgb8", "MM", 64, "tiffcp -c jpeg:95", nullptr},
    {"libtiff_ycbcr21", "rgb8", "II", 8, "tiffcp -c jpeg:90", "2 1"},
    {"libtiff_ycbcr12", "rgb8", "MM", 16, "tiffcp -c jpeg:90", "1 2"},
    {"libtiff_ycbcr11", "rgb8", "II", 24, "tiffcp -c jpeg:90", "1 1"},
    {"libtiff_ycbcr22_last_strip_short", "rgb8", "II", 48, "tiffcp -c jpeg:80", "2 2"},
    {"libtiff_rgb", "rgb8", "II", 16, "tiffcp -c jpeg:r:85", nullptr},
    {"libtiff_grey_strips", "gray8", "MM", 16, "tiffcp -c jpeg:70", nullptr},
    {"libtiff_grey_one_strip", "gray8", "II", 64, "tiffcp -c jpeg:95", nullptr},
    {"libtiff_cmyk", "cmyk8", "MM", 16, "tiffcp -c jpeg:80", nullptr},
    {"libtiff_tiles", "rgb8", "II", 16, "tiffcp -c jpeg:75 -t -w 64 -l 32", nullptr},
    {"libtiff_grey_tiles", "gray8", "MM", 16, "tiffcp -c jpeg:75 -t -w 32 -l 16", nullptr},
    {"pillow_rgb", "rgb8", "II", 16, "pillow jpeg", nullptr},
    {"pillow_grey", "gray8", "II", 8, "pillow jpeg", nullptr},
    {"pillow_cmyk", "cmyk8", "II", 16, "pillow jpeg", nullptr},
    {"imagemagick_rgb_big_endian", "rgb8", "MM", 16, "convert -compress JPEG -quality 60", nullptr},
    {"imagemagick_grey", "gray8", "II", 8, "convert -compress JPEG -quality 90", nullptr},
};

std::string Python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

bool Run(const std::string& command, const std::string& log, std::string* error) {
  if (std::system((command + " >'" + log + "' 2>&1").c_str()) == 0) return true;
  const std::vector<uint8_t> text = test::ReadFile(log);
  *error = command + ": " + std::string(text.begin(), text.end());
  return false;
}

bool WriteCase(const WriterCase& c, const std::string& dir, std::string* out, std::string* error) {
  const std::string script = Python() + " '" + BALU_SOURCE_DIR + "/tests/fixtures/make_encoded.py'";
  const std::string base = dir + "/" + c.name;
  *out = base + ".tif";
  std::ostringstream make;
  make << script << " --kind " << c.kind << " --seed 7 --order " << c.order << " --rows-per-strip "
       << (c.subsampling ? 64 : c.rowsPerStrip) << " --fill msb --out '" << (c.subsampling ? base + ".src.tif" : *out)
       << "' -- " << (c.subsampling ? "tiffcp -c none" : c.encoder);
  if (!Run(make.str(), base + ".log", error)) return false;
  if (!c.subsampling) return true;
  const std::string order = std::string(c.order) == "MM" ? " -B" : " -L";
  return Run("tiffset -s 530 " + std::string(c.subsampling) + " '" + base + ".src.tif'", base + ".log", error) &&
         Run(std::string(c.encoder) + " -r " + std::to_string(c.rowsPerStrip) + order + " '" + base + ".src.tif' '" +
                 *out + "'",
             base + ".log", error);
}

class JpegWriterFiles : public ::testing::TestWithParam<WriterCase> {};

TEST_P(JpegWriterFiles, MatchLibtiff) {
  test::ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string path, error;
  ASSERT_TRUE(WriteCase(GetParam(), dir.path, &path, &error)) << error;
  ExpectMatchesLibtiff(path);
}

INSTANTIATE_TEST_SUITE_P(Writers, JpegWriterFiles, ::testing::ValuesIn(kWriterCases),
                         [](const ::testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

// The corpus's real JPEG files (those its manifest expects within 2).
TEST(JpegCorpus, MatchLibtiff) {
  const std::string manifest = test::CorpusDir() + "/MANIFEST.tsv";
  if (!std::filesystem::exists(manifest)) GTEST_SKIP() << "no corpus at " << test::CorpusDir();
  std::vector<uint8_t> text = test::ReadFile(manifest);
  std::istringstream lines(std::string(text.begin(), text.end()));
  std::string line;
  uint32_t files = 0;
  while (std::getline(lines, line)) {
    if (line.find("jpeg +-2") == std::string::npos) continue;
    const std::string path = test::CorpusDir() + "/" + line.substr(0, line.find('\t'));
    SCOPED_TRACE(path);
    ExpectMatchesLibtiff(path);
    ++files;
  }
  EXPECT_GT(files, 0u);
}

}  // namespace

namespace {

// ---- Streams made with libjpeg's encoder -----------------------------------

enum class Space { kYCbCr, kRgb, kGrey, kCmyk, kYcck };

struct Recipe {
  uint32_t width = 48, height = 32;
  Space space = Space::kYCbCr;
  uint32_t h = 2, v = 2;        // the first component's factors (the others 1 x 1)
  int quality = 85;
  uint32_t restartMcus = 0;     // DRI in MCUs
  uint32_t restartRows = 0;     // or in MCU rows
  bool progressive = false;
  bool arithmetic = false;
  bool scanPerComponent = false;
  uint32_t seed = 1;
};

uint32_t Components(Space s) { return s == Space::kGrey ? 1 : s == Space::kCmyk || s == Space::kYcck ? 4 : 3; }

// A picture with smooth parts, edges and noise.
std::vector<uint8_t> Picture(const Recipe& r) {
  const uint32_t n = Components(r.space);
  std::vector<uint8_t> pixels(size_t(r.width) * r.height * n);
  std::mt19937 rng(r.seed);
  for (uint32_t y = 0; y < r.height; ++y)
    for (uint32_t x = 0; x < r.width; ++x)
      for (uint32_t c = 0; c < n; ++c) {
        int v = int((x * (37 + 11 * c) + y * (23 + 7 * c)) % 256);
        if (((x / 7) + (y / 5) + c) % 3 == 0) v = 255 - v;
        v += int(rng() % 33) - 16;
        pixels[(size_t(y) * r.width + x) * n + c] = uint8_t(std::clamp(v, 0, 255));
      }
  return pixels;
}

struct LibjpegError {
  jpeg_error_mgr manager;
  jmp_buf jump;
  bool warned = false;
};

void ErrorExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<LibjpegError*>(cinfo->err)->jump, 1); }
void EmitMessage(j_common_ptr cinfo, int level) {
  if (level < 0) reinterpret_cast<LibjpegError*>(cinfo->err)->warned = true;
}

// The tables-only datastream and the abbreviated image of a recipe
// (abbreviated), or one whole datastream in image.
struct Encoded {
  std::vector<uint8_t> tables, image;
};

J_COLOR_SPACE InputSpace(Space s) {
  switch (s) {
    case Space::kGrey: return JCS_GRAYSCALE;
    case Space::kCmyk:
    case Space::kYcck: return JCS_CMYK;
    default: return JCS_RGB;
  }
}

Encoded Encode(const Recipe& r, bool abbreviated) {
  const std::vector<uint8_t> pixels = Picture(r);
  jpeg_compress_struct c;
  LibjpegError error;
  c.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = ErrorExit;
  Encoded out;
  unsigned char* memory = nullptr;
  unsigned long size = 0;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&c);
    free(memory);
    ADD_FAILURE() << "libjpeg refused the recipe";
    return {};
  }
  jpeg_create_compress(&c);
  c.image_width = r.width;
  c.image_height = r.height;
  c.input_components = int(Components(r.space));
  c.in_color_space = InputSpace(r.space);
  jpeg_set_defaults(&c);
  if (r.space == Space::kRgb) jpeg_set_colorspace(&c, JCS_RGB);
  if (r.space == Space::kYcck) jpeg_set_colorspace(&c, JCS_YCCK);
  jpeg_set_quality(&c, r.quality, TRUE);
  c.write_JFIF_header = FALSE;
  for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  c.comp_info[0].h_samp_factor = int(r.h);
  c.comp_info[0].v_samp_factor = int(r.v);
  c.restart_interval = r.restartMcus;
  c.restart_in_rows = int(r.restartRows);
  c.arith_code = r.arithmetic;
  c.dct_method = JDCT_ISLOW;
  jpeg_scan_info scans[jpeg::kMaxComponents];
  if (r.progressive) jpeg_simple_progression(&c);
  if (r.scanPerComponent) {
    for (int i = 0; i < c.num_components; ++i) scans[i] = {1, {i, 0, 0, 0}, 0, 63, 0, 0};
    c.scan_info = scans;
    c.num_scans = c.num_components;
  }
  if (abbreviated) {
    jpeg_mem_dest(&c, &memory, &size);
    jpeg_write_tables(&c);
    out.tables.assign(memory, memory + size);
    free(memory);
    memory = nullptr;
    size = 0;
  }
  jpeg_mem_dest(&c, &memory, &size);
  jpeg_start_compress(&c, abbreviated ? FALSE : TRUE);
  const size_t stride = size_t(r.width) * Components(r.space);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + stride * c.next_scanline);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  out.image.assign(memory, memory + size);
  free(memory);
  jpeg_destroy_compress(&c);
  return out;
}

uint16_t Photometric(Space s) {
  switch (s) {
    case Space::kYCbCr: return PHOTOMETRIC_YCBCR;
    case Space::kRgb: return PHOTOMETRIC_RGB;
    case Space::kGrey: return PHOTOMETRIC_MINISBLACK;
    default: return PHOTOMETRIC_SEPARATED;
  }
}

// A one-strip TIFF of the stream (and tables), through libtiff's raw writer.
bool WriteTiff(const std::string& path, const Recipe& r, const Encoded& e, bool bigEndian) {
  SilenceLibtiff();
  TIFF* t = TIFFOpen(path.c_str(), bigEndian ? "wb" : "wl");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, r.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, r.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, Components(r.space));
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, Photometric(r.space));
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, r.height);
  if (r.space == Space::kYCbCr) TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, uint16_t(r.h), uint16_t(r.v));
  if (!e.tables.empty()) TIFFSetField(t, TIFFTAG_JPEGTABLES, uint32_t(e.tables.size()), e.tables.data());
  const bool ok = TIFFWriteRawStrip(t, 0, const_cast<uint8_t*>(e.image.data()), tmsize_t(e.image.size())) > 0;
  TIFFClose(t);
  return ok;
}

struct RecipeCase {
  const char* name;
  Recipe recipe;
  bool abbreviated;
};

Recipe With(void (*change)(Recipe&)) {
  Recipe r;
  change(r);
  return r;
}

const RecipeCase kRecipeCases[] = {
    {"restart_every_mcu", With([](Recipe& r) { r.restartMcus = 1; }), true},
    {"restart_every_5_mcus_wraps_rst7", With([](Recipe& r) { r.restartMcus = 5; r.width = 200; r.height = 48; }), false},
    {"restart_every_row", With([](Recipe& r) { r.restartRows = 1; r.h = 2; r.v = 1; }), true},
    {"restart_grey", With([](Recipe& r) { r.restartMcus = 3; r.space = Space::kGrey; r.h = r.v = 1; }), false},
    {"tables_in_strip_ycbcr22", With([](Recipe& r) { r.quality = 50; }), false},
    {"tables_in_strip_cmyk", With([](Recipe& r) { r.space = Space::kCmyk; r.h = r.v = 1; }), false},
    {"adobe_ycck_as_stored", With([](Recipe& r) { r.space = Space::kYcck; r.h = r.v = 1; }), true},
    {"rgb_stored_adobe_marker", With([](Recipe& r) { r.space = Space::kRgb; r.h = r.v = 1; }), true},
    {"width_1_ycbcr22", With([](Recipe& r) { r.width = 1; r.height = 17; }), true},
    {"width_2_ycbcr21", With([](Recipe& r) { r.width = 2; r.height = 3; r.v = 1; }), true},
    {"width_3_ycbcr22", With([](Recipe& r) { r.width = 3; r.height = 20; }), true},
    {"width_4_ycbcr21", With([](Recipe& r) { r.width = 4; r.height = 9; r.v = 1; }), true},
    {"width_5_ycbcr22", With([](Recipe& r) { r.width = 5; r.height = 9; }), true},
    {"width_3_ycbcr12", With([](Recipe& r) { r.width = 3; r.height = 33; r.h = 1; }), true},
    {"odd_size_ycbcr22", With([](Recipe& r) { r.width = 67; r.height = 45; }), true},
    {"odd_size_ycbcr12", With([](Recipe& r) { r.width = 67; r.height = 45; r.h = 1; }), false},
    {"one_row_ycbcr22", With([](Recipe& r) { r.width = 40; r.height = 1; }), true},
    {"quality_100", With([](Recipe& r) { r.quality = 100; r.seed = 3; }), true},
    {"quality_5", With([](Recipe& r) { r.quality = 5; r.seed = 4; }), true},
    {"wide_ycbcr22", With([](Recipe& r) { r.width = 1031; r.height = 16; }), true},
};

class JpegRecipes : public ::testing::TestWithParam<RecipeCase> {};

TEST_P(JpegRecipes, MatchLibtiffInBothByteOrders) {
  const RecipeCase& c = GetParam();
  const Encoded e = Encode(c.recipe, c.abbreviated);
  ASSERT_FALSE(e.image.empty());
  test::ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  for (bool big : {false, true}) {
    const std::string path = dir.path + "/" + c.name + (big ? "-MM.tif" : "-II.tif");
    ASSERT_TRUE(WriteTiff(path, c.recipe, e, big));
    ExpectMatchesLibtiff(path);
  }
}

INSTANTIATE_TEST_SUITE_P(Libjpeg, JpegRecipes, ::testing::ValuesIn(kRecipeCases),
                         [](const ::testing::TestParamInfo<RecipeCase>& info) { return std::string(info.param.name); });

}  // namespace
