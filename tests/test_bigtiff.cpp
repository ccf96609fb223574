// BigTIFF, which the extended build reads and the design build refuses as
// not TIFF: files of libtiff's (tiffcp -8) compared with libtiff's decoding,
// and hand-made files for the header, the directories and entries of 8-byte
// counts and offsets, the 64-bit field types, the values that the decoder's
// 32-bit fields cannot hold, extents ending exactly at the buffer's end and
// one byte past it, the directory search, and the counted length written
// back in the entry's own type.
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "filter/errors.h"
#include "tests/support/builds.h"
#include "tests/support/reference_bitmap.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

namespace {

using namespace test;
using test::BYTE;  // the field types, not Win32's integers
using test::LONG;

constexpr uint32_t kWidth = 4, kLength = 3;
constexpr uint64_t k2To32 = uint64_t(1) << 32;

uint8_t Grey(uint32_t x, uint32_t y) { return uint8_t(40 * y + 9 * x + 5); }

std::vector<uint8_t> GreyRows(uint32_t firstRow, uint32_t rows) {
  std::vector<uint8_t> bytes;
  for (uint32_t y = firstRow; y < firstRow + rows; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) bytes.push_back(Grey(x, y));
  return bytes;
}

// One entry of a recipe as it is usually written, or as a case replaces it.
struct Field {
  uint16_t tag;
  uint16_t type;
  std::vector<uint64_t> values;
};

// A 4 x 3 BlackIsZero image of 8 bits, one strip, 150 dpi (an inline
// RATIONAL), its integer tags of the given type; a field given replaces the
// entry of its tag, or is added at the end.
TiffBuilder GreyImage(bool big, uint16_t type = LONG8, std::vector<Field> fields = {}) {
  TiffBuilder b = TiffBuilder::Big(big);
  const uint32_t strip = b.AddData(GreyRows(0, kLength));
  std::vector<Field> entries = {
      {ImageWidth, type, {kWidth}},     {ImageLength, type, {kLength}},  {BitsPerSample, SHORT, {8}},
      {Compression, SHORT, {1}},        {Photometric, SHORT, {1}},       {StripOffsets, type, {strip}},
      {SamplesPerPixel, SHORT, {1}},    {RowsPerStrip, type, {kLength}}, {StripByteCounts, type, {kWidth * kLength}},
      {XResolution, RATIONAL, {150, 1}},
  };
  for (const Field& f : fields) {
    bool replaced = false;
    for (Field& e : entries)
      if (e.tag == f.tag) e = f, replaced = true;
    if (!replaced) entries.push_back(f);
  }
  for (const Field& e : entries) b.Tag64(e.tag, e.type, e.values);
  return b;
}

std::vector<uint8_t> Built(TiffBuilder b) { return b.Build(); }

void Patch(std::vector<uint8_t>& f, size_t at, uint64_t v, int bytes, bool big) {
  for (int i = 0; i < bytes; ++i) f[at + size_t(i)] = uint8_t(v >> (big ? 8 * (bytes - 1 - i) : 8 * i));
}

std::vector<uint8_t> Patched(std::vector<uint8_t> f, size_t at, uint64_t v, int bytes) {
  Patch(f, at, v, bytes, false);
  return f;
}

std::vector<uint8_t> Cut(std::vector<uint8_t> f, size_t bytes) {
  f.resize(f.size() - bytes);
  return f;
}

// The offset of the first directory of a little-endian BigTIFF file.
uint64_t FirstDirectory(const std::vector<uint8_t>& f) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(f[8 + size_t(i)]) << (8 * i);
  return v;
}

// The image at 150 dpi, 4 x 3, with its pixels.
void CheckGrey(const Image& image) {
  ASSERT_EQ(kWidth, image.width);
  ASSERT_EQ(kLength, image.height);
  EXPECT_EQ(150u, image.dpi);
  for (uint32_t y = 0; y < kLength; ++y)
    for (uint32_t x = 0; x < kWidth; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(Grey(x, y), image.At(x, y)[c]) << x << "," << y;
}

// A recipe whose last 'tail' bytes are values that an entry points at
// (offset: where they start, plus shift); shift 1 puts their end one byte
// past the buffer's end.
using TailRecipe = std::function<TiffBuilder(uint64_t offset)>;
std::vector<uint8_t> ValuesAtTheEnd(const TailRecipe& recipe, const std::vector<uint8_t>& tail, uint64_t shift) {
  const size_t size = recipe(0).Pad(uint32_t(tail.size())).Build().size();
  std::vector<uint8_t> f = recipe(size - tail.size() + shift).Pad(uint32_t(tail.size())).Build();
  std::copy(tail.begin(), tail.end(), f.end() - long(tail.size()));
  return f;
}

// Three strips of one row each, StripOffsets LONG8 values at the end.
TiffBuilder ThreeStripsAt(uint64_t offsetsAt) {
  TiffBuilder b = TiffBuilder::Big();
  for (uint32_t y = 0; y < kLength; ++y) b.AddData(GreyRows(y, 1));
  b.Short(ImageWidth, {kWidth}).Short(ImageLength, {kLength}).Short(BitsPerSample, {8});
  b.Short(Photometric, {1}).Raw64(StripOffsets, LONG8, kLength, offsetsAt).Short(RowsPerStrip, {1});
  b.Short(StripByteCounts, {kWidth, kWidth, kWidth}).Rational(XResolution, 150, 1);
  return b;
}
std::vector<uint8_t> StripOffsetValues() {
  std::vector<uint8_t> v;
  for (uint32_t y = 0; y < kLength; ++y)
    for (int i = 0; i < 8; ++i) v.push_back(i == 0 ? uint8_t(16 + 4 * y) : 0);  // AddData's offsets
  return v;
}

TiffBuilder RationalAt(uint64_t at) {
  TiffBuilder b = GreyImage(false, LONG8);
  b.Raw64(XResolution, RATIONAL, 2, at);  // two RATIONALs: not held in the entry
  return b;
}

// A reduced-resolution directory that fails (JPEG), before the image.
TiffBuilder FailingReducedThenImage(uint64_t link) {
  TiffBuilder b = TiffBuilder::Big();
  b.Long(NewSubfileType, {1}).Short(Compression, {6});
  if (link != 0) b.NextDirectory(link);
  b.NewDirectory();
  const uint32_t strip = b.AddData(GreyRows(0, kLength));
  b.Short(ImageWidth, {kWidth}).Short(ImageLength, {kLength}).Short(BitsPerSample, {8}).Short(Photometric, {1});
  b.Tag64(StripOffsets, LONG8, {strip}).Tag64(StripByteCounts, LONG8, {kWidth * kLength});
  b.Rational(XResolution, 150, 1);
  return b;
}

struct Case {
  std::string name;
  std::function<std::vector<uint8_t>()> make;
  uint16_t convert;  // in this build
  uint16_t info;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A BigTIFF case: the design build refuses it as not TIFF.
Case Big(const std::string& name, std::function<std::vector<uint8_t>()> make, uint16_t convert,
         uint16_t info) {
  return {name, std::move(make), ByBuild<uint16_t>(kNotTiff, convert), ByBuild<uint16_t>(kNotTiff, info)};
}
Case Big(const std::string& name, std::function<std::vector<uint8_t>()> make, uint16_t code) {
  return Big(name, std::move(make), code, code);
}

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      // ---- the header
      Big("little-endian", [] { return Built(GreyImage(false)); }, kOk),
      Big("big-endian", [] { return Built(GreyImage(true)); }, kOk),
      Big("offset size 4", [] { return Patched(Built(GreyImage(false)), 4, 4, 2); }, kNotTiff),
      Big("offset size 16", [] { return Patched(Built(GreyImage(false)), 4, 16, 2); }, kNotTiff),
      Big("reserved bits 1", [] { return Patched(Built(GreyImage(false)), 6, 1, 2); }, kNotTiff),
      Big("reserved bits 0x8000", [] { return Patched(Built(GreyImage(false)), 6, 0x8000, 2); }, kNotTiff),
      Big("first directory at 15", [] { return Patched(Built(GreyImage(false)), 8, 15, 8); }, kNotTiff),
      Big("first directory at 0", [] { return Patched(Built(GreyImage(false)), 8, 0, 8); }, kNotTiff),
      Big("first directory beyond 32 bits",
          [] {
            std::vector<uint8_t> f = Built(GreyImage(false));
            return Patched(f, 8, FirstDirectory(f) + k2To32, 8);
          },
          kCorrupt),
      Big("first directory where only its count fits",
          [] {
            std::vector<uint8_t> f = Built(GreyImage(false));
            return Patched(f, 8, f.size() - 8, 8);
          },
          kCorrupt),
      Big("first directory whose count runs one byte past the end",
          [] {
            std::vector<uint8_t> f = Built(GreyImage(false));
            return Patched(f, 8, f.size() - 7, 8);
          },
          kCorrupt),
      Big("header cut inside the first directory offset",
          [] { return std::vector<uint8_t>{'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0}; }, kCorrupt),

      // ---- the directory
      Big("entry count beyond 32 bits",
          [] {
            std::vector<uint8_t> f = Built(GreyImage(false));
            return Patched(f, FirstDirectory(f) + 4, 1, 1);  // the count's fifth byte
          },
          kCorrupt),
      Big("next-directory offset cut one byte short", [] { return Cut(Built(GreyImage(false)), 1); }, kOk),
      Big("entries ending exactly at the end", [] { return Cut(Built(GreyImage(false)), 8); }, kOk),
      Big("last entry one byte past the end", [] { return Cut(Built(GreyImage(false)), 9); }, kCorrupt),

      // ---- values the 32-bit fields hold, and those they cannot
      Big("RowsPerStrip LONG8 2^32 - 1", [] { return Built(GreyImage(false, LONG8, {{RowsPerStrip, LONG8, {k2To32 - 1}}})); },
          kOk),
      Big("SLONG8 -1 as ImageWidth",
          [] { return Built(GreyImage(false, LONG8, {{ImageWidth, SLONG8, {~uint64_t(0)}}})); }, kCorrupt),
      Big("StripOffsets held in the entry beyond 32 bits",
          [] { return Built(GreyImage(false, LONG8, {{StripOffsets, LONG8, {k2To32 + 16}}})); }, kCorrupt),
      // Strip arrays are read only to decode, so GetImageInfo never meets
      // a value in them.
      Big("second StripByteCounts value beyond 32 bits",
          [] {
            return Built(GreyImage(false, LONG8,
                                   {{StripOffsets, LONG8, {16, 24}},
                                    {RowsPerStrip, SHORT, {2}},
                                    {StripByteCounts, LONG8, {8, k2To32 + 4}}}));
          },
          kCorrupt, kOk),
      Big("StripOffsets' values at an offset beyond 32 bits",
          [] {
            TiffBuilder b = GreyImage(false);
            return Built(b.Raw64(StripOffsets, LONG8, 2, k2To32 + 16));
          },
          kCorrupt),
      Big("StripOffsets count beyond 32 bits",
          [] {
            TiffBuilder b = GreyImage(false);
            return Built(b.Raw64(StripOffsets, LONG8, k2To32 + 1, 16));
          },
          kCorrupt),
      Big("BitsPerSample LONG8 list with a value beyond 32 bits",
          [] {
            return Built(GreyImage(false, LONG8,
                                   {{BitsPerSample, LONG8, {8, 8, k2To32 + 8}}, {Photometric, SHORT, {2}},
                                    {SamplesPerPixel, SHORT, {3}}}));
          },
          kCorrupt),
      Big("SampleFormat LONG8 list with a value beyond 32 bits",
          [] { return Built(GreyImage(false, LONG8, {{kTagSampleFormat, LONG8, {1, k2To32 + 1}}})); }, kCorrupt),
      // Tags the decoder does not act on keep whatever 64-bit values they hold.
      Big("tags not acted on holding 64-bit values",
          [] {
            TiffBuilder b = GreyImage(false);
            b.Tag64(330, IFD8, {k2To32 + 64});           // SubIFDs, past the buffer
            b.Tag64(65000, LONG8, {uint64_t(1) << 40});  // a private tag
            b.Tag64(65001, DOUBLE, {0xFFFFFFFFFFFFFFFFull});
            b.Raw64(270, ASCII, k2To32 + 5, k2To32 + 100);  // ImageDescription
            return b.Build();
          },
          kOk),

      // ---- extents ending exactly at the buffer's end, and one byte past it
      Big("StripOffsets' values ending exactly at the end",
          [] { return ValuesAtTheEnd(ThreeStripsAt, StripOffsetValues(), 0); }, kOk),
      Big("StripOffsets' values one byte past the end",
          [] { return ValuesAtTheEnd(ThreeStripsAt, StripOffsetValues(), 1); }, kCorrupt),
      Big("RATIONAL ending exactly at the end",
          [] { return ValuesAtTheEnd(RationalAt, {150, 0, 0, 0, 1, 0, 0, 0}, 0); }, kOk),
      Big("RATIONAL one byte past the end",
          [] { return ValuesAtTheEnd(RationalAt, {150, 0, 0, 0, 1, 0, 0, 0}, 1); }, kCorrupt),

      // ---- the directory search
      Big("a skippable failing directory, then the image", [] { return Built(FailingReducedThenImage(0)); }, kOk),
      Big("a skippable failing directory linked to itself",
          [] { return Built(FailingReducedThenImage(TiffBuilder::kSelf)); }, kUnsupported),
      Big("a skippable failing directory linked beyond 32 bits",
          [] { return Built(FailingReducedThenImage(k2To32 + 16)); }, kUnsupported),
      Big("a skippable failing directory linked to the end of the file",
          [] {
            std::vector<uint8_t> f = Built(FailingReducedThenImage(0));
            return Built(FailingReducedThenImage(f.size()));
          },
          kUnsupported),
      Big("two skippable failing directories linked to each other",
          [] {
            TiffBuilder b = TiffBuilder::Big();
            b.Long(NewSubfileType, {1}).Short(Compression, {6}).NewDirectory();
            b.Long(NewSubfileType, {1}).Short(Compression, {6}).NextDirectory(16);
            return b.Build();
          },
          kUnsupported),

      // BigTIFF's types in a classic file are what they were: not read.
      {"classic file with LONG8 strips",
       [] {
         TiffBuilder b;
         b.Short(ImageWidth, {kWidth}).Short(ImageLength, {kLength}).Short(BitsPerSample, {8});
         b.Short(Photometric, {1}).Strips({GreyRows(0, kLength)}, true, LONG8);
         return b.Build();
       },
       kCorrupt, kCorrupt},
  };
  // Every integer type where the design reads LONG, in both byte orders.
  for (uint16_t type : {SHORT, LONG, LONG8, SLONG8, IFD8})
    for (bool big : {false, true})
      cases.push_back(Big("integer tags of type " + std::to_string(type) + (big ? " MM" : " II"),
                          [type, big] { return Built(GreyImage(big, type)); }, kOk));
  // Strip arrays of three values: held in the entry (SHORT, two LONGs plus
  // one more do not fit) or at an offset.
  for (uint16_t type : {SHORT, LONG, LONG8, SLONG8, IFD8})
    cases.push_back(Big("three strips of type " + std::to_string(type),
                        [type] {
                          return Built(GreyImage(false, type,
                                                 {{StripOffsets, type, {16, 20, 24}},
                                                  {RowsPerStrip, SHORT, {1}},
                                                  {StripByteCounts, type, {4, 4, 4}}}));
                        },
                        kOk));
  cases.push_back(Big("two strips as LONGs held in the entry",
                      [] {
                        return Built(GreyImage(false, LONG,
                                               {{StripOffsets, LONG, {16, 24}},
                                                {RowsPerStrip, SHORT, {2}},
                                                {StripByteCounts, LONG, {8, 4}}}));
                      },
                      kOk));
  for (uint16_t type : {SHORT, LONG, LONG8})
    cases.push_back(Big("BitsPerSample and SampleFormat lists of type " + std::to_string(type),
                        [type] {
                          // Grey with an extra sample: two values each.
                          TiffBuilder b = TiffBuilder::Big();
                          std::vector<uint8_t> rows;
                          for (uint8_t v : GreyRows(0, kLength)) rows.insert(rows.end(), {v, 0xEE});
                          const uint32_t strip = b.AddData(rows);
                          b.Short(ImageWidth, {kWidth}).Short(ImageLength, {kLength});
                          b.Tag64(BitsPerSample, type, {8, 8}).Short(Photometric, {1});
                          b.Tag64(StripOffsets, LONG8, {strip}).Short(SamplesPerPixel, {2});
                          b.Tag64(StripByteCounts, LONG8, {rows.size()}).Rational(XResolution, 150, 1);
                          b.Tag64(kTagSampleFormat, type, {1, 1});
                          return b.Build();
                        },
                        kOk));
  return cases;
}

class BigTiffCase : public LeakCheckedTest, public ::testing::WithParamInterface<Case> {};

TEST_P(BigTiffCase, GivesItsCodeThroughBothFunctions) {
  const Case& c = GetParam();
  const std::vector<uint8_t> file = c.make();
  uint32_t width = 0, height = 0, dpi = 0;
  EXPECT_EQ(c.info, Info(file, &width, &height, &dpi)) << "GetImageInfo";
  Image image;
  const uint16_t code = Convert(file, &image);
  ASSERT_EQ(c.convert, code) << "ConvertBufToBmp";
  if (code != kOk) return;
  EXPECT_EQ(width, image.width);
  EXPECT_EQ(height, image.height);
  EXPECT_EQ(dpi, image.dpi);
  CheckGrey(image);
}

INSTANTIATE_TEST_SUITE_P(Table, BigTiffCase, ::testing::ValuesIn(Cases()), [](const auto& info) {
  std::string name;
  for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// ---------------------------------------------------------------- write-back

// Group 4, 8 pixels wide, every row white (one vertical-mode code, bit 1,
// a row), ImageLength 0 of the given type.
std::vector<uint8_t> WhiteFaxPage(bool big, uint16_t lengthType, uint32_t rows) {
  TiffBuilder b = TiffBuilder::Big(big);
  std::vector<uint8_t> strip(rows / 8, 0xFF);
  b.Short(ImageWidth, {8}).Tag64(ImageLength, lengthType, {0}).Short(Compression, {4});
  b.Strips({strip}, true, LONG8);
  return b.Build();
}

// Where the ImageLength entry of a BigTIFF file's first directory is.
size_t ImageLengthEntry(const std::vector<uint8_t>& f, bool big) {
  auto u = [&](size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(f[at + size_t(i)]) << (big ? 8 * (bytes - 1 - i) : 8 * i);
    return v;
  };
  const size_t dir = size_t(u(8, 8));
  for (size_t i = 0, n = size_t(u(dir, 8)); i < n; ++i)
    if (u(dir + 8 + 20 * i, 2) == ImageLength) return dir + 8 + 20 * i;
  return 0;
}

class BigTiffWriteBack : public LeakCheckedTest {};

// The counted length goes into the entry in its own type, where it fits,
// with zeros after it in the 8-byte field; a SHORT that cannot hold it
// becomes a LONG. Nothing else changes, and a second call finds the length.
TEST_F(BigTiffWriteBack, InTheEntrysOwnType) {
  struct Row {
    uint16_t type;
    uint32_t rows;
    uint16_t written;  // the entry's type afterwards
  } rows[] = {
      {SHORT, 96, SHORT},   {SHORT, 65528, SHORT}, {SHORT, 65544, LONG}, {LONG, 96, LONG},
      {LONG8, 65544, LONG8}, {SLONG8, 96, SLONG8}, {BYTE, 96, LONG},
  };
  for (const Row& r : rows) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(testing::Message() << "type " << r.type << ", " << r.rows << " rows, " << (big ? "MM" : "II"));
      const std::vector<uint8_t> original = WhiteFaxPage(big, r.type, r.rows);
      std::vector<uint8_t> file = original;
      Image image;
      ASSERT_EQ(ByBuild<uint16_t>(kNotTiff, kOk), ConvertInPlace(file, &image));
      if (!kExtendedBuild) {
        EXPECT_EQ(original, file);
        continue;
      }
      EXPECT_EQ(r.rows, image.height);
      const size_t entry = ImageLengthEntry(original, big);
      ASSERT_NE(0u, entry);
      std::vector<uint8_t> expected = original;
      Patch(expected, entry + 2, r.written, 2, big);
      const int width = r.written == SHORT ? 2 : r.written == LONG ? 4 : 8;
      for (size_t k = 0; k < 8; ++k) expected[entry + 12 + k] = 0;
      Patch(expected, entry + 12, r.rows, width, big);
      EXPECT_EQ(expected, file);
      std::vector<uint8_t> again = file;
      uint32_t size[2] = {0, 0};
      ASSERT_EQ(kOk, GetImageInfo(again.data(), again.size(), size, nullptr));
      EXPECT_EQ(r.rows, size[1]) << "stated now";
      EXPECT_EQ(file, again) << "nothing counted or written the second time";
    }
  }
}

// GetImageInfo counts and writes back as converting does.
TEST_F(BigTiffWriteBack, WhenMeasuring) {
  std::vector<uint8_t> file = WhiteFaxPage(true, LONG8, 800);
  uint32_t size[2] = {0, 0}, dpi = 0;
  ASSERT_EQ(ByBuild<uint16_t>(kNotTiff, kOk), GetImageInfo(file.data(), file.size(), size, &dpi));
  if (!kExtendedBuild) return;
  EXPECT_EQ(800u, size[1]);
  const size_t entry = ImageLengthEntry(file, true);
  const std::vector<uint8_t> field(file.begin() + long(entry) + 12, file.begin() + long(entry) + 20);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0x03, 0x20}), field);
}

// The whole 20-byte entry is probed before a byte of it changes: with its
// last four bytes read-only the write-back is ERR_INTERNAL and the buffer
// as it was; writable again, the same call writes the length.
TEST_F(BigTiffWriteBack, RefusedWhenTheEntrysEndIsReadOnly) {
  const std::vector<uint8_t> file = WhiteFaxPage(false, LONG8, 96);
  // The design build refuses the header, so no entry is reached to write.
  uint32_t size[2], dpi;
  std::vector<uint8_t> copy = file;
  ASSERT_EQ(ByBuild<uint16_t>(kNotTiff, kOk), GetImageInfo(copy.data(), copy.size(), size, &dpi));
  if (!kExtendedBuild) return;
  const size_t entry = ImageLengthEntry(file, false);
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  ASSERT_LT(file.size() + 16, page);
  uint8_t* map = static_cast<uint8_t*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, static_cast<void*>(map));
  uint8_t* base = map + page - (entry + 16);  // the value field's last 4 bytes on the next page
  std::memcpy(base, file.data(), file.size());
  ASSERT_EQ(0, mprotect(map + page, page, PROT_READ));

  CTiffDecoder* d = new CTiffDecoder;
  uint16_t code = kOk;
  try {
    AttachBuffer(d, base, file.size());
    SelectImage(d);
    ASSERT_EQ(entry, d->imageLengthEntry);
    d->imageLength = 96;
    WriteBackLength(d);
  } catch (const CError& e) {
    code = uint16_t(e.code);
  }
  EXPECT_EQ(kInternal, code);
  EXPECT_EQ(0, std::memcmp(base, file.data(), file.size())) << "a byte was changed";

  ASSERT_EQ(0, mprotect(map + page, page, PROT_READ | PROT_WRITE));
  WriteBackLength(d);
  const uint8_t field[8] = {96, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(base + entry + 12, field, 8));
  EXPECT_EQ(LONG8, base[entry + 2]);
  DestroyDecoder(d);
  munmap(map, 2 * page);
}

// ---------------------------------------------------------------- libtiff's files

struct Encoded {
  const char* encoder;  // as tests/fixtures/make_encoded.py takes it
  const char* kind;
  const char* order;
  uint32_t rowsPerStrip;
  uint32_t seed;
};

// tiffcp -8 writes BigTIFF, its strip arrays as LONG8.
const Encoded kEncoded[] = {
    {"tiffcp -8 -c none", "rgb8", "II", 16, 101},
    {"tiffcp -8 -c none", "gray16", "MM", 32, 102},
    {"tiffcp -8 -c packbits", "palette4", "MM", 16, 103},
    {"tiffcp -8 -c packbits", "rgba8", "II", 24, 104},
    {"tiffcp -8 -c lzw", "cmyk8", "II", 16, 105},
    {"tiffcp -8 -c lzw:2", "rgb16", "MM", 16, 106},
    {"tiffcp -8 -c lzw:2", "gray8", "II", 40, 107},
    {"tiffcp -8 -c g3", "bilevel", "MM", 32, 108},
    {"tiffcp -8 -c g3:2d", "bilevel", "II", 32, 109},
    {"tiffcp -8 -c g4", "page", "MM", 8, 110},
    {"tiffcp -8 -c g4", "bilevel", "II", 16, 111},
};

class BigTiffFromLibtiff : public LeakCheckedTest, public ::testing::WithParamInterface<Encoded> {};

std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string EncodedName(const Encoded& e) {
  std::string name;
  for (char ch : std::string(e.encoder) + "_" + e.kind + "_" + e.order + "_" + std::to_string(e.rowsPerStrip))
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

TEST_P(BigTiffFromLibtiff, MatchesLibtiff) {
  const Encoded& e = GetParam();
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path.empty());
  const std::string out = scratch.path + "/big.tif";
  std::ostringstream command;
  // Debian's python3, which has Pillow, before any other on the path.
  const char* python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  command << python << " " << Quoted(std::string(BALU_SOURCE_DIR) + "/tests/fixtures/make_encoded.py") << " --kind "
          << e.kind << " --seed " << e.seed << " --order " << e.order << " --rows-per-strip " << e.rowsPerStrip
          << " --fill msb --out " << Quoted(out) << " -- " << e.encoder << " >/dev/null 2>&1";
  ASSERT_EQ(0, std::system(command.str().c_str())) << command.str();
  const std::vector<uint8_t> file = ReadFile(out);
  TiffDirectory dir;
  std::string error;
  ASSERT_TRUE(ReadFirstDirectory(file, &dir, &error)) << error;
  ASSERT_TRUE(dir.bigTiff);
  ASSERT_EQ(std::string(e.order) == "MM", dir.bigEndian);
  const DirEntry* offsets = dir.Find(StripOffsets);
  ASSERT_TRUE(offsets);
  EXPECT_EQ(LONG8, offsets->type);
  const ConversionRules m = RulesFor(dir);
  EXPECT_GT(m.stripOffsets.size(), 1u) << "several strips";

  uint32_t width = 0, height = 0, dpi = 0;
  ASSERT_EQ(ByBuild<uint16_t>(kNotTiff, kOk), Info(file, &width, &height, &dpi));
  Image image;
  ASSERT_EQ(ByBuild<uint16_t>(kNotTiff, kOk), Convert(file, &image));
  if (!kExtendedBuild) return;
  EXPECT_EQ(m.width, image.width);
  EXPECT_EQ(m.length, image.height);
  EXPECT_EQ(ModuleDpi(dir), image.dpi);
  EXPECT_EQ(dpi, image.dpi);
  EXPECT_TRUE(MatchesLibtiff(image, m, file));
}

INSTANTIATE_TEST_SUITE_P(Tiffcp, BigTiffFromLibtiff, ::testing::ValuesIn(kEncoded),
                         [](const auto& info) { return EncodedName(info.param); });

}  // namespace
