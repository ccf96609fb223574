// Files written by real encoders (libtiff's tiffcp and fax2tiff, Pillow,
// ImageMagick) at test time, each compared whole against libtiff's decoding
// of the same file mapped through our conversion rules
// (tests/support/reference_bitmap.h). The table below is the test: one row per combination of encoder, picture (photometric and
// bits per sample), byte order, rows per strip and, for fax data, fill
// order. tests/fixtures/make_encoded.py draws the picture from the row's
// seed and runs the encoder.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/support/reference_bitmap.h"
#include "tests/support/test_util.h"

using namespace test;

namespace {

// Rows of kCases fill these fields by position, so the field order is the column order. code comes
// last with a default, so a row that stops after its seed expects success.
struct EncodedCase {
  const char* encoder;  // tool and arguments, as make_encoded.py takes them
  const char* kind;     // the picture, a KINDS entry of make_encoded.py
  const char* order;    // "II" or "MM"
  // Must not be zero: the strip count check in MatchesLibtiff divides by it.
  uint32_t rowsPerStrip;
  const char* fill;      // "msb" or "lsb" (FillOrder 2; fax data only)
  // The TIFF Compression value expected in the file: 1 none, 2 to 4 fax, 5 LZW, 32773 PackBits. It
  // is not passed to the script; the encoder's arguments decide the compression and the test
  // compares the two.
  uint32_t compression;  // what the encoder writes
  uint32_t seed;
  // A row with another value ends once the code has matched, with no pixels compared.
  uint16_t code = kOk;  // what ConvertBufToBmp returns
};

// Photometric interpretation and bits per sample of each picture kind.
struct Kind {
  // The TIFF tag value: 0 white is zero, 1 black is zero, 2 RGB, 3 palette, 5 CMYK.
  uint32_t photometric;
  // One entry per sample, extra samples included, so the size also fixes the sample count:
  // gray8-alpha is {8, 8}.
  std::vector<uint32_t> bits;
};
// The map is built on the first call and lives until the program ends, so references into it stay
// valid. A kind used in kCases needs an entry here, because MatchesLibtiff looks it up with at(),
// which throws for a missing key.
const std::map<std::string, Kind>& Kinds() {
  static const std::map<std::string, Kind> kinds = {
      {"bilevel", {0, {1}}},
      {"bilevel-black", {1, {1}}},
      {"page", {0, {1}}},
      {"gray2", {1, {2}}},
      {"gray4", {1, {4}}},
      {"white4", {0, {4}}},
      {"gray8", {1, {8}}},
      {"white8", {0, {8}}},
      {"gray12", {1, {12}}},
      {"gray16", {1, {16}}},
      {"gray32", {1, {32}}},
      {"gray8-alpha", {1, {8, 8}}},
      {"palette2", {3, {2}}},
      {"palette4", {3, {4}}},
      {"palette8", {3, {8}}},
      {"rgb4", {2, {4, 4, 4}}},
      {"rgb8", {2, {8, 8, 8}}},
      {"rgb16", {2, {16, 16, 16}}},
      {"rgba8", {2, {8, 8, 8, 8}}},
      {"rgba16", {2, {16, 16, 16, 16}}},
      {"cmyk8", {5, {8, 8, 8, 8}}},
      {"cmyk16", {5, {16, 16, 16, 16}}},
  };
  return kinds;
}

// Pictures are 157 x 64 (bilevel 203 x 96, page 1800 x 40).
const EncodedCase kCases[] = {
    // libtiff's own encoders, both byte orders.
    {"tiffcp -c none", "bilevel", "MM", 32, "msb", 1, 1},
    {"tiffcp -c none", "gray2", "MM", 16, "msb", 1, 2},
    {"tiffcp -c none", "white4", "II", 64, "msb", 1, 3},
    {"tiffcp -c none", "gray8", "II", 10, "msb", 1, 4},
    {"tiffcp -c none", "gray12", "MM", 20, "msb", 1, 5},
    {"tiffcp -c none", "gray16", "II", 16, "msb", 1, 6},
    {"tiffcp -c none", "gray16", "MM", 64, "msb", 1, 7},
    {"tiffcp -c none", "gray8-alpha", "II", 16, "msb", 1, 8},
    {"tiffcp -c none", "palette2", "II", 16, "msb", 1, 9},
    {"tiffcp -c none", "palette4", "MM", 16, "msb", 1, 10},
    {"tiffcp -c none", "palette8", "II", 64, "msb", 1, 11},
    {"tiffcp -c none", "rgb4", "MM", 16, "msb", 1, 12},
    {"tiffcp -c none", "rgb8", "II", 10, "msb", 1, 13},
    {"tiffcp -c none", "rgb16", "MM", 16, "msb", 1, 14},
    {"tiffcp -c none", "rgba8", "MM", 16, "msb", 1, 15},
    {"tiffcp -c none", "cmyk8", "II", 16, "msb", 1, 16},
    {"tiffcp -c none", "cmyk16", "MM", 16, "msb", 1, 17},
    {"tiffcp -c packbits", "bilevel", "II", 32, "msb", 32773, 18},
    {"tiffcp -c packbits", "gray8", "MM", 16, "msb", 32773, 19},
    {"tiffcp -c packbits", "white8", "II", 64, "msb", 32773, 20},
    {"tiffcp -c packbits", "gray12", "MM", 16, "msb", 32773, 21},
    {"tiffcp -c packbits", "palette4", "II", 16, "msb", 32773, 22},
    {"tiffcp -c packbits", "rgb8", "MM", 16, "msb", 32773, 23},
    {"tiffcp -c packbits", "rgba16", "II", 16, "msb", 32773, 24},
    {"tiffcp -c packbits", "cmyk16", "II", 64, "msb", 32773, 25},
    {"tiffcp -c lzw", "bilevel", "MM", 32, "msb", 5, 26},
    {"tiffcp -c lzw", "gray4", "II", 16, "msb", 5, 27},
    {"tiffcp -c lzw", "gray16", "MM", 16, "msb", 5, 28},
    {"tiffcp -c lzw", "gray8-alpha", "MM", 16, "msb", 5, 29},
    {"tiffcp -c lzw", "palette8", "MM", 16, "msb", 5, 30},
    {"tiffcp -c lzw", "rgb8", "II", 64, "msb", 5, 31},
    {"tiffcp -c lzw", "rgb16", "II", 16, "msb", 5, 32},
    {"tiffcp -c lzw", "cmyk8", "MM", 16, "msb", 5, 33},
    {"tiffcp -c lzw:2", "gray8", "II", 16, "msb", 5, 34},
    {"tiffcp -c lzw:2", "gray8", "MM", 64, "msb", 5, 35},
    {"tiffcp -c lzw:2", "gray8-alpha", "II", 16, "msb", 5, 36},
    {"tiffcp -c lzw:2", "rgb8", "MM", 16, "msb", 5, 37},
    {"tiffcp -c lzw:2", "rgba8", "II", 16, "msb", 5, 38},
    {"tiffcp -c lzw:2", "rgb16", "II", 16, "msb", 5, 39},
    {"tiffcp -c lzw:2", "rgb16", "MM", 16, "msb", 5, 40},
    {"tiffcp -c lzw:2", "cmyk16", "MM", 64, "msb", 5, 41},
    // One deep sample with horizontal differencing, undone as whole values.
    {"tiffcp -c lzw:2", "gray16", "II", 16, "msb", 5, 42},
    {"tiffcp -c lzw:2", "gray16", "MM", 16, "msb", 5, 83},
    {"tiffcp -c lzw:2", "gray32", "II", 16, "msb", 5, 84},
    {"tiffcp -c lzw:2", "gray32", "MM", 64, "msb", 5, 85},
    {"tiffcp -c g3", "bilevel", "II", 32, "msb", 3, 43},
    {"tiffcp -c g3", "bilevel", "MM", 96, "lsb", 3, 44},
    {"tiffcp -c g3", "page", "II", 40, "msb", 3, 45},
    {"tiffcp -c g3:2d", "bilevel", "II", 32, "lsb", 3, 46},
    {"tiffcp -c g3:2d", "bilevel", "MM", 16, "msb", 3, 47},
    {"tiffcp -c g3:2d", "page", "MM", 40, "lsb", 3, 48},
    {"tiffcp -c g3:fill", "bilevel", "II", 96, "msb", 3, 49},
    {"tiffcp -c g3:fill", "bilevel-black", "MM", 32, "lsb", 3, 50},
    {"tiffcp -c g3:2d:fill", "bilevel", "MM", 16, "lsb", 3, 51},
    {"tiffcp -c g4", "bilevel", "II", 32, "lsb", 4, 52},
    {"tiffcp -c g4", "bilevel", "MM", 96, "msb", 4, 53},
    {"tiffcp -c g4", "bilevel-black", "II", 16, "msb", 4, 54},
    {"tiffcp -c g4", "page", "II", 40, "lsb", 4, 55},
    // fax2tiff re-encodes raw Group 3 data; it writes little-endian files.
    {"fax2tiff -5 -p", "bilevel", "II", 32, "msb", 3, 56},
    {"fax2tiff -5 -a", "bilevel", "II", 96, "lsb", 3, 57},
    {"fax2tiff -6 -p", "bilevel", "II", 16, "lsb", 3, 58},
    {"fax2tiff -6 -a", "page", "II", 40, "msb", 3, 59},
    {"fax2tiff -8", "bilevel", "II", 96, "msb", 4, 60},
    {"fax2tiff -8", "page", "II", 8, "lsb", 4, 61},
    // Pillow (its libtiff writer, and its own for raw data); little-endian.
    {"pillow raw", "gray8", "II", 64, "msb", 1, 62},
    {"pillow raw", "cmyk8", "II", 64, "msb", 1, 63},
    {"pillow packbits", "palette8", "II", 16, "msb", 32773, 64},
    {"pillow tiff_lzw", "rgba8", "II", 16, "msb", 5, 65},
    {"pillow tiff_lzw", "gray16", "II", 16, "msb", 5, 66},
    {"pillow tiff_ccitt", "bilevel-black", "II", 32, "msb", 2, 67},
    {"pillow tiff_ccitt", "bilevel-black", "II", 96, "lsb", 2, 68},
    {"pillow group3", "bilevel-black", "II", 16, "lsb", 3, 69},
    {"pillow group4", "bilevel-black", "II", 32, "msb", 4, 70},
    // ImageMagick, both byte orders.
    {"convert -compress None", "gray4", "II", 16, "msb", 1, 71},
    {"convert -compress None", "rgb16", "MM", 16, "msb", 1, 72},
    {"convert -compress RLE", "cmyk8", "MM", 16, "msb", 32773, 73},
    {"convert -compress RLE", "gray8", "II", 8, "msb", 32773, 74},
    {"convert -compress LZW", "palette4", "MM", 16, "msb", 5, 75},
    {"convert -compress LZW -type Palette", "palette8", "II", 16, "msb", 5, 76},
    // ImageMagick writes 16-bit LZW with horizontal differencing.
    {"convert -compress LZW", "gray16", "MM", 16, "msb", 5, 77},
    {"convert -compress LZW", "gray16", "II", 16, "msb", 5, 86},
    {"convert -compress LZW", "rgba16", "MM", 16, "msb", 5, 78},
    {"convert -compress LZW", "cmyk16", "II", 16, "msb", 5, 79},
    {"convert -compress Fax", "bilevel", "MM", 16, "lsb", 3, 80},
    {"convert -compress Fax", "bilevel", "II", 32, "msb", 3, 81},
    // ImageMagick writes Group 4 in one strip.
    {"convert -compress Group4", "bilevel", "MM", 96, "lsb", 4, 82},
};

// Turns text into a name googletest accepts, made of letters, digits and underscores. Each run of
// other characters becomes one underscore, with none at either end: "tiffcp -c lzw:2" gives
// "tiffcp_c_lzw_2". Texts that differ just in punctuation can therefore end up with the same name.
std::string Sanitize(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The cast matters where char is signed: isalnum is undefined for negative values other than
    // EOF.
    bool keep = std::isalnum(static_cast<unsigned char>(c));
    if (keep)
      out += c;
    else if (!out.empty() && out.back() != '_')
      out += '_';
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// Serves as the test's name, as the stem of its files in workDir and as the key for finding
// repeated rows. The first row gives "tiffcp_c_none_bilevel_MM_32rows_msb". Seed, compression and
// code are left out, so two rows that differ in nothing else count as the same.
std::string CaseName(const EncodedCase& c) {
  return Sanitize(std::string(c.encoder) + " " + c.kind + " " + c.order + " " + std::to_string(c.rowsPerStrip) +
                  "rows " + c.fill);
}

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EncodedCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const EncodedCase& c, std::ostream* os) { *os << CaseName(c); }

// Quotes a string as one word for the shell. Nothing is special inside single quotes except the
// quote itself, which is written by closing the string, adding an escaped quote and opening it
// again: a'b becomes 'a'\''b'.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class EncodedFileTest : public LeakCheckedTest, public ::testing::WithParamInterface<EncodedCase> {
 protected:
  static void SetUpTestSuite() { scratch = new test::ScratchDir; workDir = scratch->path; }
  static void TearDownTestSuite() {
    delete scratch;
    scratch = nullptr;
    workDir.clear();
  }
  // Runs the fixture script for the case; the file's bytes, or empty with
  // the script's complaint in *error.
  static std::vector<uint8_t> Encode(const EncodedCase& c, std::string* error);

  static test::ScratchDir* scratch;  // the suite's folder, for its whole run
  static std::string workDir;
};

test::ScratchDir* EncodedFileTest::scratch = nullptr;
std::string EncodedFileTest::workDir;

// Builds one shell command, runs it and reads back the file it wrote. An empty result means
// failure.
std::vector<uint8_t> EncodedFileTest::Encode(const EncodedCase& c, std::string* error) {
  std::string base = workDir + "/" + CaseName(c);
  std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  std::ostringstream command;
  // Paths are quoted, but the encoder is deliberately left bare after "--" so that the shell
  // splits it: "tiffcp -c lzw:2" arrives as three arguments. Table strings must therefore hold no
  // shell metacharacters. The redirection of stderr has to follow that of stdout, or the script's
  // complaints would miss the log.
  command << python << " " << Quoted(std::string(BALU_SOURCE_DIR) + "/tests/fixtures/make_encoded.py") << " --kind "
          << c.kind << " --seed " << c.seed << " --order " << c.order << " --rows-per-strip " << c.rowsPerStrip
          << " --fill " << c.fill << " --out " << Quoted(base + ".tif") << " -- " << c.encoder << " >"
          << Quoted(base + ".log") << " 2>&1";
  // A raw wait status, or -1 if no child could be started; zero means that the shell ran and the
  // script exited with 0.
  int status = std::system(command.str().c_str());
  if (status != 0) {
    std::vector<uint8_t> log = ReadFile(base + ".log");
    *error = "make_encoded.py failed: " + std::string(log.begin(), log.end());
    return {};
  }
  return ReadFile(base + ".tif");
}

TEST_P(EncodedFileTest, MatchesLibtiff) {
  const EncodedCase& c = GetParam();
  ASSERT_FALSE(workDir.empty()) << "no temporary directory";
  std::string error;
  const std::vector<uint8_t> file = Encode(c, &error);
  ASSERT_FALSE(file.empty()) << error;

  // The encoder wrote what the row says, so that the row's combination is
  // really covered.
  TiffDirectory dir;
  ASSERT_TRUE(ReadFirstDirectory(file, &dir, &error)) << error;
  ConversionRules m = RulesFor(dir);
  const Kind& kind = Kinds().at(c.kind);
  EXPECT_EQ(std::string(c.order) == "MM", dir.bigEndian) << "byte order";
  EXPECT_EQ(c.compression, m.compression) << "compression";
  EXPECT_EQ(kind.photometric, m.photometric) << "photometric interpretation";
  std::vector<uint32_t> bits =
      m.bitsPerSampleList.empty() ? std::vector<uint32_t>(m.samplesPerPixel, m.bitsPerSample) : m.bitsPerSampleList;
  EXPECT_EQ(kind.bits, bits) << "bits per sample";
  EXPECT_EQ(std::string(c.fill) == "lsb" ? 2u : 1u, m.fillOrder) << "fill order";
  EXPECT_EQ((m.length + c.rowsPerStrip - 1) / c.rowsPerStrip, m.stripOffsets.size()) << "strips";
  if (std::string(c.encoder).find("lzw:2") != std::string::npos) {
    EXPECT_EQ(2u, m.predictor) << "predictor";
  }

  uint32_t width = 0, height = 0, dpi = 0;
  ASSERT_EQ(kOk, Info(file, &width, &height, &dpi));
  EXPECT_EQ(m.width, width);
  EXPECT_EQ(m.length, height);
  EXPECT_EQ(ModuleDpi(dir), dpi);
  Image image;
  uint16_t code = Convert(file, &image);
  ASSERT_EQ(c.code, code) << "ConvertBufToBmp";
  if (code != kOk) return;
  EXPECT_EQ(width, image.width);
  EXPECT_EQ(height, image.height);
  EXPECT_EQ(dpi, image.dpi);
  EXPECT_TRUE(MatchesLibtiff(image, m, file));
}

// googletest requires the generated names to be valid and unique, which Sanitize and distinct rows
// provide.
INSTANTIATE_TEST_SUITE_P(Table, EncodedFileTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EncodedCase>& info) { return CaseName(info.param); });

// Each row is a different combination, and each seed a different picture.
TEST(EncodedFileTable, RowsAreDistinct) {
  std::set<std::string> names;
  std::set<uint32_t> seeds;
  for (const EncodedCase& c : kCases) {
    // insert reports false in second when the value is already present, so the later of two equal
    // rows is the one named.
    EXPECT_TRUE(names.insert(CaseName(c)).second) << "repeated row " << CaseName(c);
    EXPECT_TRUE(seeds.insert(c.seed).second) << "repeated seed " << c.seed;
    // Reports a misspelt kind by name, without running an encoder.
    EXPECT_TRUE(Kinds().count(c.kind)) << c.kind;
  }
}

}  // namespace
