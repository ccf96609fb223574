// Hostile input and allocation failure, through the two exported functions.
//
// AllocationFailureSweep: for a representative file of each compression and
// photometric class, the 1st, 2nd, ... Nth allocation of a call (heap
// blocks, re-allocations and the DIB section) fails in turn, until the call
// gets every allocation it asks for and succeeds. Every failing run must
// return ERR_NO_MEMORY, leave the caller's record (or outputs) all zero, the
// caller's buffer unchanged, and no heap block or bitmap behind. The only
// change a failing ConvertBufToBmp may leave in the buffer is the counted
// ImageLength of a fax image of unstated length, and only when the failing
// allocation is the bitmap itself: the length is written back once every
// strip has decoded, before the bitmap is created.
//
// BadInput (the rows are in tests/support/bad_inputs.cpp, shared with
// test_tif2bmp): the classic failures of TIFF decoders, one row each, with the
// code each function must return (a set where more than one outcome is
// sound) and, where the result is an image, a check of it. Every
// row runs twice per function: on a private heap copy (out-of-bounds access
// is caught under AddressSanitizer, tools/ci_sanitize.sh) and on a copy whose
// last byte is followed by an inaccessible page, so that even the plain
// build sees a read past the input (as a fault, which the module reports as
// ERR_INTERNAL, which no row expects).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "codecs/compression_table.h"
#include "platform/test_hooks.h"
#include "platform/win32.h"
#include "tests/support/bad_inputs.h"
#include "tests/support/builds.h"
#include "tests/support/reference_bitmap.h"
#include "tests/support/builds.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"

#include "include/balu_tif.h"

using namespace test;
using Bytes = std::vector<uint8_t>;

namespace {

// ---------------------------------------------------------------------------
// Fixture recipes

// A file of the test's own written by tiffcp (libtiff-tools) with options.
Bytes Tiffcp(const Bytes& in, const std::string& options) {
  test::ScratchDir dir;
  if (dir.path.empty()) return {};
  std::string src = dir.path + "/in.tif", dst = dir.path + "/out.tif";
  if (FILE* f = std::fopen(src.c_str(), "wb")) {
    std::fwrite(in.data(), 1, in.size(), f);
    std::fclose(f);
  }
  std::string command = "tiffcp " + options + " " + src + " " + dst + " 2>/dev/null";
  int status = std::system(command.c_str());
  Bytes out = status == 0 ? ReadFile(dst) : Bytes();
  EXPECT_FALSE(out.empty()) << "tiffcp " << options << " failed";
  return out;
}

Bytes Bilevel(uint32_t width, uint32_t length) {
  TiffBuilder b = Described(width, length, {1}, 0);
  b.Strips({Pack(width, length, 1, [](uint32_t x, uint32_t y) { return (x / 3 + y / 2 + x * y) % 3 == 0; })});
  return b.Build();
}

Bytes Grey8(uint32_t width, uint32_t length) {
  TiffBuilder b = Described(width, length, {8}, 1);
  b.Strips({Pack(width, length, 8, [](uint32_t x, uint32_t y) { return (x * 37 + y * 11) & 0xFF; })});
  return b.Build();
}

Bytes Palette4() {
  TiffBuilder b = Described(9, 5, {4}, 3);
  std::vector<uint32_t> map;
  for (uint32_t c = 0; c < 3; ++c)
    for (uint32_t i = 0; i < 16; ++i) map.push_back((i * 4096 + c * 20000) & 0xFFFF);
  b.Tag(ColorMap, SHORT, map);
  b.Strips({Pack(9, 5, 4, [](uint32_t x, uint32_t y) { return (x + 2 * y) & 15; })});
  return b.Build();
}

Bytes Rgb8(uint32_t extraSamples = 0) {
  const uint32_t w = 7, h = 6, spp = 3 + extraSamples;
  TiffBuilder b = extraSamples ? Described(w, h, {8, 8, 8, 8}, 2) : Described(w, h, {8, 8, 8}, 2);
  if (extraSamples) b.Short(ExtraSamples, {2});
  b.Strips({Pack(w * spp, h, 8, [](uint32_t x, uint32_t y) { return (x * 29 + y * 7) & 0xFF; })});
  return b.Build();
}

Bytes Cmyk8() {
  TiffBuilder b = Described(6, 4, {8, 8, 8, 8}, 5);
  b.Short(InkSet, {1});
  b.Strips({Pack(24, 4, 8, [](uint32_t x, uint32_t y) { return (x * 41 + y * 3) & 0xFF; })});
  return b.Build();
}

Bytes Grey16() {
  TiffBuilder b = Described(5, 4, {16}, 1);
  b.Strips({Pack(5, 4, 16, [](uint32_t x, uint32_t y) { return (x * 9000 + y * 1234) & 0xFFFF; })});
  return b.Build();
}

Bytes Rgb565() {
  TiffBuilder b = Described(4, 3, {5, 6, 5}, 2);
  b.Strips({Pack(4, 3, 16, [](uint32_t x, uint32_t y) { return (x * 3001 + y * 777) & 0xFFFF; })});
  return b.Build();
}

Bytes Grey4WithCurve() {
  TiffBuilder b = Described(6, 3, {4}, 1);
  std::vector<uint32_t> curve;
  for (uint32_t i = 0; i < 16; ++i) curve.push_back(200 - i * 13);
  b.Short(GrayResponseUnit, {2}).Tag(GrayResponseCurve, SHORT, curve);
  b.Strips({Pack(6, 3, 4, [](uint32_t x, uint32_t y) { return (x + y) & 15; })});
  return b.Build();
}

Bytes Grey8StripRowCounts() {
  TiffBuilder b = Described(4, 5, {8}, 1);
  b.Long(StripRowCounts, {2, 3});
  b.Strips({Pack(4, 2, 8, [](uint32_t x, uint32_t) { return x * 60; }),
            Pack(4, 3, 8, [](uint32_t x, uint32_t y) { return x * 10 + y; })});
  return b.Build();
}

// Modified Huffman (Compression 2), which tiffcp does not write: 8 pixels a
// row, every row starting on a byte boundary.
Bytes ModifiedHuffman() {
  TiffBuilder b = Described(8, 3, {1}, 0, 2);
  // white 2 (0111) black 3 (10) white 3 (1000); white 0 (00110101) black 8
  // (000101); white 8 (10011) black 0 (0000110111).
  Bytes strip = Bits("0111 10 1000 000000  00110101 000101 00  10011 0000110111");
  b.Strips({strip});
  return b.Build();
}

// A reduced-resolution image in a compression the module does not read,
// followed by the full image: the first directory is passed over.
Bytes SkippedFirstDirectory() {
  TiffBuilder b;
  b.Long(NewSubfileType, {1}).Long(ImageWidth, {4}).Long(ImageLength, {2}).Short(Compression, {6});
  b.Long(StripOffsets, {8}).Long(StripByteCounts, {4});
  b.NewDirectory();
  b.Long(ImageWidth, {4}).Long(ImageLength, {2}).Short(BitsPerSample, {8}).Short(Photometric, {1});
  b.Strips({Bytes{1, 2, 3, 4, 5, 6, 7, 8}});
  return b.Build();
}

// A fax image whose ImageLength entry is 0: the rows are counted by
// decoding, and with more than 200 rows the row buffer grows.
Bytes UnstatedLength(const std::string& options, uint32_t rows) {
  Bytes file = Tiffcp(Bilevel(24, rows), options);
  if (!file.empty()) {
    EXPECT_TRUE(PatchTagValue(&file, ImageLength, 0));
  }
  return file;
}

// ---------------------------------------------------------------------------
// Allocation-failure sweep

struct SweepCase {
  const char* name;
  Bytes (*make)();
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

const SweepCase kSweepCases[] = {
    {"raw_bilevel", [] { return Bilevel(20, 6); }},
    {"raw_rgba8_extra_sample", [] { return Rgb8(1); }},
    {"raw_rgb565_bits_list", Rgb565},
    {"raw_grey4_gray_response_curve", Grey4WithCurve},
    {"raw_grey8_strip_row_counts", Grey8StripRowCounts},
    {"raw_skipped_first_directory", SkippedFirstDirectory},
    {"packbits_grey8", [] { return Tiffcp(Grey8(11, 7), "-c packbits -r 3"); }},
    {"packbits_cmyk8", [] { return Tiffcp(Cmyk8(), "-c packbits"); }},
    {"lzw_palette4", [] { return Tiffcp(Palette4(), "-c lzw -r 2"); }},
    {"lzw_predictor_rgb8", [] { return Tiffcp(Rgb8(), "-c lzw:2"); }},
    {"lzw_grey16_big_endian", [] { return Tiffcp(Grey16(), "-c lzw -B"); }},
    {"mh_bilevel", ModifiedHuffman},
    {"g3_1d_fill", [] { return Tiffcp(Bilevel(40, 9), "-c g3:1d:fill -r 4"); }},
    {"g3_2d", [] { return Tiffcp(Bilevel(40, 9), "-c g3:2d"); }},
    {"g4_lsb_first", [] { return Tiffcp(Bilevel(40, 9), "-c g4 -f lsb2msb"); }},
    {"g3_unstated_length_grows", [] { return UnstatedLength("-c g3:1d", 450); }},
    {"g4_unstated_length", [] { return UnstatedLength("-c g4", 30); }},
    // Tiles and separate planes, which the extended build reads (the design
    // build's sweep takes the same images in contiguous strips).
    {"lzw_tiled_grey8_edge_tiles",
     [] { return ByBuild(Tiffcp(Grey8(37, 21), "-c lzw"), Tiffcp(Grey8(37, 21), "-c lzw -t -w 16 -l 16")); }},
    {"g4_tiled_bilevel", [] { return ByBuild(Tiffcp(Bilevel(40, 9), "-c g4"), Tiffcp(Bilevel(40, 9), "-c g4 -t -w 16 -l 16")); }},
    {"packbits_separate_planes_rgb8",
     [] { return ByBuild(Tiffcp(Rgb8(), "-c packbits -r 2"), Tiffcp(Rgb8(), "-c packbits -p separate -r 2")); }},
};

// The formats only the extended build reads.
const SweepCase kExtendedSweepCases[] = {
    {"deflate_grey8", [] { return Tiffcp(Grey8(11, 7), "-c zip -r 3"); }},
    {"deflate_predictor_rgb8", [] { return Tiffcp(Rgb8(), "-c zip:2"); }},
    {"deflate_bilevel", [] { return Tiffcp(Bilevel(40, 9), "-c zip"); }},
    {"jpeg_ycbcr_strips", [] { return Tiffcp(Rgb8(), "-c jpeg:75 -r 16"); }},
    {"jpeg_rgb", [] { return Tiffcp(Rgb8(), "-c jpeg:r"); }},
    {"jpeg_grey8_strips", [] { return Tiffcp(Grey8(37, 21), "-c jpeg -r 8"); }},
    {"jpeg_grey8_tiles", [] { return Tiffcp(Grey8(37, 21), "-c jpeg -t -w 16 -l 16"); }},
    {"jpeg_cmyk8_big_endian", [] { return Tiffcp(Cmyk8(), "-c jpeg -B"); }},
};

// BigTIFF files, which only the extended build reads: LONG8 strip arrays,
// and a counted length written back into a BigTIFF entry.
const SweepCase kBigTiffSweepCases[] = {
    {"bigtiff_lzw_rgb8_big_endian", [] { return Tiffcp(Rgb8(), "-8 -c lzw -r 2 -B"); }},
    {"bigtiff_g4_unstated_length", [] { return UnstatedLength("-8 -c g4", 30); }},
};

// The file with its Orientation entry (added when missing) set by tiffset.
Bytes Turned(const Bytes& in, uint32_t orientation) {
  test::ScratchDir dir;
  const std::string path = dir.path + "/turned.tif";
  if (dir.path.empty() || !test::WriteBytes(path, in)) return {};
  const std::string command = "tiffset -s 274 " + std::to_string(orientation) + " " + path + " 2>/dev/null";
  return std::system(command.c_str()) == 0 ? ReadFile(path) : Bytes();
}

// Turned pictures, which only the extended build reads: the rows turned
// through a reversed row (2), a band (5), bit blocks (6), and after the
// rows are counted (8).
const SweepCase kTurnedSweepCases[] = {
    {"lzw_rgb8_turned_2", [] { return Turned(Tiffcp(Rgb8(), "-c lzw"), 2); }},
    {"raw_grey8_turned_5", [] { return Turned(Grey8(11, 37), 5); }},
    {"g4_turned_6", [] { return Turned(Tiffcp(Bilevel(40, 9), "-c g4"), 6); }},
    {"g4_unstated_length_turned_8",
     [] {
       Bytes file = Turned(Tiffcp(Bilevel(24, 30), "-c g4"), 8);
       EXPECT_TRUE(!file.empty() && PatchTagValue(&file, ImageLength, 0));
       return file;
     }},
};

std::vector<SweepCase> SweepCases() {
  std::vector<SweepCase> cases(std::begin(kSweepCases), std::end(kSweepCases));
  std::vector<SweepCase> extended(std::begin(kExtendedSweepCases), std::end(kExtendedSweepCases));
  extended.insert(extended.end(), std::begin(kBigTiffSweepCases), std::end(kBigTiffSweepCases));
  extended.insert(extended.end(), std::begin(kTurnedSweepCases), std::end(kTurnedSweepCases));
  for (const SweepCase& c : ByBuild(std::vector<SweepCase>{}, extended)) cases.push_back(c);
  return cases;
}

class AllocationFailureSweep : public LeakCheckedTest, public ::testing::WithParamInterface<SweepCase> {
 protected:
  // Allocations a successful call makes. Every file of the sweep converts
  // (and measures) without injected failures; one that does not is a broken
  // decoder, and fails here rather than sweeping nothing.
  template <typename Call>
  uint64_t PlainRun(Call call, Bytes* after) {
    PlatformResetAllocationCount();
    uint16_t code = call(after);
    uint64_t count = PlatformAllocationCount();
    EXPECT_EQ(kOk, code) << "the file does not convert without injected failures";
    if (code != kOk) return 0;
    EXPECT_GT(count, 0u);
    return count;
  }
};

uint16_t ConvertRecord(Bytes* file, BitmapResult* record) {
  std::memset(record, 0xA5, sizeof *record);
  uint16_t code = ConvertBufToBmp(record, file->data(), file->size());
  if (code == kOk) {
    EXPECT_EQ(TRUE, DeleteObject(record->handle));
  }
  return code;
}

// ConvertBufToBmp on a heap copy of exactly the file's size. A failure leaves
// the record all zero, or untouched when the arguments fail their checks
// (an input shorter than 9 bytes); success yields the pixels.
uint16_t ConvertCopy(const Bytes& file, Image* image) {
  Bytes copy(file);
  BitmapResult record;
  std::memset(&record, 0xA5, sizeof record);
  uint16_t code = ConvertBufToBmp(&record, copy.data(), copy.size());
  if (code != kOk) {
    uint8_t expected = file.size() < 9 ? 0xA5 : 0;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
    for (size_t i = 0; i < sizeof record; ++i) EXPECT_EQ(expected, bytes[i]) << "record byte " << i;
    return code;
  }
  test::TakeBitmap(record, image);
  return code;
}

TEST_P(AllocationFailureSweep, ConvertBufToBmp) {
  const Bytes file = GetParam().make();
  ASSERT_FALSE(file.empty());
  BitmapResult record;
  Bytes converted(file);
  const uint64_t allocations = PlainRun([&](Bytes* f) { return ConvertRecord(f, &record); }, &converted);
  if (!allocations) return;
  const int64_t blocks = PlatformLiveHeapBlocks(), bitmaps = PlatformLiveBitmaps();
  for (uint64_t n = 1; n <= allocations + 1; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
    Bytes copy(file);
    PlatformFailAllocation(n);
    uint16_t code = ConvertRecord(&copy, &record);
    PlatformFailAllocation(0);
    EXPECT_EQ(blocks, PlatformLiveHeapBlocks());
    EXPECT_EQ(bitmaps, PlatformLiveBitmaps());
    if (n > allocations) {
      EXPECT_EQ(kOk, code) << "the call asked for more allocations than without failures";
      EXPECT_EQ(converted, copy);
      break;
    }
    EXPECT_EQ(kNoMemory, code);
    BitmapResult zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(0, std::memcmp(&zero, &record, sizeof record)) << "record not zero";
    if (n == allocations && converted != file) {
      EXPECT_TRUE(copy == file || copy == converted) << "buffer changed";
    } else {
      EXPECT_EQ(file, copy) << "buffer changed by a failed call";
    }
  }
  RecordProperty("allocation_points", std::to_string(allocations));
}

TEST_P(AllocationFailureSweep, GetImageInfo) {
  const Bytes file = GetParam().make();
  ASSERT_FALSE(file.empty());
  uint32_t size[2], dpi;
  auto info = [&](Bytes* f) {
    size[0] = size[1] = dpi = 0xA5A5A5A5;
    return GetImageInfo(f->data(), f->size(), size, &dpi);
  };
  Bytes measured(file);
  const uint64_t allocations = PlainRun(info, &measured);
  if (!allocations) return;
  const uint32_t width = size[0], height = size[1], resolution = dpi;
  const int64_t blocks = PlatformLiveHeapBlocks();
  for (uint64_t n = 1; n <= allocations + 1; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
    Bytes copy(file);
    PlatformFailAllocation(n);
    uint16_t code = info(&copy);
    PlatformFailAllocation(0);
    EXPECT_EQ(blocks, PlatformLiveHeapBlocks());
    if (n > allocations) {
      EXPECT_EQ(kOk, code);
      EXPECT_EQ(width, size[0]);
      EXPECT_EQ(height, size[1]);
      EXPECT_EQ(resolution, dpi);
      EXPECT_EQ(measured, copy);
      break;
    }
    EXPECT_EQ(kNoMemory, code);
    EXPECT_EQ(0u, size[0]);
    EXPECT_EQ(0u, size[1]);
    EXPECT_EQ(0u, dpi);
    EXPECT_EQ(file, copy) << "buffer changed by a failed call";
  }
  RecordProperty("allocation_points", std::to_string(allocations));
}

INSTANTIATE_TEST_SUITE_P(Classes, AllocationFailureSweep, ::testing::ValuesIn(SweepCases()),
                         [](const ::testing::TestParamInfo<SweepCase>& i) { return i.param.name; });

// ---------------------------------------------------------------------------
// Bad-input catalogue

// The caller's file at the end of a readable, writable page range, followed
// by a page that cannot be touched.
class GuardedCopy {
 public:
  explicit GuardedCopy(const Bytes& data) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    dataPages = (data.size() + page - 1) / page + 1;
    total = (dataPages + 1) * page;
    void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    base = static_cast<uint8_t*>(map);
    mprotect(base + dataPages * page, page, PROT_NONE);
    start = base + dataPages * page - data.size();
    if (!data.empty()) std::memcpy(start, data.data(), data.size());
    length = data.size();
  }
  ~GuardedCopy() {
    if (base) munmap(base, total);
  }
  GuardedCopy(const GuardedCopy&) = delete;
  GuardedCopy& operator=(const GuardedCopy&) = delete;
  uint8_t* data() const { return start; }
  size_t size() const { return length; }

 private:
  uint8_t* base = nullptr;
  uint8_t* start = nullptr;
  size_t dataPages = 0, total = 0, length = 0;
};


class BadInputTest : public LeakCheckedTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, GivesTheRuleCodeAndStaysInItsBuffers) {
  const BadInput& row = GetParam();
  const Bytes file = row.make();
  ASSERT_FALSE(file.empty());

  // A heap copy (Convert) and a copy against an inaccessible page.
  Image image;
  uint16_t code = ConvertCopy(file, &image);
  EXPECT_TRUE(Allowed(row.convert, code)) << "ConvertBufToBmp gave " << code << ", expected " << Describe(row.convert);
  if (code == kOk && row.check) row.check(image);
  {
    GuardedCopy guarded(file);
    ASSERT_NE(nullptr, guarded.data());
    BitmapResult record;
    uint16_t again = ConvertBufToBmp(&record, guarded.data(), guarded.size());
    EXPECT_EQ(code, again) << "at the end of a page";
    if (again == kOk) {
      EXPECT_EQ(TRUE, DeleteObject(record.handle));
    }
  }

  uint32_t width, height, dpi;
  uint16_t infoCode = Info(file, &width, &height, &dpi);
  EXPECT_TRUE(Allowed(row.info, infoCode)) << "GetImageInfo gave " << infoCode << ", expected " << Describe(row.info);
  if (code == kOk && infoCode == kOk) {
    EXPECT_EQ(image.width, width);
    EXPECT_EQ(image.height, height);
  }
  {
    GuardedCopy guarded(file);
    uint32_t size[2], resolution;
    EXPECT_EQ(infoCode, GetImageInfo(guarded.data(), guarded.size(), size, &resolution)) << "at the end of a page";
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, BadInputTest, ::testing::ValuesIn(BadInputs()),
                         [](const ::testing::TestParamInfo<BadInput>& i) { return std::string(i.param.name); });

}  // namespace
