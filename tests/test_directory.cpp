// The header, the reading of directories, and the search for the directory
// to decode: extents that end exactly at the buffer's end are read and one
// byte more is refused; skippable directories are passed over only when they
// fail; a chain that comes back on itself ends the search; the cost of the
// search and of repeated array tags grows with the file, not faster.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/test_hooks.h"
#include "tests/support/select_image.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"
#include "tiff/decoder.h"

#include "include/balu_tif.h"

namespace {

using test::kCorrupt;
using test::kNotTiff;
using test::kOk;
using test::kUnsupported;
using test::SelectedImage;
using test::TiffBuilder;
namespace t = test;

// An ordinary image of the given width, 3 rows, one strip.
TiffBuilder& Image(TiffBuilder& b, uint32_t width) {
  b.Short(t::ImageWidth, {width}).Short(t::ImageLength, {3}).Strips({std::vector<uint8_t>(3 * width, 0)});
  return b;
}

// A reduced-resolution directory that fails with ERR_UNSUPPORTED.
TiffBuilder& FailingReduced(TiffBuilder& b) {
  b.Long(t::NewSubfileType, {1}).Short(t::Compression, {6});
  return b;
}

struct Result {
  uint16_t code;
  uint32_t width, height;
};

Result Info(const std::vector<uint8_t>& file) {
  Result r{0, 0, 0};
  uint32_t dpi;
  r.code = t::Info(file, &r.width, &r.height, &dpi);
  return r;
}

void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) f[at + size_t(i)] = uint8_t(v >> (big ? 24 - 8 * i : 8 * i));
}

class DirectoryTest : public t::LeakCheckedTest {};

// ---------------------------------------------------------------- header

TEST_F(DirectoryTest, Header) {
  struct Case {
    const char* name;
    bool big;
    size_t at;  // bytes patched at this offset
    std::vector<uint8_t> bytes;
    uint16_t code;
  } cases[] = {
      {"II 42", false, 0, {}, kOk},
      {"MM 0x00 0x2A", true, 2, {0x00, 0x2A}, kOk},
      {"II 43", false, 2, {43, 0}, kNotTiff},
      {"MM 0x2A 0x00", true, 2, {0x2A, 0x00}, kNotTiff},
      {"II with the version of MM", false, 2, {0x00, 0x2A}, kNotTiff},
      {"mark IM", false, 0, {'I', 'M'}, kNotTiff},
      {"mark mm", true, 0, {'m', 'm'}, kNotTiff},
      {"first directory at 7", false, 4, {7, 0, 0, 0}, kNotTiff},
      {"first directory at 0", false, 4, {0, 0, 0, 0}, kNotTiff},
      {"first directory past the end", false, 4, {0, 0, 1, 0}, kCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder b(c.big);
    std::vector<uint8_t> file = Image(b, 5).Build();
    for (size_t i = 0; i < c.bytes.size(); ++i) file[c.at + i] = c.bytes[i];
    Result r = Info(file);
    EXPECT_EQ(c.code, r.code);
    if (c.code == kOk) {
      EXPECT_EQ(5u, r.width);
    }
  }
}

TEST_F(DirectoryTest, FirstDirectoryAtOffset8) {
  for (bool big : {false, true}) {
    // Nothing before the directory; the strip follows it.
    TiffBuilder b(big);
    const uint32_t entries = 3, strip = 8 + 2 + 12 * entries + 4;
    b.Short(t::ImageWidth, {2}).Short(t::ImageLength, {1}).Raw(t::StripOffsets, t::LONG, 1, 0).Pad(2);
    std::vector<uint8_t> file = b.Build();
    ASSERT_EQ(size_t(strip + 2), file.size());
    Put32(file, 8 + 2 + 12 * 2 + 8, strip, big);  // the StripOffsets value
    EXPECT_EQ(kOk, Info(file).code);
    file[big ? 7 : 4] = 7;
    EXPECT_EQ(kNotTiff, Info(file).code);
  }
}

// ---------------------------------------------------------------- extents

// Everything read from the buffer may end exactly at its end; one byte less
// of buffer and the read is refused.
TEST_F(DirectoryTest, ExtentsEndingAtTheBufferEnd) {
  struct Case {
    std::string name;
    std::vector<uint8_t> file;  // the extent in question ends the file
    uint16_t exact;            // the code for the whole file
    uint16_t short1;           // and with its last byte cut off
  };
  std::vector<Case> cases;
  for (bool big : {false, true}) {
    std::string order = big ? " (MM)" : " (II)";
    {
      // The entries end the buffer; the next-directory offset after them is
      // missing, which only means there is no further directory.
      TiffBuilder b(big);
      std::vector<uint8_t> f = Image(b, 6).Build();
      f.resize(f.size() - 4);
      cases.push_back({"entries" + order, f, kOk, kCorrupt});
    }
    {
      // A failing skippable directory whose next-directory offset ends the
      // buffer, pointing to a valid image placed before it.
      TiffBuilder b(big);
      FailingReduced(b).NewDirectory();
      Image(b, 6).Layout({1, 0});
      cases.push_back({"next-directory offset" + order, b.Build(), kOk, kUnsupported});
    }
    for (uint16_t tag : {uint16_t(t::StripOffsets), uint16_t(t::XResolution)}) {
      // A tag array (two LONGs) or a rational placed after the directory.
      TiffBuilder b(big);
      b.Short(t::ImageWidth, {6}).Short(t::ImageLength, {3});
      bool strips = tag == t::StripOffsets;
      if (!strips) b.Strips({std::vector<uint8_t>(18, 0)});
      uint16_t type = strips ? uint16_t(t::LONG) : uint16_t(t::RATIONAL);
      uint32_t count = strips ? 2 : 1;
      b.Raw(tag, type, count, 0);
      uint32_t at = uint32_t(b.Build().size());
      b = TiffBuilder(big);
      b.Short(t::ImageWidth, {6}).Short(t::ImageLength, {3});
      if (!strips) b.Strips({std::vector<uint8_t>(18, 0)});
      b.Raw(tag, type, count, at);
      std::vector<uint8_t> f = b.Build();
      ASSERT_EQ(at, f.size());
      f.resize(at + 8);
      Put32(f, at, strips ? 8 : 200, big);
      Put32(f, at + 4, strips ? 8 : 1, big);
      cases.push_back({(strips ? "tag array" : "rational") + order, f, kOk, kCorrupt});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.exact, Info(c.file).code);
    std::vector<uint8_t> cut(c.file.begin(), c.file.end() - 1);
    EXPECT_EQ(c.short1, Info(cut).code);
  }
}

// ---------------------------------------------------------------- the search

TEST_F(DirectoryTest, WhichDirectoryIsUsed) {
  struct Case {
    const char* name;
    std::function<void(TiffBuilder&)> recipe;
    uint16_t code;
    uint32_t width;  // of the image used
  } cases[] = {
      {"failing reduced-resolution image, then the full one",
       [](TiffBuilder& b) { Image(FailingReduced(b), 9).NewDirectory(); Image(b, 5); }, kOk, 5},
      {"the same, the subfile type read after the failure",
       [](TiffBuilder& b) {
         b.Short(t::Compression, {6}).Short(t::Orientation, {4}).Long(t::NewSubfileType, {1});
         Image(b, 9).NewDirectory();
         Image(b, 5);
       },
       kOk, 5},
      {"SubfileType 2 fails over too",
       [](TiffBuilder& b) {
         b.Short(t::SubfileType, {2}).Short(t::Compression, {6});
         Image(b, 9).NewDirectory();
         Image(b, 5);
       },
       kOk, 5},
      {"a usable reduced-resolution image is used",
       [](TiffBuilder& b) { Image(b.Long(t::NewSubfileType, {1}), 9).NewDirectory(); Image(b, 5); }, kOk, 9},
      {"a page of a multi-page file is not skippable",
       [](TiffBuilder& b) {
         b.Long(t::NewSubfileType, {3}).Short(t::Compression, {6});
         Image(b, 9).NewDirectory();
         Image(b, 5);
       },
       kUnsupported, 0},
      {"a failing ordinary directory ends the search",
       [](TiffBuilder& b) {
         Image(b.Short(t::Compression, {6}), 9).NewDirectory();
         Image(b, 5);
       },
       kUnsupported, 0},
      {"skippable, linked to itself", [](TiffBuilder& b) { Image(FailingReduced(b), 9).NextDirectory(TiffBuilder::kSelf); },
       kUnsupported, 0},
      {"skippable, then a directory without entries",
       [](TiffBuilder& b) { Image(FailingReduced(b), 9).NewDirectory(); }, kUnsupported, 0},
      {"skippable, next offset past the buffer",
       [](TiffBuilder& b) { Image(FailingReduced(b), 9).NextDirectory(0x7FFFFFF0); }, kUnsupported, 0},
      {"skippable, next offset below 8", [](TiffBuilder& b) { Image(FailingReduced(b), 9).NextDirectory(4); },
       kUnsupported, 0},
      {"a transparency mask last",
       [](TiffBuilder& b) { Image(b.Long(t::NewSubfileType, {4}).Short(t::Photometric, {4}), 9); }, kCorrupt, 0},
      {"a transparency mask, then the image",
       [](TiffBuilder& b) {
         Image(b.Short(t::Photometric, {4}), 9).NewDirectory();
         Image(b, 5);
       },
       kOk, 5},
      // Raised, not returned: the search ends whatever the flags say.
      {"skippable with StripOffsets of type BYTE",
       [](TiffBuilder& b) {
         b.Long(t::NewSubfileType, {1}).Short(t::ImageWidth, {9}).Short(t::ImageLength, {3});
         b.Tag(t::StripOffsets, t::BYTE, {200}).NewDirectory();
         Image(b, 5);
       },
       kCorrupt, 0},
      {"skippable without StripOffsets is passed over",
       [](TiffBuilder& b) {
         b.Long(t::NewSubfileType, {1}).Short(t::ImageWidth, {9}).Short(t::ImageLength, {3}).NewDirectory();
         Image(b, 5);
       },
       kOk, 5},
  };
  for (bool big : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (big ? " (MM)" : " (II)"));
      TiffBuilder b(big);
      c.recipe(b);
      Result r = Info(b.Build());
      EXPECT_EQ(c.code, r.code);
      if (c.code == kOk) {
        EXPECT_EQ(c.width, r.width);
      }
    }
}

// A transparency mask of unstated length that would have its rows counted
// is passed over; the next image keeps its stated length and nothing is
// counted or written back.
TEST_F(DirectoryTest, MaskOfUnstatedLengthBeforeTheImage) {
  TiffBuilder b;
  b.Long(t::NewSubfileType, {4}).Short(t::ImageWidth, {16}).Short(t::ImageLength, {0});
  b.Short(t::Compression, {4}).Short(t::Photometric, {4}).Strips({{0x00, 0x10, 0x01}}).NewDirectory();
  b.Short(t::ImageWidth, {5}).Short(t::ImageLength, {7}).Strips({std::vector<uint8_t>(35, 0)});
  const std::vector<uint8_t> file = b.Build();

  SelectedImage selected(file);
  ASSERT_EQ(0, selected.code);
  EXPECT_EQ(0u, selected.decoder->flags & (DF_COUNT_ROWS | DF_SKIPPABLE));
  EXPECT_EQ(7u, selected.decoder->imageLength);
  std::vector<uint8_t> copy(file);
  uint32_t size[2] = {0, 0};
  EXPECT_EQ(kOk, GetImageInfo(copy.data(), copy.size(), size, nullptr));
  EXPECT_EQ(5u, size[0]);
  EXPECT_EQ(7u, size[1]);
  EXPECT_EQ(file, copy);
}

TEST_F(DirectoryTest, LongCycleOfSkippableDirectoriesEnds) {
  // 3000 failing skippable directories; the last links back to the 1000th.
  TiffBuilder b;
  for (int i = 0; i < 3000; ++i) {
    if (i) b.NewDirectory();
    FailingReduced(b);
  }
  std::vector<uint8_t> file = b.Build();
  uint32_t first = file[4] | file[5] << 8 | file[6] << 16 | uint32_t(file[7]) << 24;
  const uint32_t dirBytes = 2 + 12 * 2 + 4;
  Put32(file, file.size() - 4, first + 999 * dirBytes, false);
  EXPECT_EQ(kUnsupported, Info(file).code);
}

TEST_F(DirectoryTest, TensOfThousandsOfDirectories) {
  TiffBuilder b;
  for (int i = 0; i < 60000; ++i) FailingReduced(b).NewDirectory();
  Image(b, 5);
  std::vector<uint8_t> file = b.Build();
  Result r = Info(file);
  EXPECT_EQ(kOk, r.code);
  EXPECT_EQ(5u, r.width);
}

// ---------------------------------------------------------------- array tags

// Counts that could not fit in the buffer are refused before anything is
// allocated for them.
TEST_F(DirectoryTest, ImpossibleArrayCountAllocatesNothing) {
  for (uint16_t type : {uint16_t(t::SHORT), uint16_t(t::LONG)}) {
    TiffBuilder b;
    b.Short(t::ImageWidth, {5}).Short(t::ImageLength, {3}).Raw(t::StripOffsets, type, 0xFFFFFFFFu, 8);
    std::vector<uint8_t> file = b.Build();
    PlatformResetAllocationCount();
    EXPECT_EQ(kCorrupt, Info(file).code);
    EXPECT_LE(PlatformAllocationCount(), 2u) << "the decoder and the visited set, nothing more";
  }
}

// Reporting the size reads no strip array, so a large image's 60,000 strips
// cost GetImageInfo nothing more than two do; a strip array that leaves the
// buffer is still refused.
TEST_F(DirectoryTest, InfoLeavesStripArraysUnread) {
  auto build = [](uint32_t strips, uint32_t arrayAt) {
    TiffBuilder b;
    uint32_t at = b.AddData(std::vector<uint8_t>(size_t(strips) * 4, 0));
    b.Short(t::ImageWidth, {8}).Long(t::ImageLength, {strips}).Short(t::RowsPerStrip, {1});
    b.Raw(t::StripOffsets, t::LONG, strips, arrayAt ? arrayAt : at);
    b.Raw(t::StripByteCounts, t::LONG, strips, at);
    return b.Build();
  };
  size_t allocations[2];
  int k = 0;
  for (uint32_t strips : {2u, 60000u}) {
    std::vector<uint8_t> file = build(strips, 0);
    PlatformResetAllocationCount();
    Result r = Info(file);
    allocations[k++] = PlatformAllocationCount();
    EXPECT_EQ(kOk, r.code);
    EXPECT_EQ(strips, r.height);
  }
  EXPECT_EQ(allocations[0], allocations[1]);
  EXPECT_LE(allocations[1], 2u) << "the decoder and the visited set, nothing more";
  std::vector<uint8_t> outside = build(60000, 0);
  outside = build(60000, uint32_t(outside.size() - 8));
  EXPECT_EQ(kCorrupt, Info(outside).code);
}

// A directory that repeats an array tag keeps the last entry's values, yet
// checks every entry where it stands; the work stays linear in its size.
TEST_F(DirectoryTest, RepeatedArrayTags) {
  auto build = [](int repeats, int badAt) {
    TiffBuilder b;
    b.Short(t::ImageWidth, {5}).Short(t::ImageLength, {3});
    std::vector<uint32_t> values(16384, 40);
    uint32_t at = b.AddData(std::vector<uint8_t>(values.size() * 4, 0));
    for (int i = 0; i < repeats; ++i) {
      if (i == badAt)
        b.Raw(t::StripByteCounts, t::BYTE, 4, 0);
      else
        b.Raw(t::StripByteCounts, t::LONG, uint32_t(values.size()), at);
      b.Raw(t::StripOffsets, t::LONG, uint32_t(values.size()), at);
    }
    b.Long(t::StripOffsets, {77, 78, 79});
    return b.Build();
  };
  // Only the last entry of each array tag is read into memory: the 40000
  // repeated entries cost no allocation of their own.
  std::vector<uint8_t> repeated = build(20000, -1);
  PlatformResetAllocationCount();
  SelectedImage selected(repeated);
  EXPECT_LE(PlatformAllocationCount(), 6u);
  ASSERT_EQ(0, selected.code);
  ASSERT_EQ(3u, selected.decoder->stripOffsetsCount);
  ReadStripArrays(selected.decoder);
  EXPECT_EQ(79u, selected.decoder->stripOffsets[2]);
  EXPECT_EQ(16384u, selected.decoder->stripByteCountsCount);
  for (int badAt : {0, 9999, 19999}) EXPECT_EQ(kCorrupt, Info(build(20000, badAt)).code) << badAt;
}

// BitsPerSample and SampleFormat are read where they stand; repeated over
// shared values they would cost entries x values, so past the buffer's
// length in values read the directory is refused.
TEST_F(DirectoryTest, RepeatedInPlaceArraysAreBounded) {
  for (uint16_t tag : {uint16_t(t::SampleFormat), uint16_t(t::BitsPerSample)}) {
    SCOPED_TRACE(tag);
    TiffBuilder b;
    Image(b, 5);
    // 20000 entries over the same 20000 values of 1 (shifted by one value
    // every other entry).
    uint32_t at = b.AddData(std::vector<uint8_t>(40002, 0));
    for (int i = 0; i < 20000; ++i) b.Raw(tag, t::SHORT, 20000, at + uint32_t(i % 2) * 2);
    std::vector<uint8_t> file = b.Build();
    for (size_t i = at; i < at + 40002; i += 2) file[i] = 1;
    EXPECT_EQ(kCorrupt, Info(file).code);
  }
  // Once each, the same arrays are read as usual.
  TiffBuilder once;
  Image(once, 5);
  once.Tag(t::SampleFormat, t::SHORT, std::vector<uint32_t>(20000, 1));
  once.Tag(t::BitsPerSample, t::SHORT, std::vector<uint32_t>(20000, 1));
  EXPECT_EQ(kOk, Info(once.Build()).code);
}

}  // namespace
