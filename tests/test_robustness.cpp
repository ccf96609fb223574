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
// BadInput: the classic failures of TIFF decoders, one row each, with the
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
#include "platform/test_hooks.h"
#include "platform/win32.h"
#include "tests/support/reference_bitmap.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"

#include "include/balu_tif.h"

using namespace test;
using Bytes = std::vector<uint8_t>;

namespace {

// ---------------------------------------------------------------------------
// Fixture recipes

// An image description without strips: ImageWidth, ImageLength,
// BitsPerSample (one value per sample), Compression, PhotometricInterpretation
// and SamplesPerPixel, in that order.
TiffBuilder Described(uint32_t width, uint32_t length, std::initializer_list<uint32_t> bits, uint32_t photometric,
                      uint32_t compression = 1, bool big = false) {
  TiffBuilder b(big);
  b.Long(ImageWidth, {width}).Long(ImageLength, {length});
  b.Tag(BitsPerSample, SHORT, std::vector<uint32_t>(bits));
  b.Short(Compression, {compression}).Short(Photometric, {photometric});
  b.Short(SamplesPerPixel, {uint32_t(bits.size())});
  return b;
}

// Rows of samples packed most significant bit first, each row byte-aligned.
Bytes Pack(uint32_t width, uint32_t length, uint32_t bitsPerPixel,
           const std::function<uint32_t(uint32_t x, uint32_t y)>& pixel) {
  Bytes out;
  for (uint32_t y = 0; y < length; ++y) {
    uint64_t acc = 0;
    uint32_t n = 0;
    for (uint32_t x = 0; x < width; ++x) {
      uint64_t v = pixel(x, y);
      for (uint32_t k = bitsPerPixel; k-- > 0;) {
        acc = acc << 1 | ((v >> k) & 1);
        if (++n == 8) {
          out.push_back(uint8_t(acc));
          acc = n = 0;
        }
      }
    }
    if (n) out.push_back(uint8_t(acc << (8 - n)));
  }
  return out;
}

// Bits as written: "0011 0101" -> 0x35; separators ignored, zero-padded.
Bytes Bits(const std::string& bits) {
  Bytes out;
  size_t n = 0;
  for (char c : bits) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= uint8_t(0x80u >> (n % 8));
    ++n;
  }
  return out;
}

// LZW codes packed most significant bit first at the widths a TIFF decoder
// reads them: 9 bits after Clear, one more each time its own count of codes
// (258 after Clear, +1 per other code) reaches 2^width, at most 12.
Bytes LzwCodes(const std::vector<uint32_t>& codes) {
  std::string bits;
  uint32_t width = 9, count = 258;
  for (uint32_t code : codes) {
    for (uint32_t k = width; k-- > 0;) bits += (code >> k) & 1 ? '1' : '0';
    if (code == 256) {
      width = 9;
      count = 258;
    } else if (++count == (1u << width) && width < 12) {
      ++width;
    }
  }
  return Bits(bits);
}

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
  b.Long(NewSubfileType, {1}).Long(ImageWidth, {4}).Long(ImageLength, {2}).Short(Compression, {7});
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
};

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

INSTANTIATE_TEST_SUITE_P(Classes, AllocationFailureSweep, ::testing::ValuesIn(kSweepCases),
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

using Codes = std::vector<uint16_t>;
using ImageCheck = std::function<void(const Image&)>;

struct BadInput {
  const char* name;
  std::function<Bytes()> make;
  Codes convert;               // codes ConvertBufToBmp may return
  Codes info;                  // codes GetImageInfo may return
  ImageCheck check = nullptr;  // the image, when the conversion succeeds
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

bool Allowed(const Codes& codes, uint16_t code) {
  for (uint16_t c : codes)
    if (c == code) return true;
  return false;
}

std::string Describe(const Codes& codes) {
  std::string s;
  for (uint16_t c : codes) s += (s.empty() ? "" : " or ") + std::to_string(c);
  return s;
}

const Codes kOkOnly = {kOk};
const Codes kCorruptOnly = {kCorrupt};
const Codes kNotTiffOnly = {kNotTiff};
const Codes kUnsupportedOnly = {kUnsupported};
const Codes kInternalOnly = {kInternal};
const Codes kFaxCodeOnly = {kFaxCode};
// Where more than one outcome is sound: an image, or a refusal.
const Codes kOpen = {kOk, kCorrupt, kUnsupported};

// Pixel (x, y) is grey v.
ImageCheck Grey(uint32_t x, uint32_t y, uint8_t v) {
  return [=](const Image& im) {
    ASSERT_LT(x, im.width);
    ASSERT_LT(y, im.height);
    const uint8_t* p = im.At(x, y);
    EXPECT_EQ(v, p[0]) << "pixel " << x << "," << y;
    EXPECT_EQ(v, p[1]) << "pixel " << x << "," << y;
    EXPECT_EQ(v, p[2]) << "pixel " << x << "," << y;
  };
}

ImageCheck Row(uint32_t y, const std::vector<uint8_t>& greys) {
  return [=](const Image& im) {
    for (uint32_t x = 0; x < greys.size(); ++x) Grey(x, y, greys[x])(im);
  };
}

ImageCheck All(std::vector<ImageCheck> checks) {
  return [=](const Image& im) {
    for (const ImageCheck& c : checks) c(im);
  };
}

uint32_t FirstDirectoryOffset(const Bytes& file) {
  return uint32_t(file[4]) | uint32_t(file[5]) << 8 | uint32_t(file[6]) << 16 | uint32_t(file[7]) << 24;
}

// A 4 x 4 grey image in one raw strip, with whatever entries `more` adds
// before the strip.
Bytes Grey4x4(const std::function<void(TiffBuilder&)>& more = nullptr) {
  TiffBuilder b = Described(4, 4, {8}, 1);
  if (more) more(b);
  b.Strips({Pack(4, 4, 8, [](uint32_t x, uint32_t y) { return 10 * y + x; })});
  return b.Build();
}

// A directory that is passed over when it fails: a reduced-resolution image
// in compression 7.
void SkippableFailing(TiffBuilder& b) {
  b.Long(NewSubfileType, {1}).Long(ImageWidth, {4}).Long(ImageLength, {4}).Short(Compression, {7});
  b.Long(StripOffsets, {8});
}

Bytes Lzw8(uint32_t width, uint32_t length, const std::vector<uint32_t>& codes,
           std::initializer_list<uint32_t> bits = {8}, uint32_t predictor = 1) {
  TiffBuilder b = Described(width, length, bits, 1, 5);
  if (predictor != 1) b.Short(Predictor, {predictor});
  b.Strips({LzwCodes(codes)});
  return b.Build();
}

Bytes PackBits8(uint32_t width, uint32_t length, const Bytes& strip,
                const std::function<void(TiffBuilder&)>& more = nullptr) {
  TiffBuilder b = Described(width, length, {8}, 1, 32773);
  if (more) more(b);
  b.Strips({strip});
  return b.Build();
}

Bytes Fax(uint32_t compression, uint32_t width, uint32_t length, const std::string& bits, uint32_t t4Options = 0,
          uint32_t bitsPerSample = 1) {
  TiffBuilder b = Described(width, length, {bitsPerSample}, 0, compression);
  if (compression == 3) b.Long(T4Options, {t4Options});
  b.Strips({Bits(bits)});
  return b.Build();
}

std::vector<uint32_t> Literals(uint32_t count) {
  std::vector<uint32_t> codes = {256};
  for (uint32_t i = 0; i < count; ++i) codes.push_back(i % 251);
  return codes;
}

const BadInput kBadInputs[] = {
    // ---- Header
    {"eight_bytes", [] { return Bytes{'I', 'I', 42, 0, 8, 0, 0, 0}; }, kNotTiffOnly, kNotTiffOnly},
    {"version_43", [] { Bytes f = Grey4x4(); f[2] = 43; return f; }, kNotTiffOnly, kNotTiffOnly},
    {"first_directory_offset_7",
     [] { Bytes f = Grey4x4(); f[4] = 7; f[5] = f[6] = f[7] = 0; return f; }, kNotTiffOnly, kNotTiffOnly},
    {"first_directory_offset_past_end",
     [] { Bytes f = Grey4x4(); f[4] = f[5] = f[6] = 0xF0; f[7] = 0x7F; return f; }, kCorruptOnly, kCorruptOnly},

    // ---- Directories
    {"directory_entry_count_past_end",
     [] { Bytes f = Grey4x4(); uint32_t at = FirstDirectoryOffset(f); f[at] = f[at + 1] = 0xFF; return f; },
     kCorruptOnly, kCorruptOnly},
    {"directory_last_entry_one_byte_past_end",
     [] { Bytes f = Grey4x4(); f.resize(f.size() - 5); return f; }, kCorruptOnly, kCorruptOnly},
    {"directory_ending_at_buffer_end",
     [] { Bytes f = Grey4x4(); f.resize(f.size() - 4); return f; }, kOkOnly, kOkOnly, Row(3, {30, 31, 32, 33})},
    {"directory_without_entries",
     [] { Bytes f = Grey4x4(); uint32_t at = FirstDirectoryOffset(f); f[at] = f[at + 1] = 0; return f; },
     kCorruptOnly, kCorruptOnly},
    {"directory_loop_to_itself",
     [] { TiffBuilder b; SkippableFailing(b); b.NextDirectory(TiffBuilder::kSelf); return b.Build(); },
     kUnsupportedOnly, kUnsupportedOnly},
    {"directory_loop_of_two",
     [] {
       auto build = [](uint32_t link) {
         TiffBuilder b;
         SkippableFailing(b);
         b.NewDirectory();
         SkippableFailing(b);
         b.NextDirectory(link);
         return b.Build();
       };
       return build(FirstDirectoryOffset(build(0)));
     },
     kUnsupportedOnly, kUnsupportedOnly},
    {"directory_chain_of_300_skipped",
     [] {
       TiffBuilder b;
       for (int i = 0; i < 300; ++i) {
         SkippableFailing(b);
         b.NewDirectory();
       }
       b.Long(ImageWidth, {3}).Long(ImageLength, {1}).Short(BitsPerSample, {8}).Short(Photometric, {1});
       b.Strips({Bytes{0, 128, 255}});
       return b.Build();
     },
     kOkOnly, kOkOnly, Row(0, {0, 128, 255})},
    {"next_directory_offset_past_end",
     [] { TiffBuilder b; SkippableFailing(b); b.NextDirectory(0xFFFFFFF0u); return b.Build(); },
     kUnsupportedOnly, kUnsupportedOnly},
    {"transparency_mask_last",
     [] {
       TiffBuilder b = Described(4, 4, {1}, 4);
       b.Long(NewSubfileType, {4}).Strips({Bytes(4, 0)});
       return b.Build();
     },
     kCorruptOnly, kCorruptOnly},

    // ---- Tag arrays: offsets and counts past the end, count x size wrapping
    {"strip_offsets_past_end",
     [] { return Grey4x4([](TiffBuilder& b) { b.Raw(StripOffsets, test::LONG, 2, 0xFFFFFF00u); }); },
     kCorruptOnly, kCorruptOnly},
    {"strip_offsets_count_times_4_wraps",
     [] { return Grey4x4([](TiffBuilder& b) { b.Raw(StripOffsets, test::LONG, 0x40000001u, 8); }); },
     kCorruptOnly, kCorruptOnly},
    {"strip_byte_counts_count_times_2_wraps",
     [] { return Grey4x4([](TiffBuilder& b) { b.Raw(StripByteCounts, test::SHORT, 0x80000001u, 8); }); },
     kCorruptOnly, kCorruptOnly},
    {"colormap_count_times_2_wraps",
     [] { return Grey4x4([](TiffBuilder& b) { b.Raw(ColorMap, test::SHORT, 0x80000003u, 8); }); },
     kCorruptOnly, kCorruptOnly},
    {"bits_per_sample_count_huge",
     [] {
       TiffBuilder b;
       b.Long(ImageWidth, {4}).Long(ImageLength, {4}).Raw(BitsPerSample, test::SHORT, 0xFFFFFFFFu, 8);
       b.Strips({Bytes(16, 0)});
       return b.Build();
     },
     kCorruptOnly, kCorruptOnly},
    {"strip_offsets_of_type_byte",
     [] { return Grey4x4([](TiffBuilder& b) { b.Raw(StripOffsets, test::BYTE, 1, 8); }); }, kCorruptOnly, kCorruptOnly},
    {"strip_offsets_count_zero",
     [] { return Grey4x4([](TiffBuilder& b) { b.Raw(StripOffsets, test::LONG, 0, 8); }); }, kCorruptOnly, kCorruptOnly},
    {"rational_offset_wraps",
     [] { return Grey4x4([](TiffBuilder& b) { b.Raw(XResolution, test::RATIONAL, 1, 0xFFFFFFFCu); }); },
     kCorruptOnly, kCorruptOnly},
    {"resolution_denominator_zero",
     [] { return Grey4x4([](TiffBuilder& b) { b.Rational(XResolution, 300, 0); }); }, kCorruptOnly, kCorruptOnly},
    {"resolution_divisor_wraps_to_zero",
     [] {
       return Grey4x4([](TiffBuilder& b) { b.Rational(XResolution, 300, 1u << 30).Short(ResolutionUnit, {3}); });
     },
     kInternalOnly, kInternalOnly},

    // ---- Image description
    {"image_width_zero", [] { TiffBuilder b = Described(0, 4, {8}, 1); b.Strips({Bytes(4)}); return b.Build(); },
     kCorruptOnly, kCorruptOnly},
    {"bits_per_sample_zero", [] { TiffBuilder b = Described(4, 4, {0}, 1); b.Strips({Bytes(4)}); return b.Build(); },
     kCorruptOnly, kCorruptOnly},
    {"bits_per_sample_list_all_zero",
     [] { TiffBuilder b = Described(4, 4, {0, 0}, 1); b.Strips({Bytes(4)}); return b.Build(); },
     kCorruptOnly, kCorruptOnly},
    {"orientation_3", [] { return Grey4x4([](TiffBuilder& b) { b.Short(Orientation, {3}); }); },
     kCorruptOnly, kCorruptOnly},
    {"planar_configuration_2", [] { return Grey4x4([](TiffBuilder& b) { b.Short(PlanarConfig, {2}); }); },
     kCorruptOnly, kCorruptOnly},
    {"sample_format_float", [] { return Grey4x4([](TiffBuilder& b) { b.Short(SampleFormat, {3}); }); },
     kUnsupportedOnly, kUnsupportedOnly},
    {"compression_7", [] { TiffBuilder b = Described(4, 4, {8}, 1, 7); b.Strips({Bytes(16)}); return b.Build(); },
     kUnsupportedOnly, kUnsupportedOnly},
    {"tiles_without_strip_offsets",
     [] {
       TiffBuilder b = Described(16, 16, {8}, 1);
       b.Long(322, {16}).Long(323, {16}).Long(324, {8}).Long(325, {256});
       return b.Build();
     },
     kCorruptOnly, kCorruptOnly},
    {"image_length_zero_lzw", [] { return Lzw8(2, 0, {256, 65, 66, 257}); }, kCorruptOnly, kCorruptOnly},
    {"rgb_with_one_bits_per_sample_value",
     [] {
       TiffBuilder b = Described(2, 2, {8}, 2);
       b.Short(SamplesPerPixel, {3}).Strips({Bytes(12)});
       return b.Build();
     },
     kCorruptOnly, kCorruptOnly},

    // ---- Sizes: width x bits and huge dimensions
    {"width_times_bits_exceeds_32_bits",
     [] {
       TiffBuilder b = Described(0xFFFFFFFFu, 1, {16, 16, 16, 16}, 2);
       b.Strips({Bytes(64)});
       return b.Build();
     },
     {kCorrupt, kNoMemory}, kOkOnly},
    {"bits_per_pixel_exceeds_32_bits",
     [] {
       TiffBuilder b;
       b.Long(ImageWidth, {1}).Long(ImageLength, {1}).Long(BitsPerSample, {65536}).Short(Photometric, {1});
       b.Long(SamplesPerPixel, {65536}).Strips({Bytes(8)});
       return b.Build();
     },
     kCorruptOnly, kCorruptOnly},
    {"huge_dimensions_bitmap_too_large",
     [] {
       TiffBuilder b = Described(65535, 65535, {1}, 1);
       b.Strips({Bytes(32, 0xFF)});
       return b.Build();
     },
     {kNoMemory, kCorrupt}, kOkOnly},
    {"huge_length_width_one",
     [] {
       TiffBuilder b = Described(1, 0xFFFFFFFFu, {8}, 1);
       b.Strips({Bytes{1, 2, 3}});
       return b.Build();
     },
     {kNoMemory, kCorrupt}, kOkOnly},
    {"fax_width_beyond_line_arithmetic", [] { return Fax(4, 0xFFFFFFFFu, 1, "1"); },
     {kCorrupt, kNoMemory}, kOkOnly},

    // ---- Strips
    {"strip_not_last_runs_past_end",
     [] {
       TiffBuilder b = Described(4, 4, {8}, 1);
       b.Long(RowsPerStrip, {2});
       uint32_t a = b.AddData(Bytes(8, 1)), c = b.AddData(Bytes(8, 2));
       b.Long(StripOffsets, {a, c}).Long(StripByteCounts, {0xFFFFFF00u, 8});
       return b.Build();
     },
     kCorruptOnly, kOkOnly},
    {"last_strip_cut_at_buffer_end",
     [] {
       // The strip starts 6 bytes before the end of the file (inside the
       // directory's link) and claims 100 bytes.
       auto build = [](uint32_t offset) {
         TiffBuilder b = Described(4, 4, {8}, 1);
         b.Long(StripOffsets, {offset}).Long(StripByteCounts, {100});
         return b.Build();
       };
       uint32_t size = uint32_t(build(0).size());
       return build(size - 6);
     },
     kOkOnly, kOkOnly, All({Grey(2, 0, 0), Grey(3, 0, 0), Row(1, {0, 0, 0, 0}), Row(3, {0, 0, 0, 0})})},
    {"strip_offset_past_end_is_skipped",
     [] {
       TiffBuilder b = Described(4, 2, {8}, 1);
       b.Long(RowsPerStrip, {1});
       uint32_t a = b.AddData(Bytes{9, 8, 7, 6});
       b.Long(StripOffsets, {0xFFFFFFF0u, a}).Long(StripByteCounts, {4, 4});
       return b.Build();
     },
     kOkOnly, kOkOnly, All({Row(0, {9, 8, 7, 6}), Row(1, {0, 0, 0, 0})})},
    {"strip_byte_count_zero_is_skipped",
     [] {
       TiffBuilder b = Described(4, 2, {8}, 1);
       b.Long(RowsPerStrip, {1});
       uint32_t a = b.AddData(Bytes{1, 1, 1, 1}), c = b.AddData(Bytes{5, 6, 7, 8});
       b.Long(StripOffsets, {a, c}).Long(StripByteCounts, {0, 4});
       return b.Build();
     },
     kOkOnly, kOkOnly, All({Row(0, {5, 6, 7, 8}), Row(1, {0, 0, 0, 0})})},
    {"compressed_strip_without_count_offset_past_end",
     [] {
       TiffBuilder b = Described(4, 2, {8}, 1, 32773);
       b.Long(StripOffsets, {0xFFFFFFF0u});
       return b.Build();
     },
     kCorruptOnly, kOkOnly},
    {"rows_per_strip_zero",
     [] {
       TiffBuilder b = Described(4, 4, {8}, 1);
       b.Long(RowsPerStrip, {0});
       b.Strips({Bytes(8, 3), Bytes(8, 4)});
       return b.Build();
     },
     kOkOnly, kOkOnly, All({Row(1, {3, 3, 3, 3}), Row(2, {0, 0, 0, 0})})},
    {"rows_per_strip_all_ones",
     [] {
       TiffBuilder b = Described(4, 4, {8}, 1);
       b.Long(RowsPerStrip, {0xFFFFFFFFu});
       b.Strips({Bytes(8, 3), Bytes(8, 4)});
       return b.Build();
     },
     kOkOnly, kOkOnly, All({Row(1, {3, 3, 3, 3}), Row(2, {0, 0, 0, 0})})},
    // More bytes than the row buffer holds: dropped or refused.
    {"raw_strip_longer_than_image",
     [] { TiffBuilder b = Described(4, 2, {8}, 1); b.Strips({Bytes(4000, 77)}); return b.Build(); },
     {kOk, kCorrupt}, kOkOnly, Row(1, {77, 77, 77, 77})},
    {"strip_row_counts_zero_raw",
     [] {
       TiffBuilder b = Described(4, 2, {8}, 1);
       b.Long(StripRowCounts, {0, 0});
       b.Strips({Bytes(4000, 5), Bytes(4000, 6)});
       return b.Build();
     },
     {kOk, kCorrupt}, kOkOnly, Row(1, {5, 5, 5, 5})},
    {"strip_row_counts_zero_packbits",
     [] {
       Bytes strip;
       for (int i = 0; i < 300; ++i) strip.insert(strip.end(), {0xFD, uint8_t(i)});  // 4 x i
       return PackBits8(4, 3, strip, [](TiffBuilder& b) { b.Long(StripRowCounts, {0}); });
     },
     kOpen, kOkOnly},
    {"strip_row_counts_zero_lzw_then_more_strips",
     [] {
       TiffBuilder b = Described(4, 2, {8}, 1, 5);
       b.Long(StripRowCounts, {0, 1});
       b.Strips({LzwCodes(Literals(40)), LzwCodes(Literals(40))});
       return b.Build();
     },
     kOpen, kOkOnly},

    // ---- LZW
    {"lzw_code_beyond_table", [] { return Lzw8(4, 1, {256, 65, 300, 257}); }, kCorruptOnly, kOkOnly},
    {"lzw_first_code_not_clear", [] { return Lzw8(4, 1, {65, 66, 257}); }, kCorruptOnly, kOkOnly},
    {"lzw_code_258_after_clear", [] { return Lzw8(4, 1, {256, 258, 257}); }, kCorruptOnly, kOkOnly},
    {"lzw_strip_of_one_byte",
     [] { TiffBuilder b = Described(4, 1, {8}, 1, 5); b.Strips({Bytes{0x80}}); return b.Build(); },
     kCorruptOnly, kOkOnly},
    // With the next free code at 4094 a data code still adds an entry, and
    // past 4096 codes go on at 12 bits; only a code above the next free code
    // is refused.
    {"lzw_data_code_after_table_full",
     [] {
       std::vector<uint32_t> codes = Literals(3837);
       codes.insert(codes.end(), {7, 4094, 4095, 300, 257});
       return Lzw8(64, 64, codes);
     },
     kOkOnly, kOkOnly, All({Grey(61, 59, 7), Grey(62, 59, 71), Grey(63, 59, 7), Grey(0, 60, 7), Grey(1, 60, 71),
          Grey(2, 60, 42)})},
    {"lzw_code_above_next_free_after_table_full",
     [] {
       std::vector<uint32_t> codes = Literals(3837);
       codes.insert(codes.end(), {4095, 257});
       return Lzw8(64, 64, codes);
     },
     kCorruptOnly, kOkOnly},
    {"lzw_clear_after_table_full",
     [] {
       std::vector<uint32_t> codes = Literals(3837);
       codes.insert(codes.end(), {256, 200, 257});
       return Lzw8(64, 64, codes);
     },
     kOkOnly, kOkOnly, All({Row(0, {0, 1, 2, 3}), Grey(61, 59, 200)})},
    {"lzw_code_equal_to_next_free", [] { return Lzw8(3, 1, {256, 65, 258, 257}); }, kOkOnly, kOkOnly,
     Row(0, {65, 65, 65})},
    // A string longer than the room left is written as far as it fits.
    {"lzw_string_longer_than_room", [] { return Lzw8(3, 1, {256, 65, 66, 258, 257}); }, kOkOnly, kOkOnly,
     Row(0, {65, 66, 65})},

    // ---- PackBits overruns
    {"packbits_literal_beyond_row_end",
     [] { return PackBits8(4, 2, {9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 3, 11, 12, 13, 14}); }, kOkOnly, kOkOnly,
     All({Row(0, {1, 2, 3, 4}), Row(1, {11, 12, 13, 14})})},
    {"packbits_repeat_beyond_row_end", [] { return PackBits8(4, 2, {0xF7, 42, 0xFF, 9, 0xFE, 8}); }, kOkOnly,
     kOkOnly, All({Row(0, {42, 42, 42, 42}), Row(1, {9, 9, 8, 8})})},
    {"packbits_literal_past_strip_end", [] { return PackBits8(4, 2, {127, 1, 2, 3}); }, kOkOnly, kOkOnly,
     All({Row(0, {1, 2, 3, 0}), Row(1, {0, 0, 0, 0})})},
    {"packbits_only_no_op_headers", [] { return PackBits8(4, 1, {0x80, 0x80, 0x80}); }, kOkOnly, kOkOnly,
     Row(0, {0, 0, 0, 0})},
    {"packbits_more_rows_than_image",
     [] {
       Bytes strip;
       for (int i = 0; i < 50; ++i) strip.insert(strip.end(), {0xFD, uint8_t(i)});
       return PackBits8(4, 2, strip);
     },
     kOkOnly, kOkOnly, Row(1, {1, 1, 1, 1})},

    // ---- Fax
    // White 0, black make-up 64, black 0 on a row of 16: the run fills the
    // row and its excess is dropped; the next row is white 16, black 0.
    {"mh_run_past_row_end", [] { return Fax(2, 16, 2, "00110101 0000001111 0000110111 0000  101010 0000110111"); },
     kOkOnly, kOkOnly, All({Grey(0, 0, 0), Grey(15, 0, 0), Grey(0, 1, 255), Grey(15, 1, 255)})},
    {"mh_fill_bits_without_option", [] { return Fax(2, 8, 1, "000000000000 1"); }, kFaxCodeOnly, kOkOnly},
    // Group 3 takes fill before an EOL whatever T4Options says; here the row
    // after it is white 0, black 8.
    {"g3_fill_bits_without_option", [] { return Fax(3, 8, 1, "0000 000000000001 00110101 000101"); }, kOkOnly,
     kOkOnly, Row(0, {0, 0, 0, 0, 0, 0, 0, 0})},
    {"g3_white_run_longer_than_row",
     // White make-up 1728 (010011011) + white 0 on a row of 100.
     [] { return Fax(3, 100, 1, "010011011 00110101"); }, kOkOnly, kOkOnly, Grey(99, 0, 255)},
    {"g3_2d_row_without_eol", [] { return Fax(3, 8, 1, "1 0111 10 1000", 1); }, kFaxCodeOnly, kOkOnly},
    // Row 0: horizontal, white 1 black 3. Row 1: VR3 from b1 = 1 reaches the
    // width. Row 2: VL3 from b1 = 4 gives a0 = 1, then V0 finds no b1 left
    // on the reference line and paints black to the end. Then EOFB.
    {"g4_b1_near_the_width",
     [] { return Fax(4, 4, 3, "001 000111 10  0000011  0000010 1 000000000001 000000000001"); }, kOkOnly, kOkOnly,
     All({Row(0, {255, 0, 0, 0}), Row(1, {255, 255, 255, 255}), Row(2, {255, 0, 0, 0})})},
    {"g4_vertical_beyond_reference_end", [] { return Fax(4, 3, 2, "0000011 0000011 0000011 0000011"); }, kOkOnly,
     kOkOnly},
    // Uncompressed mode (0000001111) on the last row: 00001 gives four whites
    // and a black, more than the row holds, twice; then exit.
    {"g4_uncompressed_mode_at_row_end",
     [] { return Fax(4, 3, 1, "0000001111 00001 00001 0000001 1"); }, {kOk}, kOkOnly},
    {"g4_uncompressed_mode_across_rows",
     [] { return Fax(4, 5, 2, "0000001111 00001 00001 00001 00001 00001 0000001 1 1 1"); }, {kOk}, kOkOnly},
    {"g3_2d_uncompressed_mode_at_strip_end",
     [] { return Fax(3, 4, 1, "000000000001 0 0000001111 000001 000001 000001", 3); }, kOkOnly, kOkOnly},
    {"fax_unstated_length_no_rows", [] { return Fax(4, 8, 0, "000000000001 000000000001"); }, kCorruptOnly,
     kCorruptOnly},
    {"fax_bits_per_sample_2", [] { return Fax(4, 8, 1, "1", 0, 2); }, kCorruptOnly, kOkOnly},

    // ---- Palette indices beyond the ColorMap, converters short of samples
    {"palette8_index_beyond_short_colormap",
     [] {
       // Four colours for 256 possible indices: the grey ramp, inverted for
       // a palette image outside the CCITT compressions, serves instead.
       TiffBuilder b = Described(3, 1, {8}, 3);
       b.Tag(ColorMap, SHORT, std::vector<uint32_t>(12, 0xFFFF));
       b.Strips({Bytes{0, 200, 255}});
       return b.Build();
     },
     kOkOnly, kOkOnly, Row(0, {255, 55, 0})},
    {"palette16_index_beyond_colormap",
     [] {
       TiffBuilder b = Described(3, 1, {16}, 3);
       b.Tag(ColorMap, SHORT, {0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000});
       b.Strips({Bytes{0, 0, 1, 0, 0x50, 0xC3}});  // 0, 1, 50000 little-endian
       return b.Build();
     },
     kOkOnly, kOkOnly, Grey(2, 0, 0)},
    {"colormap_count_not_a_multiple_of_3",
     [] {
       TiffBuilder b = Described(8, 1, {1}, 3);
       b.Tag(ColorMap, SHORT, {0xFF00, 0x0000, 0xFF00, 0x0000, 0xFF00, 0x0000, 0x1234});
       b.Strips({Bytes{0xAA}});
       return b.Build();
     },
     kOkOnly, kOkOnly, Row(0, {0, 255, 0, 255})},
    {"cmyk_with_one_sample",
     [] { TiffBuilder b = Described(3, 2, {8}, 5); b.Strips({Bytes(6, 9)}); return b.Build(); }, kOpen, kOkOnly},
    {"cmyk_with_bits_list_of_two",
     [] {
       TiffBuilder b = Described(3, 2, {8, 4}, 5);
       b.Short(SamplesPerPixel, {4}).Strips({Bytes(9, 0x5A)});
       return b.Build();
     },
     kOpen, kOkOnly},
    {"rgb_bits_list_shorter_than_samples",
     [] {
       TiffBuilder b = Described(3, 2, {8, 8, 4}, 2);
       b.Short(SamplesPerPixel, {5}).Strips({Bytes(30, 0x33)});
       return b.Build();
     },
     kOpen, kOkOnly},
    {"grey_64_bit_samples",
     [] { TiffBuilder b = Described(2, 2, {64}, 1); b.Strips({Bytes(32, 0xC7)}); return b.Build(); }, kOpen,
     kOkOnly},
    {"rgb_channels_of_60_bits",
     [] { TiffBuilder b = Described(1, 1, {60, 60, 60}, 2); b.Strips({Bytes(23, 0xFF)}); return b.Build(); },
     kOpen, kOkOnly},
    {"gray_response_unit_31",
     [] {
       TiffBuilder b = Described(4, 1, {4}, 1);
       b.Short(GrayResponseUnit, {31}).Tag(GrayResponseCurve, SHORT, std::vector<uint32_t>(16, 100));
       b.Strips({Bytes{0x12, 0x34}});
       return b.Build();
     },
     kInternalOnly, kOkOnly},
    {"colour_table_of_one_entry",
     [] {
       // All the bits of a pixel are extra samples: a ramp of one entry.
       TiffBuilder b = Described(2, 1, {0, 8}, 1);
       b.Strips({Bytes{1, 2}});
       return b.Build();
     },
     kInternalOnly, kOkOnly},

    // ---- Predictor on depths it does not apply to
    {"predictor_one_sample_4_bits", [] { return Lzw8(4, 1, {256, 1, 2, 257}, {4}, 2); }, kUnsupportedOnly, kOkOnly},
    // One 16-bit sample is undone as whole values: 0x0201, then 0x0403 +
    // 0x0201, shown by their top bytes.
    {"predictor_one_sample_16_bits", [] { return Lzw8(2, 1, {256, 1, 2, 3, 4, 257}, {16}, 2); }, kOkOnly,
     kOkOnly, Row(0, {2, 6})},
    {"predictor_one_sample_12_bits", [] { return Lzw8(4, 1, {256, 1, 2, 3, 4, 5, 6, 257}, {12}, 2); },
     kUnsupportedOnly, kOkOnly},
    {"predictor_rgb_4_bits", [] { return Lzw8(2, 1, {256, 1, 2, 3, 257}, {4, 4, 4}, 2); }, kUnsupportedOnly,
     kOkOnly},
    {"predictor_rgb_565", [] { return Lzw8(2, 1, {256, 1, 2, 3, 4, 257}, {5, 6, 5}, 2); }, kUnsupportedOnly,
     kOkOnly},
    {"predictor_3", [] { return Lzw8(2, 1, {256, 1, 2, 257}, {8}, 3); }, kUnsupportedOnly, kUnsupportedOnly},
    {"predictor_ignored_outside_lzw",
     [] { return PackBits8(4, 1, {0x03, 1, 2, 3, 4}, [](TiffBuilder& b) { b.Short(Predictor, {2}); }); }, kOkOnly,
     kOkOnly, Row(0, {1, 2, 3, 4})},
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

INSTANTIATE_TEST_SUITE_P(Catalogue, BadInputTest, ::testing::ValuesIn(kBadInputs),
                         [](const ::testing::TestParamInfo<BadInput>& i) { return std::string(i.param.name); });

}  // namespace
