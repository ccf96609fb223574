// Tiles and separate sample planes, which the extended build reads: images
// written by libtiff (tiffcp -t -w -l, -p separate) in every compression
// the build reads and both byte orders, compared with libtiff's own
// decoding of the tiled or planar file and with the module's bitmap of the
// same image in contiguous strips. The design build refuses them all (no
// StripOffsets, PlanarConfiguration 2). The failure rules are rows of the
// bad-input catalogue (tests/support/bad_inputs.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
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

bool Tiffcp(const std::string& options, const std::string& in, const std::string& out) {
  std::string command = "tiffcp " + options + " '" + in + "' '" + out + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

struct Source {
  const char* name;
  uint32_t samples, bits, photometric;
  bool alpha;
};

const Source kBilevel = {"bilevel", 1, 1, 0, false};

// Samples with flat runs (long LZW strings and PackBits repeats), ramps and
// noise, from a fixed seed; with `separate`, the same samples in one
// uncompressed strip per plane (tiffcp makes planes of 8-bit samples only).
Bytes SourceFile(const Source& s, uint32_t width, uint32_t height, bool separate = false) {
  TiffBuilder b;
  b.Long(ImageWidth, {width}).Long(ImageLength, {height});
  b.Tag(BitsPerSample, SHORT, std::vector<uint32_t>(s.samples, s.bits));
  b.Short(Compression, {1}).Short(Photometric, {s.photometric}).Short(SamplesPerPixel, {s.samples});
  if (s.alpha) b.Short(ExtraSamples, {2});
  if (separate) b.Short(PlanarConfig, {2});
  uint32_t seed = 2024;
  uint32_t sampleBytes = s.bits / 8 ? s.bits / 8 : 1, perPixel = s.samples * sampleBytes;
  Bytes rows = Pack(width * (s.bits >= 8 ? perPixel : 1), height, s.bits >= 8 ? 8 : s.bits,
                 [&](uint32_t x, uint32_t y) {
                   seed = seed * 1103515245u + 12345u;
                   uint32_t top = s.bits >= 8 ? 255 : (1u << s.bits) - 1;
                   switch ((x / 12 + y / 5) % 3) {
                     case 0: return (x / 12 * 77 + y / 5 * 31) & top;
                     case 1: return (x * 3 + y * 5) & top;
                     default: return (seed >> 16) & top;
                   }
                 });
  if (!separate) {
    b.Strips({rows});
    return b.Build();
  }
  std::vector<Bytes> planes(s.samples);
  for (size_t i = 0; i < rows.size(); ++i) planes[i / sampleBytes % s.samples].push_back(rows[i]);
  b.Strips(planes);
  return b.Build();
}

// The tiled or planar file (written by tiffcp with `options`) against
// libtiff's decoding of it and against the module's bitmap of the source,
// which is in contiguous strips.
// tiffcp reads `input` when given, else the source. Without sameAsSource
// only libtiff's decoding is compared.
void CheckLayout(const std::string& dir, const Bytes& source, const std::string& options, const Bytes& input = {},
                 bool sameAsSource = true) {
  SCOPED_TRACE(options);
  const std::string in = dir + "/source.tif", out = dir + "/layout.tif";
  ASSERT_TRUE(WriteBytes(in, input.empty() ? source : input));
  ASSERT_TRUE(Tiffcp(options, in, out)) << "tiffcp failed";
  const Bytes file = ReadFile(out);
  Image image, strips;
  ASSERT_EQ(kOk, Convert(source, &strips));
  const uint16_t code = Convert(file, &image);
  ASSERT_EQ(ByBuild<uint16_t>(kCorrupt, kOk), code);
  if (code != kOk) return;
  if (sameAsSource) {
    EXPECT_TRUE(SamePixels(image, strips)) << "differs from the same image in strips";
  }
  TiffDirectory d;
  std::string error;
  ASSERT_TRUE(ReadFirstDirectory(file, &d, &error)) << error;
  EXPECT_TRUE(MatchesLibtiff(image, RulesFor(d), file));
}

std::vector<std::string> CompressionsFor(const Source& s) {
  if (s.bits == 1) return {"none", "packbits", "lzw", "g3:1d", "g3:2d", "g4"};
  std::vector<std::string> c = {"none", "packbits", "lzw"};
  if (s.bits >= 8) c.push_back("lzw:2");
  return c;
}

// Tiles and planes of each kind of sample, every compression, both orders,
// at a size whose edge tiles are cut both ways.
const Source kSources[] = {
    kBilevel,
    {"grey4", 1, 4, 1, false},
    {"grey8", 1, 8, 1, false},
    {"rgb8", 3, 8, 2, false},
    {"rgba8", 4, 8, 2, true},  // the extra sample skipped, in a plane of its own
    {"cmyk8", 4, 8, 5, false},
    {"rgb16", 3, 16, 2, false},
};

void PrintTo(const Source& s, std::ostream* os) { *os << s.name; }

class TiffcpLayouts : public LeakCheckedTest, public ::testing::WithParamInterface<Source> {};

TEST_P(TiffcpLayouts, MatchLibtiffAndTheStrips) {
  const Source& s = GetParam();
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  const Bytes source = SourceFile(s, 61, 50);
  const Bytes planes = s.samples > 1 && s.bits >= 8 ? SourceFile(s, 61, 50, true) : Bytes();
  for (const std::string& compression : CompressionsFor(s))
    for (const char* order : {"-L", "-B"}) {
      const std::string options = "-c " + compression + " " + order + " ";
      for (const char* tiles : {"-t -w 16 -l 16", "-t -w 32 -l 48"}) CheckLayout(dir.path, source, options + tiles);
      if (planes.empty()) continue;
      CheckLayout(dir.path, source, options + "-p separate -r 7", planes);
      // tiffcp 4.5 moves samples when it cuts planes of 16-bit samples
      // into tiles (its round trip back to strips differs from the
      // source), so that file is compared with libtiff's reading alone.
      CheckLayout(dir.path, source, options + "-p separate -t -w 16 -l 32", planes, s.bits == 8);
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, TiffcpLayouts, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& info) { return info.param.name; });

// Edge tiles of every remainder, across and down, for the byte-wise and
// the bit-wise samples, uncompressed and coded.
TEST_F(LeakCheckedTest, EdgeTilesOfEveryRemainder) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  const Source grey8 = {"grey8", 1, 8, 1, false};
  for (uint32_t r = 0; r < 16; ++r) {
    const uint32_t width = 16 + r, height = 32 + (r * 7) % 16;
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    CheckLayout(dir.path, SourceFile(grey8, width, height), "-c lzw:2 -t -w 16 -l 16");
    CheckLayout(dir.path, SourceFile(kBilevel, width, height), "-c g4 -t -w 16 -l 16");
    CheckLayout(dir.path, SourceFile(kBilevel, width, height), "-c none -t -w 16 -l 16");
  }
}

// Tiles whose width is no multiple of 8 pixels, which libtiff does not
// write: each tile's bits are put where they belong in the row, whatever
// byte they start in. Built by hand, uncompressed and PackBits, and
// compared with the same image in one strip.
TEST_F(LeakCheckedTest, TilesStartingInsideAByte) {
  struct Case {
    uint32_t bits, tileWidth, tileLength;
  } cases[] = {{1, 12, 5}, {1, 3, 3}, {4, 5, 4}, {2, 7, 2}};
  const uint32_t width = 29, height = 11;
  auto pixel = [](uint32_t bits) {
    return [bits](uint32_t x, uint32_t y) { return (x * 5 + y * 3 + x * y) % (1u << bits); };
  };
  for (const Case& c : cases)
    for (bool packBits : {false, true}) {
      SCOPED_TRACE(std::to_string(c.bits) + "-bit tiles of " + std::to_string(c.tileWidth) + " x " +
                   std::to_string(c.tileLength) + (packBits ? ", PackBits" : ""));
      const uint32_t photometric = 1;
      TiffBuilder strips = Described(width, height, {c.bits}, photometric);
      strips.Strips({Pack(width, height, c.bits, pixel(c.bits))});
      TiffBuilder tiled = Described(width, height, {c.bits}, photometric, packBits ? 32773 : 1);
      tiled.Long(kTagTileWidth, {c.tileWidth}).Long(kTagTileLength, {c.tileLength});
      std::vector<uint32_t> offsets, counts;
      for (uint32_t ty = 0; ty < height; ty += c.tileLength)
        for (uint32_t tx = 0; tx < width; tx += c.tileWidth) {
          Bytes tile = Pack(c.tileWidth, c.tileLength, c.bits, [&](uint32_t x, uint32_t y) {
            return tx + x < width && ty + y < height ? pixel(c.bits)(tx + x, ty + y) : 0;
          });
          if (packBits) {
            // Each row one literal run.
            Bytes coded;
            const size_t rowBytes = tile.size() / c.tileLength;
            for (uint32_t y = 0; y < c.tileLength; ++y) {
              coded.push_back(uint8_t(rowBytes - 1));
              coded.insert(coded.end(), tile.begin() + y * rowBytes, tile.begin() + (y + 1) * rowBytes);
            }
            tile = coded;
          }
          offsets.push_back(tiled.AddData(tile));
          counts.push_back(uint32_t(tile.size()));
        }
      tiled.Tag(kTagTileOffsets, LONG, offsets).Tag(kTagTileByteCounts, LONG, counts);
      Image fromStrips, fromTiles;
      ASSERT_EQ(kOk, Convert(strips.Build(), &fromStrips));
      ASSERT_EQ(ByBuild<uint16_t>(kCorrupt, kOk), Convert(tiled.Build(), &fromTiles));
      if (kExtendedBuild) {
        EXPECT_TRUE(SamePixels(fromTiles, fromStrips));
      }
    }
}

// Tiles that StripOffsets and StripByteCounts describe, with no tile
// arrays, as libtiff reads them: the design build reads them as strips
// (their bytes back to back), the extended build as tiles.
TEST_F(LeakCheckedTest, TilesInTheStripArrays) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  const Source rgb8 = {"rgb8", 3, 8, 2, false};
  const Bytes source = SourceFile(rgb8, 40, 20);
  const std::string in = dir.path + "/source.tif", out = dir.path + "/tiled.tif";
  ASSERT_TRUE(WriteBytes(in, source));
  ASSERT_TRUE(Tiffcp("-c lzw -t -w 16 -l 16", in, out));
  Bytes file = ReadFile(out);
  // The tile arrays renamed to the strip arrays.
  TiffDirectory d;
  std::string error;
  ASSERT_TRUE(ReadFirstDirectory(file, &d, &error)) << error;
  for (const DirEntry& e : d.entries) {
    if (e.tag != kTagTileOffsets && e.tag != kTagTileByteCounts) continue;
    uint16_t tag = e.tag == kTagTileOffsets ? kTagStripOffsets : kTagStripByteCounts;
    file[e.offset] = uint8_t(tag & 0xFF);
    file[e.offset + 1] = uint8_t(tag >> 8);
  }
  Image image, strips;
  ASSERT_EQ(kOk, Convert(file, &image));
  ASSERT_EQ(kOk, Convert(source, &strips));
  EXPECT_EQ(ByBuild(false, true), bool(SamePixels(image, strips)));
}

}  // namespace
