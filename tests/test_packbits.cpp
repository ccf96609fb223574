// PackBits strips: hand-made runs for the rules at row and strip ends, and
// images written by libtiff's encoder (tiffcp -c packbits) compared with the
// uncompressed images they were made from.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/strip_support.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"

using namespace test;
using namespace striptest;

namespace {

// ---------------------------------------------------------------------------
// Hand-made strips of an 8-bit grey image, so that a row is `width` bytes.

struct PackBitsCase {
  const char* name;
  uint32_t width, length, rowsPerStrip;
  std::vector<uint32_t> rowCounts;  // StripRowCounts; empty: none
  std::vector<Bytes> strips;
  std::vector<std::string> rows;    // expected rows, zero-padded to width
  uint32_t rowsDecoded;
};

Bytes Sequence(uint8_t first, size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(first + i);
  return out;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

const uint8_t kNoOp = 0x80;  // header -128

const PackBitsCase kCases[] = {
    // -128 consumes only itself, wherever it stands.
    {"NoOpHeaderProducesNothing", 6, 1, 0, {}, {{kNoOp, 2, 'a', 'b', 'c', kNoOp, 0xFE, 'd'}},
     {"abcddd"}, 1},
    // 127 copies 128 bytes and -127 repeats 128 times: exactly, as the two
    // bytes after each run show.
    {"Header127CopiesOneHundredTwentyEight", 130, 1, 0, {},
     {Concat({{127}, Sequence(1, 128), {1, 'x', 'y'}})}, {Text(Concat({Sequence(1, 128), {'x', 'y'}}))},
     1},
    {"HeaderMinus127RepeatsOneHundredTwentyEight", 130, 1, 0, {}, {{0x81, 'r', 1, 'x', 'y'}},
     {std::string(128, 'r') + "xy"}, 1},
    // A run longer than the room left fills the row; the rest of the run is
    // skipped or dropped and the next header starts the next row.
    {"LiteralCutAtRowEnd", 6, 2, 0, {},
     {{1, 'a', 'b', 9, 'c', 'd', 'e', 'f', 'X', 'X', 'X', 'X', 'X', 'X', 5, 'g', 'h', 'i', 'j', 'k',
       'l'}},
     {"abcdef", "ghijkl"}, 2},
    {"RepeatCutAtRowEnd", 6, 2, 0, {}, {{1, 'a', 'b', 0xF7, 'r', 5, 'g', 'h', 'i', 'j', 'k', 'l'}},
     {"abrrrr", "ghijkl"}, 2},
    // Data ending inside a row closes it; the next strip starts a fresh row.
    {"LastByteIsAHeader", 6, 2, 1, {}, {{1, 'a', 'b', 3}, {5, 'g', 'h', 'i', 'j', 'k', 'l'}},
     {"ab", "ghijkl"}, 2},
    {"LiteralPromisesMoreThanTheStripHas", 6, 2, 1, {},
     {{5, 'a', 'b', 'c'}, {5, 'g', 'h', 'i', 'j', 'k', 'l'}}, {"abc", "ghijkl"}, 2},
    {"RepeatEndsTheDataMidRow", 6, 2, 1, {}, {{0xFE, 'z'}, {5, 'g', 'h', 'i', 'j', 'k', 'l'}},
     {"zzz", "ghijkl"}, 2},
    {"LoneHeaderStripYieldsNoRow", 6, 2, 1, {}, {{5}, {0xFB, 'g'}}, {"gggggg", ""}, 1},
    // A strip delivers no more rows than it should hold.
    {"StripStopsAfterItsRows", 6, 4, 2, {},
     {{0xFB, 'a', 0xFB, 'b', 0xFB, 'c', 0xFB, 'd', 0xFB, 'e'}, {0xFB, 'f', 0xFB, 'g'}},
     {"aaaaaa", "bbbbbb", "ffffff", "gggggg"}, 4},
    // Without a row limit a strip stops at the end of the row buffer, and a
    // strip that finds no row left writes nothing.
    {"NoRowLimitStopsAtBufferEnd", 6, 2, 0, {0},
     {{0xFB, 'a', 0xFB, 'b', 0xFB, 'c'}, {0xFB, 'd'}}, {"aaaaaa", "bbbbbb"}, 2},
};

class PackBits : public LeakCheckedTest, public ::testing::WithParamInterface<PackBitsCase> {};

TEST_P(PackBits, Rows) {
  const PackBitsCase& c = GetParam();
  TiffBuilder b;
  b.Short(ImageWidth, {c.width}).Short(ImageLength, {c.length}).Short(BitsPerSample, {8});
  b.Short(Compression, {32773}).Short(Photometric, {1});
  b.Strips(c.strips);
  if (c.rowsPerStrip) b.Short(RowsPerStrip, {c.rowsPerStrip});
  if (!c.rowCounts.empty()) b.Tag(StripRowCounts, test::LONG, c.rowCounts);
  Decoded r = DecodeFile(b.Build());
  ASSERT_EQ(kOk, r.code);
  Bytes expected;
  for (const std::string& row : c.rows) {
    Bytes padded(row.begin(), row.end());
    padded.resize(c.width, 0);
    expected.insert(expected.end(), padded.begin(), padded.end());
  }
  EXPECT_EQ(expected, r.rows);
  EXPECT_EQ(c.rowsDecoded, r.rowsDecoded);
  EXPECT_EQ(size_t(c.rowsDecoded) * c.width, r.rowStart) << "strips end on a row boundary";
}

INSTANTIATE_TEST_SUITE_P(Cases, PackBits, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PackBitsCase>& i) { return i.param.name; });

// Runs of every length, written exactly: each run is the strip's last data,
// so a byte written past its end would stay in the row; and a run cut at
// the row's end must leave the next row, which holds only 'z', alone.
TEST_F(LeakCheckedTest, PackBitsRunsOfEveryLengthWriteExactlyTheirBytes) {
  for (uint32_t n = 1; n <= 128; ++n)
    for (bool literal : {true, false}) {
      SCOPED_TRACE(std::to_string(n) + (literal ? "-byte literal" : "-byte repeat"));
      Bytes run = literal ? Concat({{uint8_t(n - 1)}, Sequence(1, n)}) : Bytes{uint8_t(1 - int(n)), 0xA7};
      Bytes bytes = literal ? Sequence(1, n) : Bytes(n, 0xA7);
      for (uint32_t width : {n + 3, n, n > 1 ? n - 1 : n, n > 8 ? n - 7 : n}) {
        SCOPED_TRACE("width " + std::to_string(width));
        bool cut = width <= n;
        TiffBuilder b;
        b.Short(ImageWidth, {width}).Short(ImageLength, {cut ? 2u : 1u}).Short(BitsPerSample, {8});
        b.Short(Compression, {32773}).Short(Photometric, {1});
        b.Strips({cut ? Concat({run, {0, 'z'}}) : run});
        Decoded r = DecodeFile(b.Build());
        ASSERT_EQ(kOk, r.code);
        Bytes expected(bytes.begin(), bytes.begin() + std::min(n, width));
        expected.resize(width, 0);
        if (cut) {
          expected.push_back('z');
          expected.resize(2 * size_t(width), 0);
        }
        EXPECT_EQ(expected, r.rows);
      }
    }
}

// ---------------------------------------------------------------------------
// libtiff's encoder: an uncompressed image and tiffcp's PackBits copy of it
// must decode to the same rows, in both byte orders and for strips of one
// row, several rows and the whole image.

struct Layout {
  const char* name;
  uint32_t width, samples, bits, photometric;
};

// Rows mixing long runs (longer than one PackBits run can hold), short
// runs and noise, so that the encoder writes every kind of run.
Bytes Pattern(size_t bytes) {
  Bytes out;
  uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  while (out.size() < bytes) {
    uint32_t kind = next() % 3, n = 1 + next() % (kind == 0 ? 300 : 6);
    uint8_t value = uint8_t(next());
    for (uint32_t i = 0; i < n; ++i) out.push_back(kind == 2 ? uint8_t(next()) : value);
  }
  out.resize(bytes);
  return out;
}

class PackBitsEncoder : public LeakCheckedTest {};

TEST_F(PackBitsEncoder, MatchesTheUncompressedOriginal) {
  const Layout layouts[] = {
      {"grey8", 300, 1, 8, 1},
      {"bilevel", 75, 1, 1, 0},
      {"rgb", 37, 3, 8, 2},
  };
  const uint32_t length = 23;
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  for (const Layout& l : layouts) {
    for (bool big : {false, true}) {
      uint32_t bytesPerRow = (l.width * l.samples * l.bits + 7) / 8;
      TiffBuilder b(big);
      b.Short(ImageWidth, {l.width}).Short(ImageLength, {length});
      if (l.samples == 3)
        b.Short(BitsPerSample, {8, 8, 8});
      else
        b.Short(BitsPerSample, {l.bits});
      b.Short(Photometric, {l.photometric});
      Bytes pixels = Pattern(size_t(bytesPerRow) * length);
      b.Strips({pixels}, false);
      b.Short(SamplesPerPixel, {l.samples});
      b.Long(StripByteCounts, {uint32_t(pixels.size())});
      Bytes raw = b.Build();
      Decoded original = DecodeFile(raw);
      ASSERT_EQ(kOk, original.code) << l.name;

      std::string in = dir.path + "/raw.tif";
      ASSERT_TRUE(WriteBytes(in, raw));
      for (uint32_t rowsPerStrip : {1u, 5u, length}) {
        SCOPED_TRACE(std::string(l.name) + (big ? " big-endian" : " little-endian") +
                     ", rows per strip " + std::to_string(rowsPerStrip));
        std::string out = dir.path + "/packbits.tif";
        std::string command = std::string("tiffcp -c packbits ") + (big ? "-B" : "-L") + " -r " +
                              std::to_string(rowsPerStrip) + " '" + in + "' '" + out + "' 2>&1";
        ASSERT_EQ(0, std::system(command.c_str())) << "tiffcp failed (libtiff-tools installed?)";
        Bytes packed = ReadFile(out);
        ASSERT_FALSE(packed.empty());
        ASSERT_EQ(big ? 'M' : 'I', packed[0]);
        Decoded decoded = DecodeFile(packed);
        ASSERT_EQ(kOk, decoded.code);
        EXPECT_EQ(32773u, decoded.compression);
        EXPECT_EQ(original.rows, decoded.rows);
        EXPECT_EQ(length, decoded.rowsDecoded);
      }
    }
  }
}

}  // namespace
