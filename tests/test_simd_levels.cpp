// The converters give the same bitmap, padding included, at every
// instruction-set level this processor has as at the plain level: on every
// colour-table kind and RGB and CMYK layout with vector steps, on widths
// around each level's step (width 1, odd widths, row tails), on random row
// bytes (the bits after a row's last pixel included), and on the corpus.
// The best level is the one the processor lists, and the one a converter
// is chosen with.
#include <fstream>
#include <initializer_list>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "bitmap/converter.h"
#include "filter/cpu_features.h"
#include "filter/errors.h"
#include "tests/support/corpus_manifest.h"
#include "tests/support/image_recipe.h"
#include "tests/support/select_image.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

namespace {

const char* LevelName(SimdLevel level) {
  switch (level) {
    case SIMD_PLAIN: return "plain";
    case SIMD_SSSE3: return "SSSE3";
    case SIMD_AVX2: return "AVX2";
    default: return "AVX-512";
  }
}

// ConvertBufToBmp's decode, with the converter held at one level; the
// result code.
uint16_t ConvertAt(const std::vector<uint8_t>& file, SimdLevel level, test::Image* image) {
  test::SelectedImage selected(file);
  if (selected.code) return uint16_t(selected.code);
  CTiffDecoder* d = selected.decoder;
  if (d->pixelConverter.family != CONVERTER_NONE)
    d->pixelConverter = ConverterAtLevel(d->pixelConverter.family, level);
  BitmapResult result{};
  try {
    DecodeImage(d, &result);
  } catch (const CError& e) {
    return uint16_t(e.code);
  }
  test::TakeBitmap(result, image);
  return 0;
}

// Every level above plain that the processor has gives plain's bytes.
void ExpectSameAtEveryLevel(const std::vector<uint8_t>& file, const std::string& what) {
  test::Image plain;
  const uint16_t code = ConvertAt(file, SIMD_PLAIN, &plain);
  for (uint32_t l = SIMD_SSSE3; l <= BestSimdLevel(); ++l) {
    test::Image image;
    SimdLevel level = SimdLevel(l);
    ASSERT_EQ(code, ConvertAt(file, level, &image)) << what << " at " << LevelName(level);
    if (code) continue;
    ASSERT_EQ(plain.stride, image.stride) << what;
    EXPECT_TRUE(plain.pixels == image.pixels) << what << ": " << LevelName(level) << " differs from plain";
  }
}

struct Layout {
  const char* name;
  std::vector<uint32_t> bits;  // BitsPerSample, one per sample
  uint32_t photometric;
  uint32_t colorMapEntries;       // 0: none
  std::vector<uint32_t> extra;    // ExtraSamples
};

// 1 bit: both ramps and a two-colour palette; 4 bits: ramp and palette;
// 8 bits: both ramps (the grey vector step), a full palette (the table
// look-up) and a short one (drawn through the grey table); RGB of 8 bits
// with and without alpha, and of 16 bits; CMYK of 8 bits.
const Layout kLayouts[] = {
    {"1-bit WhiteIsZero", {1}, 0, 0, {}},
    {"1-bit BlackIsZero", {1}, 1, 0, {}},
    {"1-bit palette", {1}, 3, 2, {}},
    {"4-bit BlackIsZero", {4}, 1, 0, {}},
    {"4-bit palette", {4}, 3, 16, {}},
    {"8-bit WhiteIsZero", {8}, 0, 0, {}},
    {"8-bit BlackIsZero", {8}, 1, 0, {}},
    {"8-bit palette", {8}, 3, 256, {}},
    {"8-bit short palette", {8}, 3, 100, {}},
    {"RGB 8-bit", {8, 8, 8}, 2, 0, {}},
    {"RGBA 8-bit", {8, 8, 8, 8}, 2, 0, {2}},
    {"RGB 16-bit", {16, 16, 16}, 2, 0, {}},
    {"CMYK 8-bit", {8, 8, 8, 8}, 5, 0, {}},
};

std::vector<uint8_t> Image(const Layout& t, uint32_t width, uint32_t length, std::mt19937& rng) {
  test::ImageRecipe r;
  r.width = width;
  r.length = length;
  r.bitsPerSample = t.bits;
  r.photometric = t.photometric;
  r.extraSamples = t.extra;
  if (t.bits.size() > 1) r.samplesPerPixel = uint32_t(t.bits.size());
  uint32_t pixelBits = 0;
  for (uint32_t b : t.bits) pixelBits += b;
  const size_t rowBytes = (size_t(width) * pixelBits + 7) / 8;
  r.rows.resize(rowBytes * length);
  for (uint8_t& b : r.rows) b = uint8_t(rng());
  for (uint32_t i = 0; i < 3 * t.colorMapEntries; ++i) r.colorMap.push_back(rng() & 0xFFFF);
  return r.Build();
}

class SimdLevelTest : public test::LeakCheckedTest {};

// The level the kernel's list of processor features allows: the
// instruction sets the vector steps of each level are built for
// (bitmap/indexed_simd.cpp, bitmap/rgb.cpp), all of them present.
// Returns false when there is no list to read.
bool LevelTheKernelLists(SimdLevel* level) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.compare(0, 5, "flags") != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    auto has = [&](std::initializer_list<const char*> names) {
      for (const char* n : names)
        if (!flags.count(n)) return false;
      return true;
    };
    *level = has({"ssse3", "avx2", "avx512f", "avx512bw", "avx512vbmi"}) ? SIMD_AVX512
             : has({"ssse3", "avx2"})                                      ? SIMD_AVX2
             : has({"ssse3"})                                              ? SIMD_SSSE3
                                                                           : SIMD_PLAIN;
    return true;
  }
  return false;
}

// A feature query that found less than the processor has would leave the
// level tests below comparing plain with plain; one that found more would
// run instructions the processor lacks.
TEST_F(SimdLevelTest, TheBestLevelIsTheOneTheProcessorLists) {
  SimdLevel listed;
  if (!LevelTheKernelLists(&listed)) GTEST_SKIP() << "no /proc/cpuinfo flags to compare with";
  EXPECT_EQ(LevelName(listed), std::string(LevelName(BestSimdLevel())));
  // And the converter is chosen with it.
  test::ImageRecipe r;
  r.width = 1;
  r.length = 1;
  r.rows = {0};
  test::SelectedImage selected(r.Build());
  ASSERT_EQ(0, selected.code);
  EXPECT_EQ(BestSimdLevel(), selected.decoder->pixelConverter.level);
  std::string levels;
  for (uint32_t l = SIMD_PLAIN; l <= BestSimdLevel(); ++l) levels += std::string(" ") + LevelName(SimdLevel(l));
  RecordProperty("levels", levels);
  std::printf("levels compared:%s\n", levels.c_str());
}

// Widths on both sides of every step size (16, 32 and 64 pixels, the 8 of
// a plain 1-bit step, the 5, 16 and 21 of the RGB steps and their margins
// of 6 and 22), and some at random.
TEST_F(SimdLevelTest, EveryTableAndWidth) {
  std::mt19937 rng(1515);
  std::vector<uint32_t> widths = {1,  2,  3,  5,  6,  7,  8,  9,  15, 16, 17, 21, 22, 23,
                                  31, 32, 33, 42, 43, 47, 48, 63, 64, 65, 95, 96, 127, 128,
                                  129, 191, 192, 193, 255, 256, 257};
  for (int i = 0; i < 12; ++i) widths.push_back(1 + rng() % 1500);
  for (const Layout& t : kLayouts)
    for (uint32_t width : widths) {
      uint32_t length = 1 + rng() % 4;
      ExpectSameAtEveryLevel(Image(t, width, length, rng),
                             std::string(t.name) + ", width " + std::to_string(width));
    }
}

// RGB and RGBA in separate planes of 8-bit samples, which the extended
// build converts where they lie through the plane interleave steps (16 and
// 64 pixels), at widths around both steps; the design build refuses them
// at every level alike.
TEST_F(SimdLevelTest, PlanesReadWhereTheyLie) {
  std::mt19937 rng(2600);
  for (uint32_t samples : {3u, 4u})
    for (uint32_t width : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 79u, 80u, 81u, 127u, 128u, 129u, 200u}) {
      const uint32_t length = 1 + rng() % 4;
      test::TiffBuilder b;
      b.Long(test::ImageWidth, {width}).Long(test::ImageLength, {length});
      b.Tag(test::BitsPerSample, test::SHORT, std::vector<uint32_t>(samples, 8));
      b.Short(test::Compression, {1}).Short(test::Photometric, {2}).Short(test::SamplesPerPixel, {samples});
      b.Short(test::PlanarConfig, {2});
      if (samples == 4) b.Short(test::ExtraSamples, {2});
      std::vector<std::vector<uint8_t>> planes(samples, std::vector<uint8_t>(size_t(width) * length));
      for (auto& plane : planes)
        for (uint8_t& v : plane) v = uint8_t(rng());
      b.Strips(planes);
      ExpectSameAtEveryLevel(b.Build(), std::to_string(samples) + " planes, width " + std::to_string(width));
    }
}

// Every file of the corpus that decodes, through the levels.
TEST_F(SimdLevelTest, Corpus) {
  BALU_SKIP_WITHOUT_CORPUS();
  const auto& rows = test::CorpusManifest();
  ASSERT_FALSE(rows.empty()) << test::CorpusManifestError();
  for (const test::ManifestRow& row : rows) {
    if (row.outcome != test::ManifestRow::kDecode) continue;
    std::vector<uint8_t> file = test::ReadFile(test::CorpusDir() + "/" + row.path);
    ExpectSameAtEveryLevel(file, row.path);
  }
}

}  // namespace
