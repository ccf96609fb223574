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
  // The size of the pieces stacked one under another, not of the image. An image of 64 rows in
  // strips of 48 gives two pieces and a height of 96; the 32 rows after the short last strip stay
  // zero in our pixels and in libtiff's.
  uint32_t width = 0, height = 0, samples = 0;
  std::vector<uint8_t> pixels;  // whole image, or tiles one after another
  // The first result that is not complete; DecodeOurs does not replace it with later ones, however
  // bad they are.
  JpegResult worst{JpegOutcome::kComplete, JpegFault::kNone, 0};
};

// The geometry both decoders share, so that their pixel buffers can be compared byte for byte. A
// piece is a strip or a tile; a strip's pieceWidth is the image's width.
struct TiffLayout {
  uint32_t width = 0, height = 0, pieceWidth = 0, pieceRows = 0, pieces = 0;
  uint16_t samples = 0, photometric = 0;
  bool tiled = false;
};

TiffLayout LayoutOf(TIFF* t) {
  TiffLayout l;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l.height);
  // The tag may be left out of a file, and libtiff then answers with its default of 1 sample.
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
    // Without a RowsPerStrip tag libtiff's default is the largest 32-bit value. Cut to the image's
    // height, it keeps PieceBytes and the stacked height from growing out of hand.
    l.pieceRows = std::min(rows, l.height);
    l.pieces = TIFFNumberOfStrips(t);
  }
  return l;
}

// Rows of piece i: a strip's last may hold fewer; a tile is always whole.
uint32_t PieceRows(const TiffLayout& l, uint32_t i) {
  if (l.tiled) return l.pieceRows;
  // With 64 rows in strips of 48, piece 1 has min(48, 64 - 48) = 16 rows. i must be below pieces,
  // or the unsigned subtraction wraps and a full strip comes back.
  return std::min(l.pieceRows, l.height - i * l.pieceRows);
}

// Bytes of a whole piece. A short last strip takes up the same room, so piece i starts at
// PieceBytes x i. Widening the first factor makes the product a size_t one instead of a 32-bit
// one.
size_t PieceBytes(const TiffLayout& l) { return size_t(l.pieceWidth) * l.pieceRows * l.samples; }

// The handlers belong to the whole process, not to one file. With them off, libtiff's failures
// show only in its return values, which the callers have to check.
void SilenceLibtiff() {
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
}

// Decodes every strip or tile with our decoder, each into its place (a
// strip's rows at its rows, tiles one after another).
bool DecodeOurs(const std::string& path, SimdLevel level, Decoded* out, std::string* error) {
  SilenceLibtiff();
  TIFF* t = TIFFOpen(path.c_str(), "r");
  // The comma operator stores the message and then returns false; the later error returns do the
  // same.
  if (!t) return *error = "libtiff cannot open " + path, false;
  const TiffLayout l = LayoutOf(t);
  out->width = l.pieceWidth;
  out->height = l.pieceRows * l.pieces;
  out->samples = l.samples;
  out->pixels.assign(PieceBytes(l) * l.pieces, 0);
  std::vector<CJpegState> state(1);  // zero-filled, as the module's heap gives it
  uint32_t tableBytes = 0;
  void* tables = nullptr;
  // The tables are read once, before the pieces, and state[0] carries them to each JpegBegin.
  // libtiff owns the memory behind tables and counts: it must not be freed here, nor used after
  // TIFFClose.
  if (TIFFGetField(t, TIFFTAG_JPEGTABLES, &tableBytes, &tables)) {
    const JpegResult r = JpegReadTables(state[0], static_cast<const uint8_t*>(tables), tableBytes);
    if (r.outcome != JpegOutcome::kComplete) {
      TIFFClose(t);
      return *error = "JPEGTables refused", false;
    }
  }
  uint64_t* counts = nullptr;
  TIFFGetField(t, l.tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts);
  // The TIFF's photometric decides the conversion, not a marker in the stream. It is the same
  // condition under which DecodeLibtiff asks for RGB, so both sides give the same kind of samples.
  const JpegColour colour = l.photometric == PHOTOMETRIC_YCBCR ? JpegColour::kYCbCrToRgb : JpegColour::kAsStored;
  // One shape serves all pieces, so it states the rows of a full one. The short last strip differs
  // only in the row count given to JpegDecode.
  const JpegStripShape shape{l.pieceWidth, l.pieceRows, l.samples, colour, level};
  for (uint32_t i = 0; i < l.pieces; ++i) {
    std::vector<uint8_t> raw(counts[i]);
    const tmsize_t got =
        l.tiled ? TIFFReadRawTile(t, i, raw.data(), tmsize_t(raw.size())) : TIFFReadRawStrip(t, i, raw.data(), tmsize_t(raw.size()));
    // A short read would leave zeros at the end of raw, and the decoder would be judged on bytes
    // that are not in the file.
    if (got != tmsize_t(raw.size())) {
      TIFFClose(t);
      return *error = "cannot read piece " + std::to_string(i), false;
    }
    // JpegBegin has to come first: it reads the headers and sets scratchBytes, from which the
    // scratch buffer for JpegDecode is sized.
    JpegResult r = JpegBegin(state[0], raw.data(), raw.size(), shape);
    if (r.outcome == JpegOutcome::kComplete) {
      std::vector<uint8_t> scratch(state[0].scratchBytes);
      r = JpegDecode(state[0], scratch.data(), scratch.size(), out->pixels.data() + PieceBytes(l) * i,
                     size_t(l.pieceWidth) * l.samples, PieceRows(l, i));
    }
    // A refused piece does not stop the loop, and the function still returns true. Callers must
    // look at worst to learn of it.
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
  // This has to be set before the first read. In its default mode libtiff hands out the YCbCr
  // samples as stored, with subsampled chroma, and the buffers would no longer hold the same thing
  // as ours.
  if (l.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  bool ok = true;
  for (uint32_t i = 0; i < l.pieces && ok; ++i) {
    uint8_t* at = out->pixels.data() + PieceBytes(l) * i;
    // A short last strip yields fewer bytes than PieceBytes, so the exact count is worked out per
    // piece; a return value of any other size, an error's -1 included, ends the loop.
    const tmsize_t want = tmsize_t(size_t(l.pieceWidth) * PieceRows(l, i) * l.samples);
    ok = (l.tiled ? TIFFReadEncodedTile(t, i, at, want) : TIFFReadEncodedStrip(t, i, at, want)) == want;
  }
  TIFFClose(t);
  if (!ok) *error = "libtiff cannot decode " + path;
  return ok;
}

// The outcome of Compare. exactShare runs from 0 to 1 and becomes a percentage only when printed.
struct Agreement {
  uint32_t largest = 0;
  double exactShare = 0;  // of all samples
};

Agreement Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  Agreement g;
  size_t equal = 0;
  // Only the common length is compared, but the share is taken of a's size. With 100 bytes in a
  // and 90 equal ones in b, largest stays 0 while exactShare is 0.9.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const uint32_t d = uint32_t(std::abs(int(a[i]) - int(b[i])));
    equal += d == 0;
    g.largest = std::max(g.largest, d);
  }
  // Empty input counts as full agreement, which also avoids dividing zero by zero.
  g.exactShare = a.empty() ? 1.0 : double(equal) / double(a.size());
  return g;
}

// Our decoding (at the best SIMD level and the plain one) against libtiff's.
void ExpectMatchesLibtiff(const std::string& path) {
  std::string error;
  Decoded ours, plain, reference;
  // ASSERT_ returns from this helper only, so a test that calls it in a loop goes on with its next
  // file after a failure.
  ASSERT_TRUE(DecodeOurs(path, BestSimdLevel(), &ours, &error)) << error;
  ASSERT_TRUE(DecodeOurs(path, SIMD_PLAIN, &plain, &error)) << error;
  ASSERT_TRUE(DecodeLibtiff(path, &reference, &error)) << error;
  // DecodeOurs reports success even when a piece was refused, so the outcome needs its own check.
  EXPECT_EQ(ours.worst.outcome, JpegOutcome::kComplete) << "fault " << int(ours.worst.fault);
  // Between SIMD levels no tolerance applies: the bytes must be identical. The allowance of
  // kAgreement is for the comparison with libtiff alone.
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
  // Serves as the file's base name and as the gtest parameter name, so it must be unique and hold
  // only letters, digits and underscores.
  const char* name;
  const char* kind;     // a picture of make_encoded.py
  const char* order;    // II or MM
  // When subsampling is set, the final tiffcp run gets this number; the script then writes its
  // intermediate file with 64 rows per strip.
  uint32_t rowsPerStrip;
  const char* encoder;  // as make_encoded.py takes it
  const char* subsampling;  // "H V" for tiffcp's YCbCr, or null
};

// Rows with a subsampling go through the three commands of WriteCase; the others are made by a
// single run of the script. Each row becomes one test of JpegWriterFiles.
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
    {"imagemagick_ycbcr", "rgb8", "MM", 16, "convert -compress JPEG -colorspace YCbCr -quality 85", nullptr},
};

// The system's interpreter is preferred to whatever python3 comes first in PATH, which is used
// only when the fixed path does not exist.
std::string Python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Both output streams go to log, which each command overwrites, so a failure's message holds the
// output of the command that failed. A program that is not installed also ends here, through the
// shell's nonzero status. The log's path is put in single quotes and must not contain one.
bool RunCommand(const std::string& command, const std::string& log, std::string* error) {
  if (std::system((command + " >'" + log + "' 2>&1").c_str()) == 0) return true;
  const std::vector<uint8_t> text = test::ReadFile(log);
  *error = command + ": " + std::string(text.begin(), text.end());
  return false;
}

// Makes the file of one row and stores its path in out. Without a subsampling the script runs the
// encoder itself. With one, it writes an uncompressed .src.tif, whose sampling tag is then set and
// which tiffcp finally compresses into out.
bool WriteCase(const WriterCase& c, const std::string& dir, std::string* out, std::string* error) {
  const std::string script = Python() + " '" + BALU_SOURCE_DIR + "/tests/fixtures/make_encoded.py'";
  const std::string base = dir + "/" + c.name;
  *out = base + ".tif";
  std::ostringstream make;
  make << script << " --kind " << c.kind << " --seed 7 --order " << c.order << " --rows-per-strip "
       << (c.subsampling ? 64 : c.rowsPerStrip) << " --fill msb --out '" << (c.subsampling ? base + ".src.tif" : *out)
       << "' -- " << (c.subsampling ? "tiffcp -c none" : c.encoder);
  if (!RunCommand(make.str(), base + ".log", error)) return false;
  if (!c.subsampling) return true;
  // tiffcp writes the final file in this branch, so the row's byte order has to be asked of it as
  // well as of the script.
  const std::string order = std::string(c.order) == "MM" ? " -B" : " -L";
  // tiffset edits the source in place (530 is the YCbCrSubsampling tag) and must run before tiffcp
  // copies it. The && stops at the first failure, leaving that command's text in error.
  return RunCommand("tiffset -s 530 " + std::string(c.subsampling) + " '" + base + ".src.tif'", base + ".log", error) &&
         RunCommand(std::string(c.encoder) + " -r " + std::to_string(c.rowsPerStrip) + order + " '" + base + ".src.tif' '" +
                 *out + "'",
             base + ".log", error);
}

class JpegWriterFiles : public ::testing::TestWithParam<WriterCase> {};

TEST_P(JpegWriterFiles, MatchLibtiff) {
  test::ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string path, error;
  ASSERT_TRUE(WriteCase(GetParam(), dir.path, &path, &error)) << error;
  // The writer made what the row says: JPEG, and the sampling asked for.
  SilenceLibtiff();
  TIFF* t = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(t, nullptr);
  uint16_t compression = 0, h = 0, v = 0;
  TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
  // For a file without the tag libtiff's default of 2 x 2 is returned.
  TIFFGetFieldDefaulted(t, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
  TIFFClose(t);
  EXPECT_EQ(compression, COMPRESSION_JPEG);
  // Were the request lost on the way, a \"2 1\" file could come out as 2 x 2, both decoders would
  // still agree, and the 2 x 1 path would go untested.
  if (GetParam().subsampling) {
    EXPECT_EQ(std::to_string(h) + " " + std::to_string(v), GetParam().subsampling);
  }
  ExpectMatchesLibtiff(path);
}

INSTANTIATE_TEST_SUITE_P(Writers, JpegWriterFiles, ::testing::ValuesIn(kWriterCases),
                         [](const ::testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

// The corpus's real JPEG files (those its manifest expects within 2).
TEST(JpegCorpus, MatchLibtiff) {
  BALU_SKIP_WITHOUT_CORPUS();
  const std::string manifest = test::CorpusDir() + "/MANIFEST.tsv";
  std::vector<uint8_t> text = test::ReadFile(manifest);
  std::istringstream lines(std::string(text.begin(), text.end()));
  std::string line;
  uint32_t files = 0;
  while (std::getline(lines, line)) {
    // The manifest is picked over by the text of its expectation; a line's first tab-separated
    // column is the file's path below the corpus directory.
    if (line.find("jpeg +-2") == std::string::npos) continue;
    const std::string path = test::CorpusDir() + "/" + line.substr(0, line.find('\t'));
    SCOPED_TRACE(path);
    ExpectMatchesLibtiff(path);
    ++files;
  }
  // Should the manifest's wording change, no line would match and the loop would compare nothing;
  // this turns that into a failure.
  EXPECT_GT(files, 0u);
}

}  // namespace

namespace {

// ---- Streams made with libjpeg's encoder -----------------------------------

enum class Space { kYCbCr, kRgb, kGrey, kCmyk, kYcck };

// What Encode and WriteTiff make a test stream from. The defaults give 48 x 32 pixels with 2 x 2
// luma, so an MCU covers 16 x 16 pixels and the picture has 3 x 2 = 6 of them.
struct Recipe {
  uint32_t width = 48, height = 32;
  Space space = Space::kYCbCr;
  uint32_t h = 2, v = 2;        // the first component's factors (the others 1 x 1)
  int quality = 85;
  uint32_t restartMcus = 0;     // DRI in MCUs
  // When it is above zero, libjpeg works the interval out from the MCUs in a row, and restartMcus
  // has no effect.
  uint32_t restartRows = 0;     // or in MCU rows
  bool progressive = false;
  bool arithmetic = false;
  bool scanPerComponent = false;
  uint32_t seed = 1;
  // 0 means that the space decides. As 0 is also the value of MinIsWhite, that photometric cannot
  // be asked for here.
  uint16_t photometric = 0;     // the TIFF's, when not the one of space
};

// Both three-component spaces, YCbCr and RGB, fall through to the last value.
uint32_t Components(Space s) { return s == Space::kGrey ? 1 : s == Space::kCmyk || s == Space::kYcck ? 4 : 3; }

// A picture with smooth parts, edges and noise.
std::vector<uint8_t> Picture(const Recipe& r) {
  // The samples are the encoder's input, not what it stores: RGB for a YCbCr stream and CMYK for a
  // YCCK one, with the same number of components.
  const uint32_t n = Components(r.space);
  std::vector<uint8_t> pixels(size_t(r.width) * r.height * n);
  // The standard fixes the output of mt19937, so a seed gives the same picture with every library;
  // the noise takes plain remainders for that to hold.
  std::mt19937 rng(r.seed);
  for (uint32_t y = 0; y < r.height; ++y)
    for (uint32_t x = 0; x < r.width; ++x)
      for (uint32_t c = 0; c < n; ++c) {
        // At x 14, y 5, c 0 the ramp gives 518 + 115 = 633, which is 121 modulo 256. The cell sum
        // 2 + 1 + 0 is divisible by 3, so the value is flipped to 134; noise from -16 to 16
        // follows, and the clamp keeps it within a byte.
        int v = int((x * (37 + 11 * c) + y * (23 + 7 * c)) % 256);
        if (((x / 7) + (y / 5) + c) % 3 == 0) v = 255 - v;
        v += int(rng() % 33) - 16;
        pixels[(size_t(y) * r.width + x) * n + c] = uint8_t(std::clamp(v, 0, 255));
      }
  return pixels;
}

struct LibjpegError {
  // Must stay the first member: libjpeg knows only the address of manager, and ErrorExit casts it
  // back to the whole struct to reach jump.
  jpeg_error_mgr manager;
  jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default ends the process. Jumping back
// to the setjmp in Encode turns the error into a failed test.
void ErrorExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<LibjpegError*>(cinfo->err)->jump, 1); }

// The tables-only datastream and the abbreviated image of a recipe
// (abbreviated), or one whole datastream in image.
struct Encoded {
  std::vector<uint8_t> tables, image;
};

// libjpeg takes CMYK samples for a YCCK stream and RGB samples for a YCbCr one, and converts them
// itself while encoding.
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
  // jpeg_std_error fills in all the callbacks, so error_exit can be replaced only after it. Both
  // lines come before jpeg_create_compress, which can already report an error.
  c.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = ErrorExit;
  Encoded out;
  unsigned char* memory = nullptr;
  unsigned long size = 0;
  // setjmp returns 0 on the direct call; ErrorExit brings control back here with 1. The test is
  // then marked as failed and an empty Encoded is returned, which callers recognise by its empty
  // image.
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
  // The defaults depend on in_color_space, which has to be set before this call: RGB input selects
  // a YCbCr stream and CMYK input a CMYK one. The two lines below override that choice and so must
  // follow it.
  jpeg_set_defaults(&c);
  if (r.space == Space::kRgb) jpeg_set_colorspace(&c, JCS_RGB);
  if (r.space == Space::kYcck) jpeg_set_colorspace(&c, JCS_YCCK);
  // TRUE limits the quantisation values to 255, as baseline JPEG needs, even at a quality as low
  // as 5.
  jpeg_set_quality(&c, r.quality, TRUE);
  // No JFIF marker is written. The RGB, CMYK and YCCK streams still carry the Adobe marker that
  // libjpeg adds for those spaces.
  c.write_JFIF_header = FALSE;
  // The library's defaults subsample chroma by themselves: the first component of YCbCr gets 2 x
  // 2, and in YCCK the fourth does too. All are set back to 1 x 1 so that only the recipe's h and
  // v count.
  for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  c.comp_info[0].h_samp_factor = int(r.h);
  c.comp_info[0].v_samp_factor = int(r.v);
  c.restart_interval = r.restartMcus;
  c.restart_in_rows = int(r.restartRows);
  c.arith_code = r.arithmetic;
  c.dct_method = JDCT_ISLOW;
  // Declared at function level because c.scan_info points into it until the compression is
  // finished.
  jpeg_scan_info scans[jpeg::kMaxComponents];
  if (r.progressive) jpeg_simple_progression(&c);
  if (r.scanPerComponent) {
    // One component per scan, with the whole band 0 to 63 and no successive approximation: the
    // stream stays sequential but is not interleaved.
    for (int i = 0; i < c.num_components; ++i) scans[i] = {1, {i, 0, 0, 0}, 0, 63, 0, 0};
    c.scan_info = scans;
    c.num_scans = c.num_components;
  }
  // jpeg_write_tables marks the tables as sent, so the image written next leaves them out. The
  // destination is set up anew for the image; memory and size are cleared first, since
  // jpeg_mem_dest allocates a buffer only when it is given none, and the old one has been freed.
  if (abbreviated) {
    jpeg_mem_dest(&c, &memory, &size);
    jpeg_write_tables(&c);
    out.tables.assign(memory, memory + size);
    free(memory);
    memory = nullptr;
    size = 0;
  }
  jpeg_mem_dest(&c, &memory, &size);
  // TRUE writes every table into the stream, making it complete on its own; FALSE writes only
  // those not yet marked as sent.
  jpeg_start_compress(&c, abbreviated ? FALSE : TRUE);
  const size_t stride = size_t(r.width) * Components(r.space);
  while (c.next_scanline < c.image_height) {
    // next_scanline is advanced by jpeg_write_scanlines, which ends the loop. The cast is needed
    // because JSAMPROW is not const; the encoder only reads the row.
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + stride * c.next_scanline);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  // memory and size are final only after jpeg_finish_compress, as the buffer may move while it
  // grows. The bytes are copied before it is freed.
  out.image.assign(memory, memory + size);
  free(memory);
  jpeg_destroy_compress(&c);
  return out;
}

// YCCK has no photometric of its own in TIFF and becomes Separated like CMYK. Its samples are
// therefore compared as stored, without a conversion.
uint16_t PhotometricOfSpace(Space s) {
  switch (s) {
    case Space::kYCbCr: return PHOTOMETRIC_YCBCR;
    case Space::kRgb: return PHOTOMETRIC_RGB;
    case Space::kGrey: return PHOTOMETRIC_MINISBLACK;
    default: return PHOTOMETRIC_SEPARATED;
  }
}

uint16_t Photometric(const Recipe& r) { return r.photometric ? r.photometric : PhotometricOfSpace(r.space); }

// A one-strip TIFF of the stream (and tables), through libtiff's raw writer.
bool WriteTiff(const std::string& path, const Recipe& r, const Encoded& e, bool bigEndian) {
  SilenceLibtiff();
  // The letter after w forces the file's byte order whatever the machine's is. Only the TIFF
  // fields change with it; the JPEG bytes are the same in both.
  TIFF* t = TIFFOpen(path.c_str(), bigEndian ? "wb" : "wl");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, r.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, r.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, Components(r.space));
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, Photometric(r));
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, r.height);
  // The tag has to state the factors the stream was encoded with, and it has a meaning only for
  // the YCbCr photometric.
  if (Photometric(r) == PHOTOMETRIC_YCBCR) TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, uint16_t(r.h), uint16_t(r.v));
  if (!e.tables.empty()) TIFFSetField(t, TIFFTAG_JPEGTABLES, uint32_t(e.tables.size()), e.tables.data());
  // The raw writer stores the bytes as they are, without encoding anything. It returns the number
  // of bytes written, or -1 on failure.
  const bool ok = TIFFWriteRawStrip(t, 0, const_cast<uint8_t*>(e.image.data()), tmsize_t(e.image.size())) > 0;
  TIFFClose(t);
  return ok;
}

struct RecipeCase {
  const char* name;
  Recipe recipe;
  bool abbreviated;
};

// Lets a table row state only how it differs from the default recipe. The lambdas must capture
// nothing, or they would not convert to this function pointer.
Recipe With(void (*change)(Recipe&)) {
  Recipe r;
  change(r);
  return r;
}

// The last column tells where the tables go: true puts them in the JPEGTables tag, false in the
// strip. The narrow pictures test the edges of chroma upsampling: with h at 2, widths 1 and 2 have
// one chroma sample per row, 3 and 4 have two, and 5 has three.
const RecipeCase kRecipeCases[] = {
    {"restart_every_mcu", With([](Recipe& r) { r.restartMcus = 1; }), true},
    {"restart_every_5_mcus_wraps_rst7", With([](Recipe& r) { r.restartMcus = 5; r.width = 200; r.height = 48; }), false},
    {"restart_every_row", With([](Recipe& r) { r.restartRows = 1; r.h = 2; r.v = 1; }), true},
    {"restart_grey", With([](Recipe& r) { r.restartMcus = 3; r.space = Space::kGrey; r.h = r.v = 1; }), false},
    {"tables_in_strip_ycbcr22", With([](Recipe& r) { r.quality = 50; }), false},
    {"tables_in_strip_cmyk", With([](Recipe& r) { r.space = Space::kCmyk; r.h = r.v = 1; }), false},
    {"adobe_ycck_as_stored", With([](Recipe& r) { r.space = Space::kYcck; r.h = r.v = 1; }), true},
    {"rgb_stored_adobe_marker", With([](Recipe& r) { r.space = Space::kRgb; r.h = r.v = 1; }), true},
    // Photometric YCbCr over a stream that says RGB (Adobe transform 0):
    // the TIFF's word decides, as in libtiff.
    {"ycbcr_photometric_over_adobe_rgb",
     With([](Recipe& r) { r.space = Space::kRgb; r.h = r.v = 1; r.photometric = PHOTOMETRIC_YCBCR; }), true},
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
  // The stream is encoded once; the two files in the loop hold the same JPEG bytes and differ only
  // in the TIFF around them.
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

namespace {

// ---- Refusals, ends and bounds ----------------------------------------------

constexpr size_t kNotFound = size_t(-1);

// The offset of the first header segment with this marker (before the
// scan's data), or kNotFound.
size_t FindSegment(const std::vector<uint8_t>& s, uint8_t marker) {
  // Starts behind the two bytes of the SOI marker, which has no length field.
  size_t i = 2;
  // The bound keeps the marker and its two length bytes within the stream. The walk expects each
  // segment to follow the last one directly, and gives up at a byte other than 0xFF.
  while (i + 4 <= s.size() && s[i] == 0xFF) {
    if (s[i + 1] == marker) return i;
    // Tested after the match, so that the SOS segment itself can be looked for; what follows it is
    // coded data, not segments.
    if (s[i + 1] == jpeg::kSos) return kNotFound;
    // The length counts its own two bytes but not the marker's. A length of 67 puts the next
    // segment 69 bytes further on.
    i += 2 + ((size_t(s[i + 2]) << 8) | s[i + 3]);
  }
  return kNotFound;
}

size_t ScanData(const std::vector<uint8_t>& s) {
  const size_t sos = FindSegment(s, jpeg::kSos);
  // For three components the SOS length is 12, so the coded data begins 14 bytes after the
  // marker's start.
  return sos == kNotFound ? kNotFound : sos + 2 + ((size_t(s[sos + 2]) << 8) | s[sos + 3]);
}

std::vector<uint8_t> WithoutSegments(std::vector<uint8_t> s, uint8_t marker) {
  // Offsets shift with every erasure, so the search starts again from the front until no segment
  // with the marker is left; a stream may hold several DQT or DHT segments.
  for (size_t at; (at = FindSegment(s, marker)) != kNotFound;)
    s.erase(s.begin() + long(at), s.begin() + long(at + 2 + ((size_t(s[at + 2]) << 8) | s[at + 3])));
  return s;
}

// A position in the middle of the scan's data, not inside an 0xFF 0x00 pair.
size_t MiddleOfData(const std::vector<uint8_t>& s) {
  // The stream must have a scan, since ScanData's kNotFound is not checked here. The position
  // found is meant for inserting bytes before it.
  size_t at = ScanData(s) + (s.size() - ScanData(s)) / 2;
  while (s[at - 1] == 0xFF || s[at] == 0xFF) ++at;
  return at;
}

// maxRows is the recipe's full height. The colour follows the photometric as in DecodeOurs, so a
// stream decoded directly is treated like the same stream read from a TIFF.
JpegStripShape ShapeOf(const Recipe& r, SimdLevel level = SIMD_PLAIN) {
  const uint32_t n = Components(r.space);
  return {r.width, r.height, n, Photometric(r) == PHOTOMETRIC_YCBCR ? JpegColour::kYCbCrToRgb : JpegColour::kAsStored,
          level};
}

// When a step before JpegDecode refuses, pixels stays empty and result is that step's.
struct StreamRun {
  JpegResult result{};
  std::vector<uint8_t> pixels;
};

// Our decoding of a stream (after tables, if any) into rows of width x
// components bytes.
StreamRun DecodeStream(const std::vector<uint8_t>& tables, const std::vector<uint8_t>& strip, const JpegStripShape& shape,
                 uint32_t rows) {
  StreamRun run;
  std::vector<CJpegState> state(1);
  // Without tables JpegReadTables is not called at all, and the strip has to bring its own.
  if (!tables.empty()) {
    run.result = JpegReadTables(state[0], tables.data(), tables.size());
    if (run.result.outcome != JpegOutcome::kComplete) return run;
  }
  run.result = JpegBegin(state[0], strip.data(), strip.size(), shape);
  if (run.result.outcome != JpegOutcome::kComplete) return run;
  std::vector<uint8_t> scratch(state[0].scratchBytes);
  // Zero-filled so that the tests of shortened data can tell the rows that were never written.
  run.pixels.assign(size_t(rows) * shape.width * shape.components, 0);
  run.result = JpegDecode(state[0], scratch.data(), scratch.size(), run.pixels.data(),
                          size_t(shape.width) * shape.components, rows);
  return run;
}

// One broken stream and the exact answer expected. change edits the encoded bytes and reshape the
// shape handed to the decoder; both outcome and fault are checked, so a refusal for another reason
// fails too.
struct RefusalCase {
  const char* name;
  Recipe recipe;
  bool abbreviated;                         // the tables go to JpegReadTables
  void (*change)(Encoded&);                 // what breaks the stream
  void (*reshape)(JpegStripShape&);         // what the directory says instead
  JpegOutcome outcome;
  JpegFault fault;
};

void Keep(Encoded&) {}
void SameShape(JpegStripShape&) {}
// Changes only the marker's second byte; the rest of the segment and the data stay baseline, so
// the refusal has to come from the marker alone. The stream must contain an SOF0.
void SetSof(Encoded& e, uint8_t marker) { e.image[FindSegment(e.image, jpeg::kSof0) + 1] = marker; }

// Offsets count from a segment's 0xFF: 2 and 3 hold its length. In a frame header 4 is the
// precision, 5 and 6 the height, and components start at 10 with three bytes each, the factors
// second. So 10 + 3 + 1 is the factors of the second component, and 0x22 makes it 2 x 2 beside a 1
// x 1 luma.
const RefusalCase kRefusals[] = {
    {"no_start_of_image", Recipe{}, false, [](Encoded& e) { e.image[1] = jpeg::kEoi; }, SameShape,
     JpegOutcome::kCorrupt, JpegFault::kNoStartOfImage},
    {"progressive", With([](Recipe& r) { r.progressive = true; }), false, Keep, SameShape, JpegOutcome::kUnsupported,
     JpegFault::kProgressive},
    {"arithmetic", With([](Recipe& r) { r.arithmetic = true; }), false, Keep, SameShape, JpegOutcome::kUnsupported,
     JpegFault::kArithmetic},
    {"lossless", Recipe{}, false, [](Encoded& e) { SetSof(e, jpeg::kSof3); }, SameShape, JpegOutcome::kUnsupported,
     JpegFault::kLossless},
    {"hierarchical", Recipe{}, false, [](Encoded& e) { SetSof(e, jpeg::kSof5); }, SameShape,
     JpegOutcome::kUnsupported, JpegFault::kHierarchical},
    {"precision_12", Recipe{}, false, [](Encoded& e) { e.image[FindSegment(e.image, jpeg::kSof0) + 4] = 12; },
     SameShape, JpegOutcome::kUnsupported, JpegFault::kPrecision},
    {"height_in_dnl", Recipe{}, false,
     [](Encoded& e) {
       // A height of 0 in the frame header means that a DNL marker after the first scan will give
       // it.
       const size_t sof = FindSegment(e.image, jpeg::kSof0);
       e.image[sof + 5] = e.image[sof + 6] = 0;
     },
     SameShape, JpegOutcome::kUnsupported, JpegFault::kHeightInDnl},
    {"scan_per_component", With([](Recipe& r) { r.scanPerComponent = true; r.h = r.v = 1; }), false, Keep, SameShape,
     JpegOutcome::kUnsupported, JpegFault::kPartialScan},
    {"luma_3_across", With([](Recipe& r) { r.h = 3; r.v = 1; }), false, Keep, SameShape, JpegOutcome::kUnsupported,
     JpegFault::kSampling},
    {"chroma_finer_than_luma", With([](Recipe& r) { r.h = r.v = 1; }), false,
     [](Encoded& e) { e.image[FindSegment(e.image, jpeg::kSof0) + 10 + 3 + 1] = 0x22; }, SameShape,
     JpegOutcome::kUnsupported, JpegFault::kSampling},
    {"width_not_the_strips", Recipe{}, false, Keep, [](JpegStripShape& s) { s.width -= 1; }, JpegOutcome::kCorrupt,
     JpegFault::kFrameSize},
    {"taller_than_the_strip", Recipe{}, false, Keep, [](JpegStripShape& s) { s.maxRows -= 1; },
     JpegOutcome::kCorrupt, JpegFault::kFrameSize},
    {"components_not_samples", Recipe{}, false, Keep,
     [](JpegStripShape& s) {
       // Four components could not be turned from YCbCr to RGB either, so the colour is changed
       // too: the count, 4 against the stream's 3, is then the only mismatch.
       s.components = 4;
       s.colour = JpegColour::kAsStored;
     },
     JpegOutcome::kCorrupt, JpegFault::kComponentCount},
    {"ycbcr_of_one_component", With([](Recipe& r) { r.space = Space::kGrey; r.h = r.v = 1; }), false, Keep,
     [](JpegStripShape& s) { s.colour = JpegColour::kYCbCrToRgb; }, JpegOutcome::kCorrupt,
     JpegFault::kComponentCount},
    {"tables_never_defined", Recipe{}, false, [](Encoded& e) { e.image = WithoutSegments(e.image, jpeg::kDqt); },
     SameShape, JpegOutcome::kCorrupt, JpegFault::kUndefinedTable},
    {"huffman_tables_not_in_jpegtables", Recipe{}, true,
     [](Encoded& e) { e.tables = WithoutSegments(e.tables, jpeg::kDht); }, SameShape, JpegOutcome::kCorrupt,
     JpegFault::kUndefinedTable},
    {"quant_table_5", Recipe{}, false, [](Encoded& e) { e.image[FindSegment(e.image, jpeg::kDqt) + 4] = 5; },
     SameShape, JpegOutcome::kCorrupt, JpegFault::kQuantTable},
    {"huffman_oversubscribed", Recipe{}, false,
     [](Encoded& e) {
       // The first table's 1-bit codes: two of them leave no room for the rest.
       const size_t counts = FindSegment(e.image, jpeg::kDht) + 5;
       // Two codes move from the first longer length that has them to length 1, so the total still
       // matches the symbols listed. With counts of 0, 1, 5 the loop passes the 1, stops at the 5
       // and leaves 3. It starts at 1 because entry 0 receives the codes.
       uint32_t length = 1;
       while (e.image[counts + length] < 2) ++length;
       e.image[counts + length] -= 2;
       e.image[counts] += 2;
     },
     SameShape, JpegOutcome::kCorrupt, JpegFault::kHuffmanTable},
    {"segment_length_1", Recipe{}, false, [](Encoded& e) { e.image[FindSegment(e.image, jpeg::kDqt) + 3] = 1; },
     SameShape, JpegOutcome::kCorrupt, JpegFault::kSegmentLength},
    {"byte_where_a_marker_must_be", Recipe{}, false,
     [](Encoded& e) { e.image[FindSegment(e.image, jpeg::kDqt)] = 0x12; }, SameShape, JpegOutcome::kCorrupt,
     JpegFault::kMarkerExpected},
    {"scan_before_frame", Recipe{}, false, [](Encoded& e) { e.image = WithoutSegments(e.image, jpeg::kSof0); },
     SameShape, JpegOutcome::kCorrupt, JpegFault::kScan},
    {"second_frame", Recipe{}, false,
     [](Encoded& e) {
       const size_t sof = FindSegment(e.image, jpeg::kSof0);
       const size_t length = 2 + ((size_t(e.image[sof + 2]) << 8) | e.image[sof + 3]);
       // Copied out first, because a vector must not be given a range of its own elements to
       // insert.
       const std::vector<uint8_t> copy(e.image.begin() + long(sof), e.image.begin() + long(sof + length));
       e.image.insert(e.image.begin() + long(sof), copy.begin(), copy.end());
     },
     SameShape, JpegOutcome::kCorrupt, JpegFault::kFrame},
    {"code_not_in_table", Recipe{}, false,
     [](Encoded& e) {
       // All one bits: the code of all ones is in no table.
       const size_t at = ScanData(e.image);
       // Four stuffed pairs make 32 one bits in a row. Huffman codes have at most 16 bits, so a
       // whole code's worth of ones lies among them. The bytes are overwritten, so the stream
       // keeps its length.
       for (size_t i = 0; i < 8; i += 2) {
         e.image[at + i] = 0xFF;
         e.image[at + i + 1] = jpeg::kStuffedZero;
       }
     },
     SameShape, JpegOutcome::kCorrupt, JpegFault::kHuffmanCode},
    {"marker_in_data", Recipe{}, false,
     [](Encoded& e) {
       // The recipe has no restart interval, so a restart marker has no place anywhere in this
       // data.
       const uint8_t marker[] = {0xFF, jpeg::kRst0 + 5};
       e.image.insert(e.image.begin() + long(MiddleOfData(e.image)), marker, marker + 2);
     },
     SameShape, JpegOutcome::kCorrupt, JpegFault::kMarkerInData},
    {"fill_bytes_before_a_stuffed_zero", Recipe{}, false,
     [](Encoded& e) {
       // Fill bytes are accepted before a marker, as FillBytesBeforeMarkersAreSkipped checks;
       // ahead of a stuffed zero the same bytes must be refused.
       const uint8_t fill[] = {0xFF, 0xFF, 0xFF, jpeg::kStuffedZero};
       e.image.insert(e.image.begin() + long(MiddleOfData(e.image)), fill, fill + sizeof fill);
     },
     SameShape, JpegOutcome::kCorrupt, JpegFault::kMarkerInData},
    {"restart_marker_out_of_turn", With([](Recipe& r) { r.restartMcus = 1; }), false,
     [](Encoded& e) {
       // With a restart after every MCU, the 6 MCUs are parted by RST0 to RST4. The third of these
       // markers is changed to RST3, one ahead of its turn.
       for (size_t i = ScanData(e.image); i + 1 < e.image.size(); ++i)
         if (e.image[i] == 0xFF && e.image[i + 1] == jpeg::kRst0 + 2) {
           e.image[i + 1] = jpeg::kRst0 + 3;
           break;
         }
     },
     SameShape, JpegOutcome::kCorrupt, JpegFault::kMarkerInData},
    {"segment_past_the_end", Recipe{}, false,
     [](Encoded& e) {
       // An application segment claiming 0x7FFF = 32767 bytes, far more than this small stream
       // has. It counts as data that ended early, not as corruption.
       const uint8_t app[] = {0xFF, 0xE1, 0x7F, 0xFF, 'x'};
       e.image.insert(e.image.begin() + 2, app, app + sizeof app);
     },
     SameShape, JpegOutcome::kEndedEarly, JpegFault::kNone},
    {"end_of_image_before_scan", Recipe{}, false,
     [](Encoded& e) { e.image.resize(FindSegment(e.image, jpeg::kSos)); e.image.push_back(0xFF); e.image.push_back(jpeg::kEoi); },
     SameShape, JpegOutcome::kEndedEarly, JpegFault::kNone},
};

class JpegRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(JpegRefusals, EachWithItsOutcome) {
  const RefusalCase& c = GetParam();
  Encoded e = Encode(c.recipe, c.abbreviated);
  ASSERT_FALSE(e.image.empty());
  c.change(e);
  JpegStripShape shape = ShapeOf(c.recipe);
  c.reshape(shape);
  // A reshape may lower maxRows below the picture's height; the smaller of the two keeps the row
  // count within the shape, so that the refusal comes from the headers.
  const StreamRun run = DecodeStream(e.tables, e.image, shape, std::min(shape.maxRows, c.recipe.height));
  // Compared as integers so that a failure prints readable numbers.
  EXPECT_EQ(int(run.result.outcome), int(c.outcome));
  EXPECT_EQ(int(run.result.fault), int(c.fault));
}

INSTANTIATE_TEST_SUITE_P(Streams, JpegRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// JPEGTables must hold tables only; the steps refuse a call out of turn.
TEST(JpegSteps, RefuseWhatTheyCannotUse) {
  const Recipe r;
  const Encoded whole = Encode(r, false);
  std::vector<CJpegState> state(1);
  // A whole datastream has a frame and a scan besides its tables, which is what makes it unfit for
  // JPEGTables.
  EXPECT_EQ(int(JpegReadTables(state[0], whole.image.data(), whole.image.size()).fault), int(JpegFault::kTablesOnly));
  const Encoded split = Encode(r, true);
  // Takes away the EOI and the end of the last table. In JPEGTables a cut is plain corruption,
  // unlike in a strip, where it counts as ending early.
  std::vector<uint8_t> cut(split.tables.begin(), split.tables.end() - 10);
  EXPECT_EQ(int(JpegReadTables(state[0], cut.data(), cut.size()).outcome), int(JpegOutcome::kCorrupt));

  uint8_t out[16];
  std::vector<CJpegState> fresh(1);
  // No JpegBegin came before, and the scratch buffer is null: the missing scan must be noticed
  // before any buffer is used.
  EXPECT_EQ(int(JpegDecode(fresh[0], nullptr, 0, out, 3, 1).fault), int(JpegFault::kNoScan));
  ASSERT_EQ(int(JpegBegin(fresh[0], whole.image.data(), whole.image.size(), ShapeOf(r)).outcome),
            int(JpegOutcome::kComplete));
  // One row more than the frame has, so the request for height + 1 rows below would still stay
  // inside pixels if it were not refused.
  std::vector<uint8_t> scratch(fresh[0].scratchBytes), pixels(size_t(r.width) * 3 * (r.height + 1));
  // Each of the three calls spoils one argument only. They share one JpegBegin, so a refused
  // JpegDecode has to leave the scan ready: otherwise the next call would report kNoScan instead
  // of its own fault.
  EXPECT_EQ(int(JpegDecode(fresh[0], scratch.data(), scratch.size() - 1, pixels.data(), r.width * 3, 1).fault),
            int(JpegFault::kScratchTooSmall));
  EXPECT_EQ(int(JpegDecode(fresh[0], scratch.data(), scratch.size(), pixels.data(), r.width * 3, r.height + 1).fault),
            int(JpegFault::kRowsOutOfFrame));
  EXPECT_EQ(int(JpegDecode(fresh[0], scratch.data(), scratch.size(), pixels.data(), r.width * 3 - 1, 1).fault),
            int(JpegFault::kStrideTooSmall));
}

// Tables in the strip replace those of JPEGTables for that strip only.
TEST(JpegTables, StripTablesReplaceSharedOnesForThatStripOnly) {
  Recipe coarse;
  coarse.quality = 10;
  Recipe fine;
  fine.quality = 95;
  const Encoded shared = Encode(coarse, true);  // JPEGTables of quality 10
  const Encoded own = Encode(fine, false);      // a strip with its own tables
  const Encoded uses = Encode(coarse, true);    // a strip that uses JPEGTables
  const JpegStripShape shape = ShapeOf(fine);
  // Both expected pictures come from states of their own, where no other strip can have left
  // tables behind.
  const StreamRun alone = DecodeStream({}, own.image, shape, fine.height);
  const StreamRun coarseAlone = DecodeStream(shared.tables, uses.image, shape, fine.height);
  ASSERT_EQ(int(alone.result.outcome), int(JpegOutcome::kComplete));

  std::vector<CJpegState> state(1);
  ASSERT_EQ(int(JpegReadTables(state[0], shared.tables.data(), shared.tables.size()).outcome),
            int(JpegOutcome::kComplete));
  // The strip with its own tables comes before and after the one that uses the shared tables. If
  // its quality 95 tables stayed behind, the middle strip would be scaled with them and its pixels
  // would differ.
  for (const StreamRun* expected : {&alone, &coarseAlone, &alone}) {
    const std::vector<uint8_t>& strip = expected == &alone ? own.image : uses.image;
    ASSERT_EQ(int(JpegBegin(state[0], strip.data(), strip.size(), shape).outcome), int(JpegOutcome::kComplete));
    std::vector<uint8_t> scratch(state[0].scratchBytes), pixels(size_t(shape.width) * 3 * fine.height);
    const JpegResult r = JpegDecode(state[0], scratch.data(), scratch.size(), pixels.data(), shape.width * 3, fine.height);
    EXPECT_EQ(int(r.outcome), int(JpegOutcome::kComplete));
    EXPECT_EQ(pixels, expected->pixels);
  }
}

// A DRI in JPEGTables does not reach the strips: each SOI starts without
// restart intervals, as in libjpeg (libtiff agrees on the pixels).
TEST(JpegTables, RestartIntervalOfJpegTablesIsNotTheStrips) {
  const Recipe r;
  Encoded e = Encode(r, true);
  const StreamRun plain = DecodeStream(e.tables, e.image, ShapeOf(r), r.height);
  ASSERT_EQ(int(plain.result.outcome), int(JpegOutcome::kComplete));
  // A DRI segment: its length of 4, then an interval of 1 MCU.
  const uint8_t dri[] = {0xFF, jpeg::kDri, 0x00, 0x04, 0x00, 0x01};
  // Placed before the two bytes of the closing EOI. The strip has no restart markers, so an
  // interval that reached it would make the decoder look for one after the first MCU and fail.
  e.tables.insert(e.tables.end() - 2, dri, dri + sizeof dri);
  const StreamRun withDri = DecodeStream(e.tables, e.image, ShapeOf(r), r.height);
  EXPECT_EQ(int(withDri.result.outcome), int(JpegOutcome::kComplete));
  EXPECT_EQ(withDri.pixels, plain.pixels);
  test::ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  ASSERT_TRUE(WriteTiff(dir.path + "/dri.tif", r, e, false));
  ExpectMatchesLibtiff(dir.path + "/dri.tif");
}

// Fill bytes (0xFF) before a restart marker or EOI change nothing.
TEST(JpegMarkers, FillBytesBeforeMarkersAreSkipped) {
  Recipe r;
  r.restartMcus = 2;
  const Encoded e = Encode(r, false);
  const JpegStripShape shape = ShapeOf(r);
  const StreamRun plain = DecodeStream({}, e.image, shape, r.height);
  ASSERT_EQ(int(plain.result.outcome), int(JpegOutcome::kComplete));
  std::vector<uint8_t> filled;
  for (size_t i = 0; i < e.image.size(); ++i) {
    // From the scan's data on, a 0xFF followed by anything but a stuffed zero starts a marker:
    // here RSTn or the EOI. Stuffed pairs are copied unchanged, because fill bytes there are
    // refused.
    const bool marker = i >= ScanData(e.image) && e.image[i] == 0xFF && i + 1 < e.image.size() &&
                        e.image[i + 1] != jpeg::kStuffedZero;
    if (marker) filled.insert(filled.end(), {0xFF, 0xFF, 0xFF});
    filled.push_back(e.image[i]);
  }
  // Each marker adds three bytes, so growth of more than 3 proves that a restart marker was padded
  // as well as the EOI. With 6 MCUs and an interval of 2 there are two restart markers and 9 added
  // bytes.
  ASSERT_GT(filled.size(), e.image.size() + 3);
  const StreamRun withFill = DecodeStream({}, filled, shape, r.height);
  EXPECT_EQ(int(withFill.result.outcome), int(JpegOutcome::kComplete));
  EXPECT_EQ(withFill.pixels, plain.pixels);
}

// Data cut short: the MCU rows decoded whole are written (all but their
// last row as the whole strip gives them: the last lacks the row below),
// the rest stay zero; a strip that lacks only its EOI is complete.
TEST(JpegEnds, DataThatEndsEarlyLeavesTheRestZero) {
  for (Recipe r : {With([](Recipe& x) { x.width = 67; x.height = 64; }),
                   With([](Recipe& x) { x.width = 40; x.height = 48; x.space = Space::kGrey; x.h = x.v = 1; x.restartMcus = 2; }),
                   With([](Recipe& x) { x.width = 33; x.height = 40; x.h = 1; })}) {
    const Encoded e = Encode(r, false);
    const JpegStripShape shape = ShapeOf(r);
    const StreamRun whole = DecodeStream({}, e.image, shape, r.height);
    ASSERT_EQ(int(whole.result.outcome), int(JpegOutcome::kComplete));
    const size_t rowBytes = size_t(r.width) * shape.components;
    // Drops just the two EOI bytes; all MCUs are still there.
    std::vector<uint8_t> noEoi(e.image.begin(), e.image.end() - 2);
    const StreamRun open = DecodeStream({}, noEoi, shape, r.height);
    EXPECT_EQ(int(open.result.outcome), int(JpegOutcome::kComplete));
    EXPECT_EQ(open.pixels, whole.pixels);
    const size_t data = ScanData(e.image);
    uint32_t previous = 0;
    for (double share : {0.0, 0.3, 0.6, 0.9}) {
      // The headers are kept whole, and the share applies to the coded data without the EOI. A
      // share of 0 leaves the headers alone.
      std::vector<uint8_t> cut(e.image.begin(), e.image.begin() + long(data + size_t(share * double(e.image.size() - 2 - data))));
      const StreamRun part = DecodeStream({}, cut, shape, r.height);
      SCOPED_TRACE(share);
      EXPECT_EQ(int(part.result.outcome), int(JpegOutcome::kEndedEarly));
      const uint32_t written = part.result.rowsWritten;
      EXPECT_LT(written, r.height);
      // A longer piece of the same stream must never yield fewer rows than a shorter one did.
      EXPECT_GE(written, previous);
      previous = written;
      // The last written row is left out of the comparison, since vertical chroma upsampling would
      // have taken the row below it into account. With one row or none, nothing remains to
      // compare.
      if (written > 1) {
        EXPECT_TRUE(std::equal(part.pixels.begin(), part.pixels.begin() + long(rowBytes * (written - 1)),
                               whole.pixels.begin()));
      }
      EXPECT_TRUE(std::all_of(part.pixels.begin() + long(rowBytes * written), part.pixels.end(), [](uint8_t b) { return b == 0; }));
    }
    // previous now belongs to the 0.9 cut. Without this check a decoder that writes nothing from
    // shortened data would pass all of the above.
    EXPECT_GT(previous, 0u);
  }
}

// Nothing is written outside width x components bytes of each of the rows
// asked for, whatever the stride, and fewer rows than the frame has give
// those rows as the whole frame does.
TEST(JpegBounds, WritesOnlyTheRowsAskedFor) {
  for (Recipe r : {With([](Recipe& x) { x.width = 67; x.height = 45; }),
                   With([](Recipe& x) { x.width = 13; x.height = 29; x.h = 1; }),
                   With([](Recipe& x) { x.width = 9; x.height = 9; x.space = Space::kCmyk; x.h = 2; x.v = 1; }),
                   With([](Recipe& x) { x.width = 31; x.height = 8; x.space = Space::kGrey; x.h = x.v = 1; })}) {
    const Encoded e = Encode(r, false);
    for (SimdLevel level : {SIMD_PLAIN, BestSimdLevel()}) {
      const JpegStripShape shape = ShapeOf(r, level);
      const StreamRun whole = DecodeStream({}, e.image, shape, r.height);
      // Five bytes more than a row needs, so every row is followed by a gap that must stay
      // untouched.
      const size_t rowBytes = size_t(r.width) * shape.components, stride = rowBytes + 5;
      // The second count gives 23, 15, 5 and 5 rows for the four recipes. None is a multiple of
      // the MCU height of 16 or 8, so the decoder has to stop in the middle of an MCU row.
      for (uint32_t rows : {r.height, r.height / 2 + 1}) {
        std::vector<CJpegState> state(1);
        ASSERT_EQ(int(JpegBegin(state[0], e.image.data(), e.image.size(), shape).outcome), int(JpegOutcome::kComplete));
        std::vector<uint8_t> scratch(state[0].scratchBytes), out(stride * r.height + 16, 0xA5);
        const JpegResult res = JpegDecode(state[0], scratch.data(), scratch.size(), out.data(), stride, rows);
        EXPECT_EQ(int(res.outcome), int(JpegOutcome::kComplete));
        EXPECT_EQ(res.rowsWritten, rows);
        for (size_t y = 0; y < r.height; ++y)
          for (size_t x = 0; x < stride; ++x) {
            const uint8_t b = out[y * stride + x];
            // Inside the requested area the byte must equal the full decoding's; in the gaps and
            // in the rows not asked for, the 0xA5 fill must have survived.
            if (y < rows && x < rowBytes)
              ASSERT_EQ(b, whole.pixels[y * rowBytes + x]) << "row " << y;
            else
              ASSERT_EQ(b, 0xA5) << "written outside, row " << y << " byte " << x;
          }
      }
    }
  }
}

// ---- SIMD levels ---------------------------------------------------------------

std::vector<SimdLevel> LevelsAbovePlain() {
  // Relies on the levels being ordered from plain upwards. On a machine without any of them the
  // list is empty, and the loops over it compare nothing.
  std::vector<SimdLevel> levels;
  for (SimdLevel l : {SIMD_SSSE3, SIMD_AVX2, SIMD_AVX512})
    if (l <= BestSimdLevel()) levels.push_back(l);
  return levels;
}

// Every level's inverse DCT gives the plain code's bytes, on blocks of real
// sizes and on wild ones that saturate inside and outside.
TEST(JpegSimd, InverseDctMatchesPlainOnEveryBlock) {
  std::mt19937 rng(5);
  for (SimdLevel level : LevelsAbovePlain()) {
    const jpeg::IdctFn idct = jpeg::IdctAt(level), low = jpeg::LowFrequencyIdctAt(level);
    for (int n = 0; n < 20000; ++n) {
      int16_t block[64] = {};
      // The kind repeats every 4 blocks and lowFrequency every 8, so each kind occurs both with
      // the full block and with the 4 x 4 corner alone.
      const int kind = n % 4;
      const bool lowFrequency = n % 8 < 4;  // only the top-left 4 x 4
      for (int k = 0; k < 64; ++k) {
        if (lowFrequency && (k % 8 > 3 || k / 8 > 3)) continue;
        // Leaves about three in four of the coefficients after the eleventh at zero, like the
        // sparse blocks of real pictures.
        if (kind == 0 && k > 10 && rng() % 4) continue;
        // Kind 3 covers all 16-bit values, kind 2 -4096 to 4095, and the others -1024 to 1023.
        const int32_t range = kind == 3 ? 65536 : kind == 2 ? 8192 : 2048;
        block[k] = int16_t(int32_t(rng() % uint32_t(range)) - range / 2);
      }
      // Every 97th block is filled with one extreme value, -32768 for even n and 32767 for odd, to
      // drive the sums as far as they go.
      if (n % 97 == 0) {
        for (int k = 0; k < 64; ++k)
          if (!lowFrequency || (k % 8 < 4 && k / 8 < 4)) block[k] = int16_t(n % 2 ? 32767 : -32768);
      }
      // Rows of 8 bytes at a stride of 11: the three bytes between rows keep their fill of 1, and
      // memcmp covers them, so a SIMD store that is too wide is caught.
      uint8_t a[8 * 11], b[8 * 11];
      std::memset(a, 1, sizeof a);
      std::memset(b, 1, sizeof b);
      jpeg::IdctPlain(block, a, 11);
      idct(block, b, 11);
      ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "level " << level << " block " << n;
      if (lowFrequency) {
        // With all coefficients outside the corner at zero, the low-frequency version must give
        // the same bytes as the full plain transform.
        low(block, b, 11);
        ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "low-frequency, level " << level << " block " << n;
      }
    }
  }
  // The DC-only shortcut is the full transform's result.
  for (int32_t dc = -32768; dc <= 32767; dc += 7) {
    // A lone DC value is divided by 8 in the inverse DCT; steps of 7 across the 16-bit range meet
    // every remainder, and so every case of the rounding.
    int16_t block[64] = {int16_t(dc)};
    uint8_t a[64], b[64];
    jpeg::IdctPlain(block, a, 8);
    jpeg::IdctDcOnly(int16_t(dc), b, 8);
    ASSERT_EQ(0, std::memcmp(a, b, 64)) << dc;
  }
}

TEST(JpegSimd, ColourConversionMatchesPlainOnEveryChromaPair) {
  std::mt19937 rng(8);
  std::vector<uint8_t> y(256), cb(256), cr(256);
  for (SimdLevel level : LevelsAbovePlain()) {
    const jpeg::YccToRgbFn convert = jpeg::YccToRgbAt(level);
    for (uint32_t blue = 0; blue < 256; ++blue) {
      for (uint32_t i = 0; i < 256; ++i) {
        // A row of 256 pixels holds one Cb with all values of Cr, so the outer loop covers all
        // 65536 pairs. Y is random, 0 or 255 by turns; the two extremes push the sums past both
        // ends of a byte.
        y[i] = uint8_t(blue % 3 == 0 ? rng() : blue % 3 == 1 ? 0 : 255);
        cb[i] = uint8_t(blue);
        cr[i] = uint8_t(i);
      }
      std::vector<uint8_t> a(3 * 256), b(3 * 256);
      jpeg::YccToRgbPlain(y.data(), cb.data(), cr.data(), a.data(), 256);
      convert(y.data(), cb.data(), cr.data(), b.data(), 256);
      ASSERT_EQ(a, b) << "level " << level << " Cb " << blue;
    }
  }
}

TEST(JpegSimd, ColourConversionMatchesPlainAtEveryWidth) {
  std::mt19937 rng(6);
  std::vector<uint8_t> y(300), cb(300), cr(300);
  for (SimdLevel level : LevelsAbovePlain()) {
    const jpeg::YccToRgbFn convert = jpeg::YccToRgbAt(level);
    // Every width up to 16 is tried, then the steps grow: 18, 20 and so on. Width 0 is included
    // and must write nothing.
    for (uint32_t width = 0; width < 300; width += 1 + width / 16) {
      for (int round = 0; round < 20; ++round) {
        for (uint32_t i = 0; i < width; ++i) {
          y[i] = uint8_t(rng());
          // The first two rounds put the chroma at opposite extremes, where the conversion clips
          // most; the other 18 are random.
          cb[i] = uint8_t(round == 0 ? 0 : round == 1 ? 255 : rng());
          cr[i] = uint8_t(round == 0 ? 255 : round == 1 ? 0 : rng());
        }
        // Eight bytes more than the pixels need, filled with 7. Whole vectors are compared, so a
        // write past the row's end shows up.
        std::vector<uint8_t> a(3 * width + 8, 7), b(3 * width + 8, 7);
        jpeg::YccToRgbPlain(y.data(), cb.data(), cr.data(), a.data(), width);
        convert(y.data(), cb.data(), cr.data(), b.data(), width);
        ASSERT_EQ(a, b) << "level " << level << " width " << width;
      }
    }
  }
}

}  // namespace

namespace {

TEST(JpegSimd, UpsamplingMatchesPlainAtEveryWidth) {
  std::mt19937 rng(7);
  std::vector<uint8_t> near(200), far(200);
  const jpeg::UpsampleSteps& plain = jpeg::UpsampleAt(SIMD_PLAIN);
  for (SimdLevel level : LevelsAbovePlain()) {
    const jpeg::UpsampleSteps& steps = jpeg::UpsampleAt(level);
    // Only rows wider than kNarrowestFiltered are given to these steps here, so the loop starts
    // one above it.
    for (uint32_t inWidth = jpeg::kNarrowestFiltered + 1; inWidth < 100; ++inWidth) {
      for (uint8_t& b : near) b = uint8_t(rng());
      // At least a quarter of the bytes are 255, so that the filter's sums often reach their upper
      // end.
      for (uint8_t& b : far) b = uint8_t(rng() % 4 ? rng() : 255);
      // An image of odd width uses only one of the two outputs of its last chroma sample: 10
      // samples serve both 19 and 20 pixels.
      for (uint32_t outWidth : {2 * inWidth - 1, 2 * inWidth}) {
        // The 16 bytes after the row hold 9 and are compared too, which shows any write beyond
        // outWidth.
        std::vector<uint8_t> a(outWidth + 16, 9), b(outWidth + 16, 9);
        plain.h2v1(near.data(), inWidth, a.data(), outWidth);
        steps.h2v1(near.data(), inWidth, b.data(), outWidth);
        ASSERT_EQ(a, b) << "h2v1 level " << level << " width " << inWidth;
        plain.h2v2(near.data(), far.data(), inWidth, a.data(), outWidth);
        steps.h2v2(near.data(), far.data(), inWidth, b.data(), outWidth);
        ASSERT_EQ(a, b) << "h2v2 level " << level << " width " << inWidth;
      }
      // h1v2 leaves the width as it is, so its buffers follow inWidth. Both values of lower are
      // tried on the same pair of rows.
      for (bool lower : {false, true}) {
        std::vector<uint8_t> a(inWidth + 16, 9), b(inWidth + 16, 9);
        plain.h1v2(near.data(), far.data(), inWidth, a.data(), lower);
        steps.h1v2(near.data(), far.data(), inWidth, b.data(), lower);
        ASSERT_EQ(a, b) << "h1v2 level " << level << " width " << inWidth;
      }
    }
  }
}

}  // namespace
