// Files written by real encoders, converted by the filter and compared whole
// with libtiff's decoding of the same file mapped through the conversion
// rules (tests/support/reference_bitmap.h). The encoders: tiffcp re-encoding a random
// image of each layout in every combination of byte order, compression,
// strip size and fill order, and Pillow's own TIFF writer. Everything is
// written at test time into a temporary folder from fixed seeds.
//
// Needs the Debian packages libtiff-tools (tiffcp) and python3-pil
// (/usr/bin/python3 with PIL), which tools/deps.sh installs.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/image_recipe.h"
#include "tests/support/reference_bitmap.h"
#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kWidth = 13, kHeight = 7;

enum Encoder { kTiffcp, kPillow };

// One row per layout. tiffcp rows describe the random image that tiffcp
// re-encodes in every combination of the axes below; Pillow rows name a
// Pillow mode, written with each Pillow compression.
struct Layout {
  const char* name;
  Encoder encoder;
  uint32_t photometric, bits, samples;  // tiffcp
  std::vector<uint32_t> extraSamples;   // tiffcp: the ExtraSamples values
  const char* pillowMode;
};

const Layout kLayouts[] = {
    {"MinIsWhite1", kTiffcp, 0, 1, 1, {}, nullptr},
    {"MinIsWhite2", kTiffcp, 0, 2, 1, {}, nullptr},
    {"MinIsWhite4", kTiffcp, 0, 4, 1, {}, nullptr},
    {"MinIsWhite8", kTiffcp, 0, 8, 1, {}, nullptr},
    {"MinIsWhite16", kTiffcp, 0, 16, 1, {}, nullptr},
    {"MinIsBlack1", kTiffcp, 1, 1, 1, {}, nullptr},
    {"MinIsBlack2", kTiffcp, 1, 2, 1, {}, nullptr},
    {"MinIsBlack4", kTiffcp, 1, 4, 1, {}, nullptr},
    {"MinIsBlack8", kTiffcp, 1, 8, 1, {}, nullptr},
    {"MinIsBlack12", kTiffcp, 1, 12, 1, {}, nullptr},
    {"MinIsBlack16", kTiffcp, 1, 16, 1, {}, nullptr},
    {"MinIsBlack24", kTiffcp, 1, 24, 1, {}, nullptr},
    {"MinIsBlack32", kTiffcp, 1, 32, 1, {}, nullptr},
    {"MinIsBlackAlpha8", kTiffcp, 1, 8, 2, {2}, nullptr},
    {"Palette1", kTiffcp, 3, 1, 1, {}, nullptr},
    {"Palette2", kTiffcp, 3, 2, 1, {}, nullptr},
    {"Palette4", kTiffcp, 3, 4, 1, {}, nullptr},
    {"Palette8", kTiffcp, 3, 8, 1, {}, nullptr},
    {"Palette16", kTiffcp, 3, 16, 1, {}, nullptr},
    {"Rgb1", kTiffcp, 2, 1, 3, {}, nullptr},
    {"Rgb2", kTiffcp, 2, 2, 3, {}, nullptr},
    {"Rgb4", kTiffcp, 2, 4, 3, {}, nullptr},
    {"Rgb8", kTiffcp, 2, 8, 3, {}, nullptr},
    {"Rgb16", kTiffcp, 2, 16, 3, {}, nullptr},
    {"Rgba8", kTiffcp, 2, 8, 4, {2}, nullptr},
    {"Rgba16", kTiffcp, 2, 16, 4, {2}, nullptr},
    {"Cmyk1", kTiffcp, 5, 1, 4, {}, nullptr},
    {"Cmyk2", kTiffcp, 5, 2, 4, {}, nullptr},
    {"Cmyk4", kTiffcp, 5, 4, 4, {}, nullptr},
    {"Cmyk8", kTiffcp, 5, 8, 4, {}, nullptr},
    {"Cmyk16", kTiffcp, 5, 16, 4, {}, nullptr},
    {"CmykExtra8", kTiffcp, 5, 8, 5, {0}, nullptr},
    {"PillowBilevel", kPillow, 0, 0, 0, {}, "1"},
    {"PillowGrey", kPillow, 0, 0, 0, {}, "L"},
    {"PillowGreyAlpha", kPillow, 0, 0, 0, {}, "LA"},
    {"PillowGrey16", kPillow, 0, 0, 0, {}, "I;16"},
    {"PillowGrey16Big", kPillow, 0, 0, 0, {}, "I;16B"},
    {"PillowPalette", kPillow, 0, 0, 0, {}, "P"},
    {"PillowRgb", kPillow, 0, 0, 0, {}, "RGB"},
    {"PillowRgba", kPillow, 0, 0, 0, {}, "RGBA"},
    {"PillowCmyk", kPillow, 0, 0, 0, {}, "CMYK"},
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

// The axes every tiffcp layout is written across (FillOrder 2 uncompressed
// only).
const char* const kByteOrders[] = {"-B", "-L"};
const char* const kTiffcpCompressions[] = {"none", "packbits"};
const uint32_t kStripRows[] = {1, 3, kHeight};
const char* const kFillOrders[] = {"msb2lsb", "lsb2msb"};
const char* const kPillowCompressions[] = {"raw", "packbits"};

// A random image of the layout, little-endian and uncompressed: the input
// that tiffcp re-encodes.
std::vector<uint8_t> RandomImage(const Layout& l, uint32_t seed) {
  std::mt19937_64 random(seed);
  auto sample = [&](uint32_t bits) { return bits >= 64 ? random() : random() & ((uint64_t(1) << bits) - 1); };
  test::ImageRecipe r;
  r.bigEndian = false;
  r.width = kWidth;
  r.length = kHeight;
  r.photometric = l.photometric;
  r.bitsPerSample.assign(l.samples, l.bits);
  r.samplesPerPixel = l.samples;
  r.extraSamples = l.extraSamples;
  test::RowPacker rows;
  for (uint32_t y = 0; y < kHeight; ++y, rows.EndRow())
    for (uint32_t i = 0; i < kWidth * l.samples; ++i) rows.Put(sample(l.bits), l.bits, true);
  r.rows = rows.Bytes();
  if (l.photometric == 3)
    for (uint32_t i = 0; i < 3u << l.bits; ++i) r.colorMap.push_back(uint32_t(sample(16)));
  return r.Build();
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell script; false, with its output in *log, when it fails.
bool RunScript(const fs::path& script, const fs::path& log, std::string* output) {
  std::string command = "sh '" + script.string() + "' >'" + log.string() + "' 2>&1";
  int status = std::system(command.c_str());
  *output = ReadText(log);
  return status == 0;
}

::testing::AssertionResult SameImage(const test::Image& actual, const test::Image& expected) {
  if (actual.width != expected.width || actual.height != expected.height)
    return ::testing::AssertionFailure() << "size " << actual.width << "x" << actual.height << ", libtiff "
                                         << expected.width << "x" << expected.height;
  for (uint32_t y = 0; y < actual.height; ++y)
    for (uint32_t x = 0; x < actual.width; ++x) {
      const uint8_t *a = actual.At(x, y), *e = expected.At(x, y);
      if (a[0] != e[0] || a[1] != e[1] || a[2] != e[2])
        return ::testing::AssertionFailure()
               << "pixel " << x << "," << y << ": BGR " << int(a[0]) << "," << int(a[1]) << "," << int(a[2])
               << ", libtiff " << int(e[0]) << "," << int(e[1]) << "," << int(e[2]);
    }
  return ::testing::AssertionSuccess();
}

class LibtiffDiffTest : public test::LeakCheckedTest, public ::testing::WithParamInterface<Layout> {
 protected:
  void SetUp() override {
    test::LeakCheckedTest::SetUp();
    ASSERT_FALSE(dir.empty());
  }

  // The files of this layout, each with a description of how it was made.
  std::vector<std::pair<fs::path, std::string>> Encode(const Layout& l, uint32_t seed) {
    std::vector<std::pair<fs::path, std::string>> files;
    std::ofstream script(dir / "encode.sh");
    if (l.encoder == kTiffcp) {
      fs::path base = dir / "base.tif";
      EXPECT_TRUE(test::WriteBytes(base.string(), RandomImage(l, seed)));
      script << "set -e\n";
      for (const char* order : kByteOrders)
        for (const char* compression : kTiffcpCompressions)
          for (uint32_t rows : kStripRows)
            for (const char* fill : kFillOrders) {
              // tiffcp bit-reverses the coded bytes of a FillOrder 2 file;
              // PackBits codes reversed are noise to any reader that
              // ignores FillOrder, as the filter does outside fax data.
              if (std::string(fill) == "lsb2msb" && std::string(compression) == "packbits") continue;
              std::string how = std::string("tiffcp -c ") + compression + " " + order + " -r " +
                                std::to_string(rows) + " -f " + fill;
              fs::path out = dir / ("out" + std::to_string(files.size()) + ".tif");
              script << how << " '" << base.string() << "' '" << out.string() << "'\n";
              files.emplace_back(out, how);
            }
    } else {
      std::ofstream list(dir / "files.txt");
      for (const char* compression : kPillowCompressions) {
        fs::path out = dir / ("out" + std::to_string(files.size()) + ".tif");
        list << l.pillowMode << " " << compression << " " << kWidth << " " << kHeight << " " << seed << " "
             << out.string() << "\n";
        files.emplace_back(out, std::string("Pillow ") + l.pillowMode + " " + compression);
      }
      script << "/usr/bin/python3 '" << BALU_SOURCE_DIR << "/tests/fixtures/make_pillow_tiffs.py' '"
             << (dir / "files.txt").string() << "'\n";
    }
    script.close();
    std::string output;
    if (!RunScript(dir / "encode.sh", dir / "encode.log", &output)) {
      ADD_FAILURE() << "the encoder failed (are libtiff-tools and python3-pil installed?):\n" << output;
      files.clear();
    }
    return files;
  }

  test::ScratchDir scratch;
  const fs::path dir = scratch.path;
};

TEST_P(LibtiffDiffTest, MatchesLibtiff) {
  const Layout& l = GetParam();
  uint32_t seed = uint32_t(&l - kLayouts) + 1;
  for (const auto& [path, how] : Encode(l, seed)) {
    std::vector<uint8_t> file = test::ReadFile(path.string());
    ASSERT_FALSE(file.empty()) << how;
    test::Image expected, actual;
    std::string why;
    ASSERT_TRUE(test::DecodeWithLibtiff(file, &expected, &why)) << how << ": " << why;
    ASSERT_EQ(test::kOk, test::Convert(file, &actual)) << how;
    EXPECT_TRUE(SameImage(actual, expected)) << how;
  }
}

INSTANTIATE_TEST_SUITE_P(Encoders, LibtiffDiffTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
