// The extended build's two ways of reading blocks where they lie, each held
// to the result of the way it replaces:
//  - uncompressed RGB planes of 8-bit samples converted from the caller's
//    buffer: the same bitmap as the contiguous image whose samples are the
//    bytes the planes' strips hold, zero where a strip is short, missing,
//    of count 0 or cut at the buffer's end (what the row buffer held);
//  - fax tiles decoded at their place in the row buffer: the same bitmap as
//    each tile decoded as a little image of its own, damaged tiles, tiles of
//    byte count 0 and the cropped edge tiles included.
#include <gtest/gtest.h>

#include <algorithm>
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

// ---- Planes

// A planar file as built: each plane's strips (plane after plane), the
// counts written (fewer than the strips: the rest have none), how many
// strips have offsets, and whether there are counts at all.
struct PlaneLayout {
  std::vector<Bytes> strips;
  std::vector<uint32_t> counts;
  size_t offsets;
  bool withCounts = true;
};

struct PlaneCase {
  const char* name;
  uint32_t width, height, rowsPerStrip;  // rowsPerStrip 0: no entry, one strip a plane
  uint32_t samples;                      // 3 RGB, 4 RGBA (the alpha plane never read)
  uint32_t orientation;                  // 0: no entry
  bool bigEndian;
  std::function<void(PlaneLayout&, uint32_t down)> edit;  // down: strips of a plane
  uint16_t code;
};

uint8_t SampleAt(uint32_t plane, uint32_t x, uint32_t y) { return uint8_t(x * 7 + y * 13 + plane * 71 + x * y); }

// The description both files share, planar or contiguous.
TiffBuilder Describe(const PlaneCase& c, bool planar) {
  TiffBuilder b(c.bigEndian);
  b.Long(ImageWidth, {c.width}).Long(ImageLength, {c.height});
  b.Tag(BitsPerSample, SHORT, std::vector<uint32_t>(c.samples, 8));
  b.Short(Compression, {1}).Short(Photometric, {2});
  if (c.orientation) b.Short(Orientation, {c.orientation});
  b.Short(SamplesPerPixel, {c.samples});
  if (planar && c.rowsPerStrip) b.Long(RowsPerStrip, {c.rowsPerStrip});
  if (planar) b.Short(PlanarConfig, {2});
  if (c.samples == 4) b.Short(ExtraSamples, {2});
  return b;
}

// The planar file, and in *contiguous the image the block driver made of
// it: each strip's bytes as far as its count and the buffer reach, zeros
// after them.
Bytes PlanarFile(const PlaneCase& c, Bytes* contiguous) {
  const uint32_t length = c.rowsPerStrip && c.rowsPerStrip < c.height ? c.rowsPerStrip : c.height;
  const uint32_t down = (c.height + length - 1) / length;
  PlaneLayout layout;
  for (uint32_t k = 0; k < c.samples; ++k)
    for (uint32_t s = 0; s < down; ++s) {
      Bytes strip;
      for (uint32_t y = s * length; y < c.height && y < (s + 1) * length; ++y)
        for (uint32_t x = 0; x < c.width; ++x) strip.push_back(SampleAt(k, x, y));
      layout.counts.push_back(uint32_t(strip.size()));
      layout.strips.push_back(strip);
    }
  layout.offsets = layout.strips.size();
  if (c.edit) c.edit(layout, down);

  TiffBuilder b = Describe(c, true);
  std::vector<uint32_t> offsets;
  for (size_t i = 0; i < layout.offsets; ++i) offsets.push_back(b.AddData(layout.strips[i]));
  b.Tag(StripOffsets, LONG, offsets);
  std::vector<uint32_t> counts(layout.counts.begin(), layout.counts.begin() + std::min(layout.counts.size(), layout.offsets));
  if (layout.withCounts) b.Tag(StripByteCounts, LONG, counts);
  const Bytes file = b.Build();

  Bytes pixels(size_t(c.width) * c.height * c.samples, 0);
  for (size_t i = 0; i < layout.offsets; ++i) {
    const uint32_t k = uint32_t(i / down), s = uint32_t(i % down);
    const uint32_t rows = std::min(length, c.height - s * length);
    // Without a count an uncompressed strip has the bytes its rows need.
    uint64_t count = layout.withCounts && i < counts.size() ? counts[i] : uint64_t(rows) * c.width;
    if (offsets[i] >= file.size()) count = 0;
    count = std::min<uint64_t>({count, file.size() - std::min<size_t>(offsets[i], file.size()),
                                uint64_t(rows) * c.width});
    for (uint64_t j = 0; j < count; ++j) {
      const uint64_t y = s * length + j / c.width, x = j % c.width;
      pixels[(y * c.width + x) * c.samples + k] = file[offsets[i] + j];
    }
  }
  TiffBuilder whole = Describe(c, false);
  whole.Strips({pixels});
  *contiguous = whole.Build();
  return file;
}

// A strip's count cut to a part of its bytes.
std::function<void(PlaneLayout&, uint32_t)> Count(uint32_t plane, uint32_t strip, uint32_t count) {
  return [=](PlaneLayout& l, uint32_t down) { l.counts[plane * down + strip] = count; };
}

const PlaneCase kPlaneCases[] = {
    {"whole, RowsPerStrip not dividing the length", 61, 50, 7, 3, 0, false, nullptr, kOk},
    {"big-endian", 61, 50, 7, 3, 0, true, nullptr, kOk},
    {"one strip a plane", 33, 9, 0, 3, 0, false, nullptr, kOk},
    {"one pixel", 1, 1, 1, 3, 0, false, nullptr, kOk},
    {"wide rows (every vector step and a tail)", 203, 6, 4, 3, 0, false, nullptr, kOk},
    {"a short strip: a row in part, then zeros", 61, 50, 7, 3, 0, false, Count(1, 2, 61 * 2 + 30), kOk},
    {"a strip of byte count 0", 61, 50, 7, 3, 0, false, Count(2, 0, 0), kOk},
    {"a short last strip of the last plane", 61, 50, 7, 3, 0, false, Count(2, 7, 5), kOk},
    {"a plane without strips", 61, 50, 7, 3, 0, false,
     [](PlaneLayout& l, uint32_t down) { l.offsets = 2 * down; }, kOk},
    {"a plane missing its last strips", 61, 50, 7, 3, 0, false,
     [](PlaneLayout& l, uint32_t down) { l.offsets = 3 * down - 3; }, kOk},
    {"fewer counts than strips", 61, 50, 7, 3, 0, false,
     [](PlaneLayout& l, uint32_t down) { l.counts.resize(3 * down - 2); }, kOk},
    {"no StripByteCounts", 61, 50, 7, 3, 0, false, [](PlaneLayout& l, uint32_t) { l.withCounts = false; }, kOk},
    {"the last strip cut at the buffer's end", 61, 50, 7, 3, 0, false,
     [](PlaneLayout& l, uint32_t down) { l.counts[3 * down - 1] = 1u << 20; }, kOk},
    {"a strip before the last past the buffer's end", 61, 50, 7, 3, 0, false, Count(0, 1, 1u << 20), kCorrupt},
    {"RGBA: the alpha plane never read", 61, 50, 7, 4, 0, false, Count(3, 1, 0), kOk},
    {"RGBA: an alpha strip past the buffer's end", 61, 50, 7, 4, 0, false, Count(3, 1, 1u << 20), kCorrupt},
    {"Orientation 3", 61, 50, 7, 3, 3, false, Count(1, 2, 40), kOk},
    {"Orientation 6", 61, 50, 7, 3, 6, false, Count(0, 3, 100), kOk},
    {"Orientation 8, big-endian", 20, 70, 16, 4, 8, true, Count(2, 4, 0), kOk},
};

void PrintTo(const PlaneCase& c, std::ostream* os) { *os << c.name; }

class PlanesInPlace : public LeakCheckedTest, public ::testing::WithParamInterface<PlaneCase> {};

TEST_P(PlanesInPlace, GiveTheRowBuffersPixels) {
  const PlaneCase& c = GetParam();
  Bytes contiguous;
  const Bytes planar = PlanarFile(c, &contiguous);
  Image fromPlanes, expected;
  const uint16_t code = Convert(planar, &fromPlanes);
  // The design build reads no separate planes.
  ASSERT_EQ(ByBuild<uint16_t>(kCorrupt, c.code), code);
  if (code != kOk) return;
  ASSERT_EQ(kOk, Convert(contiguous, &expected));
  EXPECT_TRUE(SamePixels(fromPlanes, expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, PlanesInPlace, ::testing::ValuesIn(kPlaneCases));

// ---- Fax tiles

bool Tiffcp(const std::string& options, const std::string& in, const std::string& out) {
  std::string command = "tiffcp " + options + " '" + in + "' '" + out + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

constexpr uint32_t kTile = 32;

// A bilevel page with black runs of every length crossing the tile
// edges, and white rows, coded by tiffcp in kTile x kTile Group 4 tiles:
// the tiles' bytes in *tiles, row-major.
bool TiledPage(const std::string& dir, uint32_t width, uint32_t height, std::vector<Bytes>* tiles, Bytes* source) {
  TiffBuilder b = Described(width, height, {1}, 0);
  b.Strips({Pack(width, height, 1, [](uint32_t x, uint32_t y) {
    if (y % 9 >= 4 && y % 9 <= 6) return 0u;  // white rows, some under white rows
    return uint32_t((x / (1 + y % 7) + y / 3) % 3 == 0 || (x + 2 * y) % 37 < 3);
  })});
  *source = b.Build();
  const std::string in = dir + "/page.tif", out = dir + "/tiled.tif";
  if (!WriteBytes(in, *source)) return false;
  if (!Tiffcp("-c g4 -t -w " + std::to_string(kTile) + " -l " + std::to_string(kTile), in, out)) return false;
  const Bytes file = ReadFile(out);
  TiffDirectory d;
  std::string error;
  if (!ReadFirstDirectory(file, &d, &error)) return false;
  const DirEntry* offsets = d.Find(kTagTileOffsets);
  const DirEntry* counts = d.Find(kTagTileByteCounts);
  if (!offsets || !counts || offsets->values.size() != counts->values.size()) return false;
  for (size_t i = 0; i < offsets->values.size(); ++i)
    tiles->push_back(Bytes(file.begin() + offsets->values[i], file.begin() + offsets->values[i] + counts->values[i]));
  return true;
}

Bytes TiledFile(uint32_t width, uint32_t height, const std::vector<Bytes>& tiles) {
  TiffBuilder b = Described(width, height, {1}, 0, 4);
  b.Long(kTagTileWidth, {kTile}).Long(kTagTileLength, {kTile});
  std::vector<uint32_t> offsets, counts;
  for (const Bytes& t : tiles) {
    offsets.push_back(b.AddData(t));
    counts.push_back(uint32_t(t.size()));
  }
  b.Tag(kTagTileOffsets, LONG, offsets).Tag(kTagTileByteCounts, LONG, counts);
  return b.Build();
}

struct TileDamage {
  const char* name;
  std::function<void(Bytes&)> damage;
};

const TileDamage kDamages[] = {
    {"byte count 0", [](Bytes& t) { t.clear(); }},
    {"cut to half its bytes", [](Bytes& t) { t.resize(t.size() / 2); }},
    {"bytes garbled", [](Bytes& t) {
       for (size_t i = t.size() / 3; i < t.size(); i += 3) t[i] ^= 0x5A;
     }},
    {"zero bytes (EOL codes)", [](Bytes& t) { std::fill(t.begin() + t.size() / 2, t.end(), 0); }},
    {"one bits (V0 all the way)", [](Bytes& t) { std::fill(t.begin(), t.end(), 0xFF); }},
};

// Each tile, damaged in turn: the tiled page shows, at the tile's place,
// what that tile's bytes give as an image of its own (cropped at the
// page's edges), or the code they give; every other tile as it is. Tiles
// inside the page are decoded at their place, those on its right edge
// (20 of 32 columns inside it) through the block buffer; the bottom row
// of tiles has 6 rows inside the page.
TEST_F(LeakCheckedTest, FaxTilesAtTheirPlaceGiveEachTilesOwnImage) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  const uint32_t width = 2 * kTile + 20, height = 2 * kTile + 6, across = 3;
  std::vector<Bytes> tiles;
  Bytes source;
  ASSERT_TRUE(TiledPage(dir.path, width, height, &tiles, &source));
  ASSERT_EQ(9u, tiles.size());
  Image page, tiled;
  ASSERT_EQ(kOk, Convert(source, &page));
  ASSERT_EQ(ByBuild<uint16_t>(kCorrupt, kOk), Convert(TiledFile(width, height, tiles), &tiled));
  if (!kExtendedBuild) return;  // the design build reads no tiles
  EXPECT_TRUE(SamePixels(tiled, page));

  for (const TileDamage& damage : kDamages)
    for (size_t i = 0; i < tiles.size(); ++i) {
      SCOPED_TRACE(std::string(damage.name) + ", tile " + std::to_string(i));
      std::vector<Bytes> damaged = tiles;
      damage.damage(damaged[i]);
      // The rows of a tile below the page are not decoded.
      const uint32_t x0 = uint32_t(i % across) * kTile, y0 = uint32_t(i / across) * kTile;
      TiffBuilder little = Described(kTile, std::min(kTile, height - y0), {1}, 0, 4);
      little.Strips({damaged[i]});
      Image alone, result;
      const uint16_t code = Convert(little.Build(), &alone);
      ASSERT_EQ(code, Convert(TiledFile(width, height, damaged), &result));
      if (code != kOk) continue;
      Image expected = page;
      for (uint32_t y = y0; y < height && y < y0 + kTile; ++y)
        for (uint32_t x = x0; x < width && x < x0 + kTile; ++x)
          for (uint32_t b = 0; b < 3; ++b)
            expected.pixels[size_t(y) * expected.stride + 3 * x + b] =
                alone.pixels[size_t(y - y0) * alone.stride + 3 * (x - x0) + b];
      EXPECT_TRUE(SamePixels(result, expected));
    }
}

}  // namespace
