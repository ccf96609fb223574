// The strip driver: which strips are read and with what byte count, where
// their rows land in the row buffer, the sizes of the row buffer, the
// row-level operations of the fax decoders, and writing a counted length
// back into the caller's buffer.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "filter/errors.h"
#include "filter/heap.h"
#include "platform/test_hooks.h"
#include "tests/strip_support.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define STRIPS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define STRIPS_SANITIZED 1
#endif
#endif

using namespace test;
using namespace striptest;

namespace {

// ---------------------------------------------------------------------------
// Strip selection and placement. Every image is 8-bit grey, two pixels wide,
// so a row is two bytes and Rows("AB") is two rows.

enum Where {
  kData,     // in the data area, before the directory
  kTail,     // at the very end of the file, after the directory
  kAtEnd,    // offset = file length
  kPastEnd,  // offset = file length + 1
};

struct Strip {
  Where where;
  Bytes bytes;
  int64_t count = -1;  // its StripByteCounts value; -1: bytes.size()
};

struct DriverCase {
  const char* name;
  uint32_t compression;
  uint32_t length;
  uint32_t rowsPerStrip;            // 0: no RowsPerStrip entry
  std::vector<uint32_t> rowCounts;  // StripRowCounts; empty: none
  bool byteCounts;                  // StripByteCounts present
  std::vector<Strip> strips;
  uint16_t code;
  Bytes expected;  // the whole row buffer, on success
};

// PackBits rows of the same letters, one literal run per row.
Bytes Packed(const std::string& letters) {
  Bytes out;
  for (char c : letters) out.insert(out.end(), {1, uint8_t(c), uint8_t(c + 0x20)});
  return out;
}

Bytes BuildCase(const DriverCase& c, bool big) {
  Bytes tail;
  for (const Strip& s : c.strips)
    if (s.where == kTail) tail = s.bytes;
  return BuildSized(
      big,
      [&](TiffBuilder& b, uint32_t length) {
        std::vector<uint32_t> offsets, counts;
        for (const Strip& s : c.strips) {
          uint32_t at = s.where == kData    ? b.AddData(s.bytes)
                        : s.where == kTail  ? length - uint32_t(tail.size())
                        : s.where == kAtEnd ? length
                                            : length + 1;
          offsets.push_back(at);
          counts.push_back(s.count >= 0 ? uint32_t(s.count) : uint32_t(s.bytes.size()));
        }
        b.Short(ImageWidth, {2}).Long(ImageLength, {c.length}).Short(BitsPerSample, {8});
        b.Short(Compression, {c.compression}).Short(Photometric, {1});
        b.Tag(StripOffsets, test::LONG, offsets);
        if (c.rowsPerStrip) b.Long(RowsPerStrip, {c.rowsPerStrip});
        if (c.byteCounts) b.Tag(StripByteCounts, test::LONG, counts);
        if (!c.rowCounts.empty()) b.Tag(StripRowCounts, test::LONG, c.rowCounts);
      },
      tail);
}

const DriverCase kDriverCases[] = {
    // Strips that are not there are passed over; the rows go to the next.
    {"StripAtEndWithCountSkipped", 1, 3, 1, {}, true,
     {{kData, Rows("A")}, {kAtEnd, {}, 2}, {kData, Rows("C")}}, kOk, Rows("AC.")},
    {"StripPastEndWithCountSkipped", 1, 3, 1, {}, true,
     {{kData, Rows("A")}, {kPastEnd, {}, 2}, {kData, Rows("C")}}, kOk, Rows("AC.")},
    {"ZeroByteCountSkipped", 1, 3, 1, {}, true,
     {{kData, Rows("A")}, {kData, Rows("B"), 0}, {kData, Rows("C")}}, kOk, Rows("AC.")},
    {"UncompressedWithoutCountAtEndSkipped", 1, 2, 1, {}, false,
     {{kData, Rows("A")}, {kAtEnd, {}}, {kData, Rows("B")}}, kOk, Rows("AB")},

    // A strip ending exactly at the buffer's end is whole; one byte past it
    // is cut when last and refused anywhere else.
    {"StripEndingAtBufferEndAccepted", 1, 4, 2, {}, true,
     {{kTail, Rows("AB")}, {kData, Rows("CD")}}, kOk, Rows("ABCD")},
    {"LastStripCutAtBufferEnd", 1, 4, 2, {}, true,
     {{kData, Rows("AB")}, {kTail, Concat({Rows("C"), {'D'}}), 4}}, kOk,
     Concat({Rows("ABC"), {'D', 0}})},
    {"CutStripNotLastRefused", 1, 4, 2, {}, true,
     {{kTail, Concat({Rows("A"), {'B'}}), 4}, {kData, Rows("CD")}}, kCorrupt, {}},

    // Without StripByteCounts an uncompressed strip holds its rows exactly
    // (the X and Y bytes beyond them are not read); a compressed one runs to
    // the end of the buffer, so an offset past the end is an error.
    {"UncompressedWithoutCountsTakesItsRows", 1, 3, 2, {}, false,
     {{kData, Rows("ABX")}, {kData, Rows("CY")}}, kOk, Rows("ABC")},
    {"CompressedWithoutCountsRunsToBufferEnd", 32773, 3, 2, {}, false,
     {{kData, Packed("AB")}, {kTail, Packed("C")}}, kOk, Rows("ABC")},
    {"CompressedWithoutCountAtEndSkipped", 32773, 3, 2, {}, false,
     {{kData, Packed("AB")}, {kAtEnd, {}}}, kOk, Rows("AB.")},
    {"CompressedWithoutCountPastEndRefused", 32773, 3, 2, {}, false,
     {{kData, Packed("AB")}, {kPastEnd, {}}}, kCorrupt, {}},

    // Rows go where the previous strip stopped, whatever it should have held.
    {"ShortStripLeavesMissingRowsAtTheEnd", 1, 4, 2, {}, true,
     {{kData, Rows("A")}, {kData, Rows("CD")}}, kOk, Rows("ACD.")},
    {"ShortPackBitsStripLeavesMissingRowsAtTheEnd", 32773, 4, 2, {}, true,
     {{kData, Packed("A")}, {kData, Packed("CD")}}, kOk, Rows("ACD.")},
    {"UncompressedCountsNotWholeRowsFollowOn", 1, 3, 2, {}, true,
     {{kData, {'A', 'a', 'B'}}, {kData, {'b', 'C', 'c'}}}, kOk, Rows("ABC")},
    {"UncompressedStripLongerThanBufferCut", 1, 2, 0, {}, true, {{kData, Rows("ABC")}}, kOk,
     Rows("AB")},

    // Rows per strip: StripRowCounts strip by strip, its last value kept
    // and lowered to the rows left; 0 means up to the end of the buffer.
    // Strips after the last row are refused if read (cut, not last): a
    // count not lowered would let the loop run on.
    {"StripRowCountsShorterThanOffsets", 1, 4, 3, {1, 2}, false,
     {{kData, Rows("AX")}, {kData, Rows("BCX")}, {kData, Rows("DX")}, {kTail, Rows("X")},
      {kData, Rows("Y")}},
     kOk, Rows("ABCD")},
    {"StripRowCountBeyondRowsLeftLowered", 1, 3, 0, {1, 9}, false,
     {{kData, Rows("AX")}, {kData, Rows("BCX")}, {kTail, Rows("X")}, {kData, Rows("Y")}}, kOk,
     Rows("ABC")},
    {"StripRowCountZeroTakesRestOfBuffer", 1, 2, 0, {0}, false, {{kData, Rows("ABC")}}, kOk,
     Rows("AB")},
    {"RowsPerStripAbsentMeansOneStrip", 1, 3, 0, {}, true,
     {{kData, Rows("AB")}, {kData, Rows("C")}}, kOk, Rows("AB.")},
    {"RowsPerStripBeyondLengthMeansOneStrip", 1, 3, 10, {}, true,
     {{kData, Rows("AB")}, {kData, Rows("C")}}, kOk, Rows("AB.")},

    // Once every row is accounted for, later strips are not even looked at:
    // the third would be refused (cut, not last).
    {"RowsToComeEndsTheLoop", 1, 2, 1, {}, true,
     {{kData, Rows("A")}, {kData, Rows("B")}, {kTail, Rows("X"), 10}, {kData, Rows("Y")}}, kOk,
     Rows("AB")},
};

class StripDriver : public LeakCheckedTest, public ::testing::WithParamInterface<DriverCase> {};

TEST_P(StripDriver, RowBuffer) {
  const DriverCase& c = GetParam();
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    Decoded r = DecodeFile(BuildCase(c, big));
    ASSERT_EQ(c.code, r.code);
    if (c.code == kOk) {
      EXPECT_EQ(c.expected, r.rows);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StripDriver, ::testing::ValuesIn(kDriverCases),
                         [](const ::testing::TestParamInfo<DriverCase>& i) { return i.param.name; });

// ---------------------------------------------------------------------------
// Uncompressed rows read in place. When the copies of the strip loop would
// read one unbroken run of the file that fills the row buffer, the bitmap is
// made from the file's bytes directly; any other layout is copied. Either
// way the bitmap must be the one the copies give. Images are 8-bit grey,
// two pixels wide, as above.

constexpr int64_t kEnd = -1000000;  // offsets from kEnd + n: n bytes before the file's end

struct InPlaceCase {
  const char* name;
  uint32_t compression;
  uint32_t length;
  uint32_t rowsPerStrip;            // 0: no RowsPerStrip entry
  std::vector<uint32_t> rowCounts;  // StripRowCounts; empty: none
  Bytes data;                       // the data area, from file offset 8
  std::vector<int64_t> offsets;     // into data; kEnd + n: in the tail
  std::vector<uint32_t> counts;     // StripByteCounts; empty: none
  Bytes tail;                       // the file's last bytes
  bool inPlace;
  uint16_t code;
};

Bytes BuildInPlaceCase(const InPlaceCase& c, bool big) {
  return BuildSized(
      big,
      [&](TiffBuilder& b, uint32_t length) {
        uint32_t data = b.AddData(c.data);
        std::vector<uint32_t> offsets;
        for (int64_t o : c.offsets)
          offsets.push_back(o < 0 ? uint32_t(int64_t(length) - (o - kEnd)) : uint32_t(data + o));
        b.Short(ImageWidth, {2}).Long(ImageLength, {c.length}).Short(BitsPerSample, {8});
        b.Short(Compression, {c.compression}).Short(Photometric, {1});
        b.Tag(StripOffsets, test::LONG, offsets);
        if (c.rowsPerStrip) b.Long(RowsPerStrip, {c.rowsPerStrip});
        if (!c.counts.empty()) b.Tag(StripByteCounts, test::LONG, c.counts);
        if (!c.rowCounts.empty()) b.Tag(StripRowCounts, test::LONG, c.rowCounts);
      },
      c.tail);
}

const Bytes kFill = {0xEE, 0xEE};

const InPlaceCase kInPlaceCases[] = {
    {"OneStrip", 1, 3, 0, {}, Rows("ABC"), {0}, {6}, {}, true, kOk},
    {"OneStripWithoutCounts", 1, 3, 0, {}, Rows("ABC"), {0}, {}, {}, true, kOk},
    {"ContiguousStrips", 1, 4, 1, {}, Rows("ABCD"), {0, 2, 4, 6}, {2, 2, 2, 2}, {}, true, kOk},
    {"ContiguousStripsWithoutCounts", 1, 4, 2, {}, Rows("ABCD"), {0, 4}, {}, {}, true, kOk},
    {"StripsOutOfOrder", 1, 2, 1, {}, Rows("BA"), {2, 0}, {2, 2}, {}, false, kOk},
    {"SameStripTwice", 1, 2, 1, {}, Rows("A"), {0, 0}, {2, 2}, {}, false, kOk},
    {"GapBetweenStrips", 1, 2, 1, {}, Concat({Rows("A"), kFill, Rows("B")}), {0, 4}, {2, 2}, {},
     false, kOk},
    // Counts that are not whole rows still read on without a break.
    {"StripsNotWholeRows", 1, 3, 2, {}, Rows("ABC"), {0, 3}, {3, 3}, {}, true, kOk},
    // A short strip leaves rows zero at the end: those are not in the file.
    {"ShortStripLeavesZeroRows", 1, 4, 2, {}, Rows("ACD"), {0, 2}, {2, 4}, {}, false, kOk},
    {"OversizedLastStrip", 1, 2, 0, {}, Rows("ABC"), {0}, {6}, {}, true, kOk},
    {"OversizedStripThenNext", 1, 3, 1, {}, Rows("ABC"), {0, 2, 4}, {4, 2, 2}, {}, false, kOk},
    {"StripRowCounts", 1, 4, 0, {1, 3}, Rows("ABCD"), {0, 2}, {}, {}, true, kOk},
    {"StripRowCountsWithGap", 1, 4, 0, {1, 3}, Concat({Rows("A"), kFill, Rows("BCD")}), {0, 4},
     {}, {}, false, kOk},
    {"StripRowCountZeroTakesTheRest", 1, 2, 0, {0}, Rows("ABC"), {0}, {}, {}, true, kOk},
    // Strips with nothing to read are passed over and break no run.
    {"EmptyStripBetween", 1, 2, 1, {}, Rows("AB"), {0, 0, 2}, {2, 0, 2}, {}, true, kOk},
    {"StripPastEndBetween", 1, 2, 1, {}, Rows("AB"), {0, kEnd - 1, 2}, {2, 2, 2}, {}, true, kOk},
    {"OnlyEmptyStrips", 1, 2, 1, {}, Rows("AB"), {0, 2}, {0, 0}, {}, false, kOk},
    // Once every row is covered later strips are not read, not even the
    // one that would be refused.
    {"RowsToComeStopsEarly", 1, 2, 1, {}, Rows("ABY"), {0, 2, kEnd + 2, 4}, {2, 2, 10, 2},
     Rows("X"), true, kOk},
    {"LastStripCutAtBufferEnd", 1, 2, 0, {}, {}, {kEnd + 4}, {6}, Rows("AB"), true, kOk},
    {"CutStripAfterGap", 1, 2, 1, {}, Rows("A"), {0, kEnd + 2}, {2, 4}, Rows("B"), false, kOk},
    {"CutStripNotLastRefused", 1, 2, 1, {}, Rows("B"), {kEnd + 2, 0}, {4, 2}, Rows("A"), false,
     kCorrupt},
    {"PackBitsNeverInPlace", 32773, 1, 0, {}, {1, 'A', 'a'}, {0}, {3}, {}, false, kOk},
};

// The bitmap the copies give: the steps of DecodeImage without the rows in
// place, each on its own.
uint16_t ConvertByCopy(const Bytes& file, const uint8_t** inPlace, Bytes* inPlaceRows,
                       Image* image) {
  Bytes copy(file);
  CTiffDecoder* d = new CTiffDecoder;
  uint16_t code = kOk;
  try {
    AttachBuffer(d, copy.data(), copy.size());
    SelectImage(d);
    PrepareImage(d);
    *inPlace = RowsInPlace(d);
    if (*inPlace) inPlaceRows->assign(*inPlace, *inPlace + d->rowBufferSize);
    DecodeStrips(d);
    if (*inPlace) {
      EXPECT_EQ(*inPlaceRows, Bytes(d->rowBuffer, RowBufferEnd(d)));
    }
    BitmapResult result{};
    CreateOutputBitmap(d, &result);
    test::TakeBitmap(result, image);
  } catch (const CError& e) {
    code = uint16_t(e.code);
  }
  DestroyDecoder(d);
  return code;
}

class RowsInPlaceTest : public LeakCheckedTest,
                        public ::testing::WithParamInterface<InPlaceCase> {};

TEST_P(RowsInPlaceTest, SameBitmapAsTheCopies) {
  const InPlaceCase& c = GetParam();
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    Bytes file = BuildInPlaceCase(c, big);
    const uint8_t* inPlace = nullptr;
    Bytes inPlaceRows;
    Image copied, converted;
    EXPECT_EQ(c.code, ConvertByCopy(file, &inPlace, &inPlaceRows, &copied));
    EXPECT_EQ(c.inPlace, inPlace != nullptr);
    ASSERT_EQ(c.code, Convert(file, &converted));
    if (c.code != kOk) continue;
    EXPECT_EQ(copied.width, converted.width);
    EXPECT_EQ(copied.height, converted.height);
    EXPECT_EQ(copied.stride, converted.stride);
    EXPECT_EQ(copied.pixels, converted.pixels);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RowsInPlaceTest, ::testing::ValuesIn(kInPlaceCases),
                         [](const ::testing::TestParamInfo<InPlaceCase>& i) { return i.param.name; });

// Rows read in place cost no row buffer: the conversion makes one
// allocation fewer than that of the same rows with a gap between strips.
TEST_F(LeakCheckedTest, RowsInPlaceAllocateNoRowBuffer) {
  const InPlaceCase& inPlace = kInPlaceCases[2];  // ContiguousStrips
  InPlaceCase gap = inPlace;
  gap.data = Concat({Rows("AB"), kFill, Rows("CD")});
  gap.offsets = {0, 2, 6, 8};
  uint64_t allocations[2];
  for (int i = 0; i < 2; ++i) {
    PlatformResetAllocationCount();
    ASSERT_EQ(kOk, Convert(BuildInPlaceCase(i == 0 ? inPlace : gap, false)));
    allocations[i] = PlatformAllocationCount();
  }
  EXPECT_EQ(allocations[0] + 1, allocations[1]);
}

// ---------------------------------------------------------------------------
// Row buffer sizes. Products of file values are taken in 64 bits: what does
// not fit the 32-bit sizes is refused as corrupt, what fits them but not
// into memory is refused for want of memory.

// Keeps the address space of the process to what it uses now plus headroom,
// so that a row buffer of some gigabytes cannot be had.
class ScopedAddressSpaceLimit {
 public:
  explicit ScopedAddressSpaceLimit(uint64_t headroom) {
    getrlimit(RLIMIT_AS, &saved);
    unsigned long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    rlimit limited = saved;
    uint64_t cap = uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE)) + headroom;
    if (saved.rlim_cur == RLIM_INFINITY || saved.rlim_cur > cap) limited.rlim_cur = cap;
    ok = pages != 0 && setrlimit(RLIMIT_AS, &limited) == 0;
  }
  ~ScopedAddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved); }
  bool ok = false;

 private:
  rlimit saved{};
};

struct SizeCase {
  const char* name;
  uint32_t width, samples, length;  // 8 bits per sample
  uint16_t code;
};

const SizeCase kSizeCases[] = {
    {"RowBitsAtLimit", 0x1FFFFFFF, 1, 1, kOk},  // 0xFFFFFFF8 bits + 7
    {"RowBitsPastLimit", 0x20000000, 1, 1, kCorrupt},
    {"RowBitsFarPastLimit", 0xFFFFFFFF, 3, 1, kCorrupt},
    {"BufferSizePastLimit", 0x10000000, 1, 16, kCorrupt},    // 2^28 x 16
    {"BufferSizeFitsButNoMemory", 0x10000000, 1, 15, kNoMemory},
    {"TallImageFitsButNoMemory", 1, 1, 0xFFFFFFFF, kNoMemory},
};

class RowBufferSize : public LeakCheckedTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(RowBufferSize, RefusedOrAllocated) {
  const SizeCase& c = GetParam();
#ifdef STRIPS_SANITIZED
  if (c.code == kNoMemory) {
    GTEST_SKIP() << "sanitizers need the address space";
  }
#endif
  TiffBuilder b;
  b.Long(ImageWidth, {c.width}).Long(ImageLength, {c.length});
  if (c.samples == 3)
    b.Short(BitsPerSample, {8, 8, 8}).Short(Photometric, {2}).Short(SamplesPerPixel, {3});
  else
    b.Short(BitsPerSample, {8}).Short(Photometric, {1});
  b.Strips({Bytes{1, 2, 3, 4}});
  Bytes file = b.Build();

  std::optional<ScopedAddressSpaceLimit> limit;
  if (c.code == kNoMemory) {
    limit.emplace(uint64_t(1) << 30);
    ASSERT_TRUE(limit->ok) << "could not limit the address space";
  }
  CTiffDecoder* d = new CTiffDecoder;
  uint16_t code = kOk;
  try {
    AttachBuffer(d, file.data(), file.size());
    SelectImage(d);
    PrepareImage(d);
    DecodeStrips(d);
    EXPECT_EQ(uint64_t(c.length) * d->bytesPerRow, d->rowBufferSize);
    EXPECT_EQ(0, std::memcmp(d->rowBuffer, "\1\2\3\4", 4));
  } catch (const CError& e) {
    code = uint16_t(e.code);
    EXPECT_EQ(nullptr, d->rowBuffer);
  }
  EXPECT_EQ(c.code, code);
  DestroyDecoder(d);
}

INSTANTIATE_TEST_SUITE_P(Cases, RowBufferSize, ::testing::ValuesIn(kSizeCases),
                         [](const ::testing::TestParamInfo<SizeCase>& i) { return i.param.name; });

// ---------------------------------------------------------------------------
// The row-level operations, on decoders set up by hand as the strip loop
// leaves them for a fax strip without a row limit.

// A Group 4 image of unstated length, 20 pixels (3 bytes) wide.
Bytes UnstatedLengthFile(bool big) {
  TiffBuilder b(big);
  b.Short(ImageWidth, {20}).Short(ImageLength, {0}).Short(BitsPerSample, {1});
  b.Short(Compression, {4}).Short(Photometric, {0});
  b.Strips({Bytes{0, 0}});
  return b.Build();
}

// The decoder of that image with its row buffer sized for converting
// (grow) or measuring, positioned at the first row of a strip.
CTiffDecoder* CountingDecoder(Bytes& file, bool grow) {
  CTiffDecoder* d = new CTiffDecoder;
  AttachBuffer(d, file.data(), file.size());
  SelectImage(d);
  EXPECT_TRUE(d->flags & DF_COUNT_ROWS);
  if (grow) d->flags |= DF_GROW_ROWS;
  PrepareImage(d);
  d->rowStart = d->writePos = d->rowBuffer;
  d->stripRowsLeft = 0xFFFFFFFFu;
  return d;
}

// A decoder with a row buffer of rows x bytesPerRow and a stated length.
CTiffDecoder* StatedDecoder(uint32_t rows, uint32_t bytesPerRow) {
  CTiffDecoder* d = new CTiffDecoder;
  d->rowCapacity = rows;
  d->bytesPerRow = d->rowAdvance = bytesPerRow;
  d->rowBufferSize = rows * bytesPerRow;
  d->rowBuffer = static_cast<uint8_t*>(ModuleAlloc(d->rowBufferSize, HEAP_ZERO_MEMORY));
  d->rowStart = d->writePos = d->rowBuffer;
  return d;
}

class RowOperations : public LeakCheckedTest {
 protected:
  void TearDown() override {
    PlatformFailAllocation(0);
    LeakCheckedTest::TearDown();
  }
};

TEST_F(RowOperations, ConvertingDoublesTheRowBuffer) {
  Bytes file = UnstatedLengthFile(false);
  CTiffDecoder* d = CountingDecoder(file, true);
  EXPECT_EQ(200u, d->rowCapacity);
  EXPECT_EQ(3u, d->bytesPerRow);
  EXPECT_EQ(600u, d->rowBufferSize);
  std::map<uint32_t, uint32_t> capacityAt;  // rows begun -> rows the buffer holds
  for (uint32_t i = 0; i < 450; ++i) {
    BeginRow(d);
    capacityAt[d->rowsDecoded] = d->rowCapacity;
    ASSERT_EQ(d->rowBufferSize, d->rowCapacity * d->bytesPerRow);
    ASSERT_LE(d->writePos + d->bytesPerRow, RowBufferEnd(d));
    d->writePos[0] = uint8_t(i);
    d->writePos[2] = uint8_t(1 + (i >> 8));
    NextRow(d);
  }
  EXPECT_EQ(200u, capacityAt[199]);
  EXPECT_EQ(400u, capacityAt[200]);
  EXPECT_EQ(400u, capacityAt[399]);
  EXPECT_EQ(800u, capacityAt[400]);
  EXPECT_EQ(800u, capacityAt[450]);
  EXPECT_EQ(450u, d->rowsDecoded);
  EXPECT_EQ(1350, d->rowStart - d->rowBuffer);
  // Rows written before a growth survive it; the added rows are zero.
  for (uint32_t i = 0; i < 800; ++i) {
    const uint8_t* row = d->rowBuffer + 3 * i;
    uint8_t first = i < 450 ? uint8_t(i) : 0, last = i < 450 ? uint8_t(1 + (i >> 8)) : 0;
    ASSERT_TRUE(row[0] == first && row[1] == 0 && row[2] == last) << "row " << i;
  }
  DestroyDecoder(d);
}

TEST_F(RowOperations, MeasuringDecodesEveryRowOntoOne) {
  Bytes file = UnstatedLengthFile(false);
  CTiffDecoder* d = CountingDecoder(file, false);
  EXPECT_EQ(1u, d->rowCapacity);
  EXPECT_EQ(0u, d->rowAdvance);
  EXPECT_EQ(3u, d->rowBufferSize);
  for (uint32_t i = 0; i < 450; ++i) {
    BeginRow(d);
    d->writePos[2] = uint8_t(i);
    NextRow(d);
    ASSERT_EQ(d->rowBuffer, d->rowStart);
  }
  EXPECT_EQ(450u, d->rowsDecoded);
  EXPECT_EQ(1u, d->rowCapacity);
  DestroyDecoder(d);
}

// The code BeginRow raises, or kOk; with failNth, that allocation of the
// calling thread fails (as PlatformFailAllocation takes it).
uint16_t BeginRowCode(CTiffDecoder* d, uint64_t failNth = 0) {
  PlatformFailAllocation(failNth);
  uint16_t code = kOk;
  try {
    BeginRow(d);
  } catch (const CError& e) {
    code = uint16_t(e.code);
  }
  PlatformFailAllocation(0);
  return code;
}

TEST_F(RowOperations, FailedGrowthKeepsTheOldBuffer) {
  Bytes file = UnstatedLengthFile(false);
  CTiffDecoder* d = CountingDecoder(file, true);
  for (uint32_t i = 0; i < 199; ++i) {
    BeginRow(d);
    d->writePos[0] = uint8_t(i + 1);
    NextRow(d);
  }
  uint8_t* before = d->rowBuffer;
  EXPECT_EQ(kNoMemory, BeginRowCode(d, 1));
  EXPECT_EQ(before, d->rowBuffer);
  EXPECT_EQ(200u, d->rowCapacity);
  EXPECT_EQ(600u, d->rowBufferSize);
  EXPECT_EQ(d->rowBuffer + 597, d->rowStart);
  EXPECT_EQ(199, d->rowBuffer[594]);
  DestroyDecoder(d);  // frees the old block
}

// Doubling stops at the most rows (in steps of 200) that a 32-bit buffer
// size holds, so that the image that outgrows it is refused at the same row
// as with 200-row steps. 4294967 bytes per row: at most 1000 rows.
TEST_F(RowOperations, GrowthStopsAtTheLargestSize) {
  struct {
    uint32_t capacity;
    uint16_t code;  // of the growth at the capacity's last row
  } const cases[] = {
      {800, kNoMemory},  // to 1000 rows, where the injected failure strikes
      {1000, kCorrupt},  // 1200 rows do not fit: refused before any allocation
  };
  for (const auto& c : cases) {
    Bytes file = UnstatedLengthFile(false);
    CTiffDecoder* d = CountingDecoder(file, true);
    d->bytesPerRow = d->rowAdvance = 4294967;
    d->rowCapacity = c.capacity;
    d->rowsDecoded = c.capacity - 1;
    PlatformResetAllocationCount();
    EXPECT_EQ(c.code, BeginRowCode(d, 1)) << c.capacity;
    EXPECT_EQ(c.code == kNoMemory ? 1u : 0u, PlatformAllocationCount()) << c.capacity;
    EXPECT_EQ(c.capacity, d->rowCapacity);
    DestroyDecoder(d);
  }
}

TEST_F(RowOperations, RowCountNeverWraps) {
  CTiffDecoder* d = StatedDecoder(1, 1);
  d->rowsDecoded = 0xFFFFFFFFu;
  EXPECT_EQ(kCorrupt, BeginRowCode(d));
  EXPECT_EQ(0xFFFFFFFFu, d->rowsDecoded);
  DestroyDecoder(d);
}

TEST_F(RowOperations, NextRowCountsTheStripsRowsDown) {
  struct {
    uint32_t left, leftAfter;
    bool more;
  } const cases[] = {
      {2, 1, true}, {1, 0, false},
      {0, 0xFFFFFFFFu, true},  // no limit: the count runs on
      {0xFFFFFFFFu, 0xFFFFFFFEu, true},
  };
  for (const auto& c : cases) {
    CTiffDecoder* d = StatedDecoder(4, 3);
    d->stripRowsLeft = c.left;
    d->writePos = d->rowStart + 2;
    d->outBitPos = 5;
    EXPECT_EQ(c.more, NextRow(d)) << c.left;
    EXPECT_EQ(c.leftAfter, d->stripRowsLeft);
    EXPECT_EQ(d->rowBuffer + 3, d->rowStart);
    EXPECT_EQ(d->rowStart, d->writePos);
    EXPECT_EQ(0u, d->outBitPos);
    DestroyDecoder(d);
  }
}

TEST_F(RowOperations, NextRowStopsAtTheEndOfTheBuffer) {
  CTiffDecoder* d = StatedDecoder(2, 3);
  d->stripRowsLeft = 0;
  for (int i = 0; i < 4; ++i) NextRow(d);
  EXPECT_EQ(RowBufferEnd(d), d->rowStart);
  EXPECT_EQ(RowBufferEnd(d), d->writePos);
  DestroyDecoder(d);
}

TEST_F(RowOperations, EndOfStripDataUncountsAnEmptyRow) {
  struct {
    uint32_t rows;
    int written;  // bytes placed in the row begun
    uint32_t rowsAfter;
  } const cases[] = {{3, 0, 2}, {3, 1, 3}, {0, 0, 0}};
  for (const auto& c : cases) {
    CTiffDecoder* d = StatedDecoder(4, 3);
    d->rowsDecoded = c.rows;
    d->stripRowsLeft = 7;
    d->writePos = d->rowStart + c.written;
    EndOfStripData(d);
    EXPECT_EQ(c.rowsAfter, d->rowsDecoded) << c.rows << " rows, " << c.written << " bytes";
    EXPECT_FALSE(NextRow(d)) << "the strip must end at the next row";
    DestroyDecoder(d);
  }
}

// ---------------------------------------------------------------------------
// A counted length: stored, handed to the bitmap header and written back
// into the ImageLength entry. Driven on an uncompressed image whose decoder
// is switched to counting by hand; the raw strip counts no rows, so the
// count set beforehand is the one that comes out.

TEST_F(RowOperations, CountedLengthIsStoredAndWrittenBack) {
  struct {
    uint32_t counted;
    uint16_t code;
    int32_t biHeight;
    Bytes little, big;  // the entry's type and value fields after the call
  } const cases[] = {
      {0, kCorrupt, 0, {}, {}},
      {450, kOk, -450, {4, 0, 0xC2, 1, 0, 0}, {0, 4, 0, 0, 1, 0xC2}},
      // More rows than biHeight can hold: left for the bitmap step to refuse.
      {0x80000000u, kOk, 0, {4, 0, 0, 0, 0, 0x80}, {0, 4, 0x80, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::to_string(c.counted) + (big ? " big-endian" : " little-endian"));
      TiffBuilder b(big);
      b.Short(ImageWidth, {2}).Short(ImageLength, {3}).Short(BitsPerSample, {8});
      b.Short(Photometric, {1}).Strips({Rows("ABC")});
      const Bytes original = b.Build();
      Bytes file = original;
      CTiffDecoder* d = new CTiffDecoder;
      uint16_t code = kOk;
      size_t entry = 0;
      try {
        AttachBuffer(d, file.data(), file.size());
        SelectImage(d);
        entry = d->imageLengthEntry;
        d->imageLength = 0;
        d->flags |= DF_COUNT_ROWS;
        d->rowsDecoded = c.counted;
        DecodeImage(d, nullptr);
        EXPECT_EQ(c.counted, d->imageLength);
        EXPECT_EQ(c.biHeight, d->dibInfo.bmiHeader.biHeight);
      } catch (const CError& e) {
        code = uint16_t(e.code);
      }
      DestroyDecoder(d);
      ASSERT_EQ(c.code, code);
      ASSERT_NE(0u, entry);
      Bytes expected = original;
      const Bytes& fields = big ? c.big : c.little;
      if (!fields.empty()) {
        std::copy(fields.begin(), fields.begin() + 2, expected.begin() + long(entry) + 2);
        std::copy(fields.begin() + 2, fields.end(), expected.begin() + long(entry) + 8);
      }
      EXPECT_EQ(expected, file);
      if (code != kOk) continue;
      // A later call finds the length stated.
      CTiffDecoder* again = new CTiffDecoder;
      AttachBuffer(again, file.data(), file.size());
      SelectImage(again);
      EXPECT_EQ(c.counted, again->imageLength);
      EXPECT_FALSE(again->flags & DF_COUNT_ROWS);
      DestroyDecoder(again);
    }
  }
}

TEST_F(RowOperations, WriteBackRefusedWhenPartOfTheEntryIsReadOnly) {
  Bytes file = UnstatedLengthFile(true);
  size_t entry = 0;
  {
    CTiffDecoder* d = new CTiffDecoder;
    AttachBuffer(d, file.data(), file.size());
    SelectImage(d);
    entry = d->imageLengthEntry;
    DestroyDecoder(d);
  }
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  ASSERT_LT(file.size(), page);
  uint8_t* map = static_cast<uint8_t*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, static_cast<void*>(map));
  // Six bytes of the entry on the writable page, six on the read-only one.
  uint8_t* base = map + page - (entry + 6);
  std::memcpy(base, file.data(), file.size());
  ASSERT_EQ(0, mprotect(map + page, page, PROT_READ));

  CTiffDecoder* d = new CTiffDecoder;
  uint16_t code = kOk;
  try {
    AttachBuffer(d, base, file.size());
    SelectImage(d);
    d->imageLength = 450;
    WriteBackLength(d);
  } catch (const CError& e) {
    code = uint16_t(e.code);
  }
  EXPECT_EQ(kInternal, code);
  EXPECT_EQ(0, std::memcmp(base, file.data(), file.size())) << "a byte was changed";

  // Writable again, the same call succeeds.
  ASSERT_EQ(0, mprotect(map + page, page, PROT_READ | PROT_WRITE));
  WriteBackLength(d);
  const uint8_t longType[] = {0, 4}, value[] = {0, 0, 1, 0xC2};
  EXPECT_EQ(0, std::memcmp(base + entry + 2, longType, 2));
  EXPECT_EQ(0, std::memcmp(base + entry + 8, value, 4));
  DestroyDecoder(d);
  munmap(map, 2 * page);
}

}  // namespace
