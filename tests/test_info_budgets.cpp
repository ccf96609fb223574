// tif2bmp's own reader of a refused file (behind `info` and the reason a
// conversion gives) on files built to make a reader without budgets work
// for minutes: repeated BitsPerSample lists, a chain of overlapping
// directories, directories the module passes over before the one it
// refuses. Each answer must carry the module's code and the reason the
// module refuses for. Small versions of the files: bench/info_budgets.py
// times the full-size ones.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"

using namespace test;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kOldJpeg = 6;  // a compression the module refuses at once

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Bytes of a 16- or 32-bit value in the builder's byte order.
void Put(const TiffBuilder& b, Bytes& out, size_t at, uint32_t value, int width) {
  for (int i = 0; i < width; ++i)
    out[at + (b.bigEndian() ? width - 1 - i : i)] = uint8_t(value >> (8 * i));
}

Bytes Shorts(const TiffBuilder& b, size_t count, uint16_t value) {
  Bytes bytes(2 * count);
  for (size_t i = 0; i < count; ++i) Put(b, bytes, 2 * i, value, 2);
  return bytes;
}

// The entries of a 7 x 5 grey image but its BitsPerSample, around what
// lists: what follows them is read by the module only when they leave no
// problem.
void GreyAround(TiffBuilder& b, const std::function<void(TiffBuilder&)>& lists) {
  b.Short(ImageWidth, {7}).Short(ImageLength, {5});
  lists(b);
  b.Short(Photometric, {1}).Strips({Bytes(35, 1)});
}

// A reduced-resolution image with a compression the module refuses at once:
// it passes the directory over, reading none of the entries after the
// compression.
void PassedOver(TiffBuilder& b) { b.Long(NewSubfileType, {1}).Short(Compression, {kOldJpeg}); }

// entries entries of tag, each a list of count SHORTs at offset at.
void ListsAt(TiffBuilder& b, uint16_t tag, int entries, uint32_t count, uint32_t at) {
  for (int k = 0; k < entries; ++k) b.Raw(tag, SHORT, count, at);
}

// count overlapping directories of entries entries each, one every 6 bytes
// from the data area's start: a 6-byte period holds a directory's entry
// count and, 2 + 12 x entries bytes past that directory, its link to the
// next. Returns the offset of the first. Only the first is read to decide:
// the module refuses it (it has no strips) and it may not be passed over.
uint32_t AddOverlappingDirectories(TiffBuilder& b, uint32_t count, uint32_t entries) {
  constexpr uint32_t kPeriod = 6;
  const uint32_t base = b.AddData({});
  const uint32_t periods = count + 2 * entries;
  Bytes region(size_t(periods) * kPeriod, 0);
  for (uint32_t m = 0; m < periods; ++m) {
    const uint32_t at = m * kPeriod;
    Put(b, region, at, entries, 2);
    // Period m holds the link of directory m - 2 x entries.
    if (m >= 2 * entries && m - 2 * entries + 1 < count)
      Put(b, region, at + 2, base + (m - 2 * entries + 1) * kPeriod, 4);
  }
  b.AddData(region);
  return base;
}

// The reason for lists of listCount values each, the one of tag bringing the
// values read past the file's length.
std::string OverBudget(const char* tag, uint32_t listCount, size_t fileLength) {
  const size_t read = (fileLength / listCount + 1) * listCount;
  return std::string(tag) +
         " brings the BitsPerSample and SampleFormat values read up to this directory to " +
         std::to_string(read) + ", more than the file's " + std::to_string(fileLength) + " bytes";
}

struct Case {
  std::string name;
  Bytes file;
  uint16_t code;  // of both exported functions
  std::string reason;  // what follows "ERR_X (code): "
  std::string directories;  // the "directories" line of info, empty: not checked
};

std::vector<Case> Cases(bool bigEndian) {
  std::vector<Case> cases;
  {
    // Lists sharing their values, each within the file; the fifth brings
    // the values read past the file's length.
    TiffBuilder b(bigEndian);
    const uint32_t values = b.AddData(Shorts(b, 1000, 1));
    GreyAround(b, [&](TiffBuilder& t) { ListsAt(t, BitsPerSample, 200, 1000, values); });
    Bytes file = b.Build();
    cases.push_back({"repeated-lists.tif", file, kCorrupt,
                     OverBudget("BitsPerSample", 1000, file.size()), "1"});
  }
  {
    // SampleFormat lists count against the same budget, even once a
    // problem is noted (BitsPerSample lists are then passed over): the file
    // is refused as damaged, not for its compression.
    TiffBuilder b(bigEndian);
    const uint32_t values = b.AddData(Shorts(b, 1000, 1));
    GreyAround(b, [&](TiffBuilder& t) {
      t.Short(Compression, {kOldJpeg});
      for (int k = 0; k < 100; ++k) {
        t.Raw(BitsPerSample, SHORT, 1000, values);
        t.Raw(SampleFormat, SHORT, 1000, values);
      }
    });
    Bytes file = b.Build();
    cases.push_back({"repeated-formats.tif", file, kCorrupt,
                     OverBudget("SampleFormat", 1000, file.size()), ""});
  }
  {
    // The first list adds up past 32 bits: the module notes it and reads
    // none of the lists after it.
    TiffBuilder b(bigEndian);
    Bytes longs(8);
    Put(b, longs, 0, 0xFFFFFFFFu, 4);
    Put(b, longs, 4, 2, 4);
    const uint32_t values = b.AddData(longs);
    GreyAround(b, [&](TiffBuilder& t) {
      for (int k = 0; k < 200; ++k) t.Raw(BitsPerSample, LONG, 2, values);
    });
    cases.push_back({"lists-past-32-bits.tif", b.Build(), kCorrupt,
                     "BitsPerSample adds up to 4294967297 bits, more than a 32-bit count holds",
                     ""});
  }
  {
    // A format other than unsigned integers after the 64 values shown.
    std::vector<uint32_t> formats(70, kSampleFormatUnsigned);
    formats.back() = 3;
    TiffBuilder b(bigEndian);
    GreyAround(b, [&](TiffBuilder& t) {
      t.Short(BitsPerSample, {8}).Tag(SampleFormat, SHORT, formats);
    });
    cases.push_back({"late-float-format.tif", b.Build(), kUnsupported,
                     "SampleFormat 3 (floating point): "
                     "this filter reads unsigned integer samples only",
                     ""});
  }
  {
    // A directory passed over, then 64 overlapping ones of 100 entries
    // each: the first of them decides, the others are only counted.
    TiffBuilder b(bigEndian);
    PassedOver(b);
    b.NextDirectory(AddOverlappingDirectories(b, 64, 100));
    cases.push_back({"overlapping-directories.tif", b.Build(), kCorrupt,
                     "no StripOffsets: the file does not say where the image data lies; "
                     "ImageWidth is missing or 0; ImageLength is missing",
                     "65 (this is number 2)"});
  }
  {
    // Three directories passed over, each with lists behind its problem
    // that the module never reads, then one whose lists are too many.
    TiffBuilder b(bigEndian);
    const uint32_t values = b.AddData(Shorts(b, 1000, 1));
    for (int d = 0; d < 3; ++d) {
      PassedOver(b);
      ListsAt(b, BitsPerSample, 200, 1000, values);
      b.NewDirectory();
    }
    GreyAround(b, [&](TiffBuilder& t) { ListsAt(t, BitsPerSample, 200, 1000, values); });
    Bytes file = b.Build();
    cases.push_back({"four-directories.tif", file, kCorrupt,
                     OverBudget("BitsPerSample", 1000, file.size()), "4 (this is number 4)"});
  }
  {
    // Reduced-resolution images without strips, each read whole and passed
    // over, each with two lists over all the values the file has: every
    // directory alone is within the budget, but the budget is the call's,
    // so the second directory's first list passes it, though a good image
    // follows. Counted per directory, the cost was directories x file.
    TiffBuilder b(bigEndian);
    constexpr uint32_t kValues = 4000;
    const uint32_t values = b.AddData(Shorts(b, kValues, 1));
    for (int d = 0; d < 3; ++d) {
      b.Long(NewSubfileType, {1});
      ListsAt(b, BitsPerSample, 2, kValues, values);
      b.NewDirectory();
    }
    GreyAround(b, [](TiffBuilder& t) { t.Short(BitsPerSample, {8}); });
    Bytes file = b.Build();
    cases.push_back({"passed-over-lists.tif", file, kCorrupt,
                     OverBudget("BitsPerSample", kValues, file.size()), "4 (this is number 2)"});
  }
  return cases;
}

// `info` and a conversion answer each file with the code of both exported
// functions, and with the reason the module refuses for.
TEST(InfoBudgets, CraftedFilesGetTheModulesVerdict) {
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path.empty());
  std::vector<Case> cases = Cases(false), big = Cases(true);
  for (Case& c : big) c.name = "mm-" + c.name;
  cases.insert(cases.end(), big.begin(), big.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t width = 0, height = 0, dpi = 0;
    ASSERT_EQ(c.code, Info(c.file, &width, &height, &dpi));
    ASSERT_EQ(c.code, Convert(c.file));
    const char* name = c.code == kCorrupt ? "ERR_CORRUPT" : "ERR_UNSUPPORTED";
    const std::string verdict =
        std::string(name) + " (" + std::to_string(c.code) + "): " + c.reason;

    const std::string path = scratch.path + "/" + c.name;
    ASSERT_TRUE(WriteBytes(path, c.file));
    ProgramRun info = RunProgram(Tif2BmpProgram(), {"info", path}, scratch.path);
    EXPECT_EQ(1, info.status);
    EXPECT_EQ(path + ": " + verdict, FirstLine(info.out));
    if (!c.directories.empty()) {
      EXPECT_NE(std::string::npos, info.out.find("\n  directories: " + c.directories + "\n"))
          << info.out;
    }

    ProgramRun convert = RunProgram(Tif2BmpProgram(), {path, scratch.path + "/out.bmp"}, scratch.path);
    EXPECT_EQ(1, convert.status);
    EXPECT_NE(std::string::npos, convert.err.find("tif2bmp: " + path + ": " + verdict + "\n"))
        << convert.err;
  }
}

}  // namespace
