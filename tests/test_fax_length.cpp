// Fax images of unstated length (ImageLength 0): the rows are counted by
// decoding, the row buffer doubles from 200 rows while converting, one
// row serves for measuring, and the counted length is written back into
// the ImageLength entry of the caller's buffer.
#include <string>
#include <vector>

#include "codecs/fax.h"
#include "tests/fax_support.h"

#include "include/balu_tif.h"

using namespace faxtest;

namespace {

const char* kWhite[8] = {"00110101", "000111", "0111", "1000", "1011", "1100", "1110", "1111"};
const char* kBlack[9] = {"", "010", "11", "10", "011", "0011", "0010", "00011", "000101"};

// Group 4, 8 pixels wide, in one strip: row y is white (y mod 8), then
// black to the end, each row a single horizontal mode.
FaxImage Staircase(uint32_t rows, bool bigEndian) {
  std::string bits;
  for (uint32_t y = 0; y < rows; ++y) bits += std::string("001 ") + kWhite[y % 8] + " " + kBlack[8 - y % 8] + " ";
  FaxImage image;
  image.width = 8;
  image.length = 0;
  image.shortLength = true;
  image.bigEndian = bigEndian;
  image.strips = {Bits(bits)};
  return image;
}

std::string StaircaseRow(uint32_t y) { return Runs("w" + std::to_string(y % 8) + " b" + std::to_string(8 - y % 8)); }

// Offset of the first directory's ImageLength entry.
size_t ImageLengthEntry(const std::vector<uint8_t>& file, bool big) {
  auto u16 = [&](size_t at) { return big ? file[at] << 8 | file[at + 1] : file[at + 1] << 8 | file[at]; };
  auto u32 = [&](size_t at) { return big ? uint32_t(u16(at)) << 16 | u16(at + 2) : uint32_t(u16(at + 2)) << 16 | u16(at); };
  size_t ifd = u32(4);
  for (size_t i = 0, n = u16(ifd); i < n; ++i)
    if (u16(ifd + 2 + 12 * i) == test::ImageLength) return ifd + 2 + 12 * i;
  return 0;
}

class FaxLength : public test::LeakCheckedTest {};

TEST_F(FaxLength, ConvertingDoublesTheRowBuffer) {
  // The buffer grows when the count of rows begun reaches its capacity; the
  // row begun where the data ends is not counted but has been begun.
  struct Case {
    uint32_t rows, capacity;
  };
  for (const Case& c : {Case{150, 200}, Case{350, 400}, Case{450, 800}, Case{850, 1600}}) {
    SCOPED_TRACE(c.rows);
    Decoded out = DecodeRows(Staircase(c.rows, false));
    ASSERT_EQ(0, out.code);
    EXPECT_EQ(c.rows, out.imageLength);
    EXPECT_EQ(c.capacity, out.rowCapacity);
    for (uint32_t y = 0; y < c.rows; ++y) ASSERT_EQ(StaircaseRow(y), out.Row(y)) << "row " << y;
  }
}

// The length is written back as LONG in the file's byte order, whether the
// image is measured or converted; nothing else in the buffer changes.
TEST_F(FaxLength, CountedLengthIsWrittenBack) {
  for (bool big : {false, true}) {
    for (Mode mode : {Mode::Measure, Mode::Convert}) {
      SCOPED_TRACE(testing::Message() << (big ? "big-endian " : "little-endian ")
                                      << (mode == Mode::Measure ? "measured" : "converted"));
      const std::vector<uint8_t> original = Staircase(450, big).Build();
      std::vector<uint8_t> file = original;
      Decoded out = DecodeRows(file, mode);
      ASSERT_EQ(0, out.code);
      EXPECT_EQ(450u, out.imageLength);
      EXPECT_EQ(mode == Mode::Measure ? 1u : 800u, out.rowCapacity);
      size_t entry = ImageLengthEntry(original, big);
      ASSERT_NE(0u, entry);
      std::vector<uint8_t> type(file.begin() + long(entry) + 2, file.begin() + long(entry) + 4);
      std::vector<uint8_t> value(file.begin() + long(entry) + 8, file.begin() + long(entry) + 12);
      EXPECT_EQ(big ? std::vector<uint8_t>({0x00, 0x04}) : std::vector<uint8_t>({0x04, 0x00}), type);
      EXPECT_EQ(big ? std::vector<uint8_t>({0x00, 0x00, 0x01, 0xC2})
                    : std::vector<uint8_t>({0xC2, 0x01, 0x00, 0x00}),
                value);
      for (size_t i = 0; i < file.size(); ++i) {
        bool written = (i >= entry + 2 && i < entry + 4) || (i >= entry + 8 && i < entry + 12);
        if (!written) {
          ASSERT_EQ(original[i], file[i]) << "byte " << i;
        }
      }
    }
  }
}

TEST_F(FaxLength, GetImageInfoCountsOnlyWhenAskedForTheSize) {
  const std::vector<uint8_t> original = Staircase(450, true).Build();
  std::vector<uint8_t> file = original;
  uint32_t dpi = 0;
  ASSERT_EQ(test::kOk, GetImageInfo(file.data(), file.size(), nullptr, &dpi));
  EXPECT_EQ(original, file) << "asked only for the resolution, nothing is decoded or written";
  uint32_t size[2] = {0, 0};
  ASSERT_EQ(test::kOk, GetImageInfo(file.data(), file.size(), size, &dpi));
  EXPECT_EQ(8u, size[0]);
  EXPECT_EQ(450u, size[1]);
  EXPECT_NE(original, file);
  // A second call finds the length stated.
  std::vector<uint8_t> again = file;
  ASSERT_EQ(test::kOk, GetImageInfo(again.data(), again.size(), size, &dpi));
  EXPECT_EQ(450u, size[1]);
  EXPECT_EQ(file, again);
}

TEST_F(FaxLength, ConvertBufToBmpMakesABitmapOfTheCountedHeight) {
  std::vector<uint8_t> file = Staircase(450, false).Build();
  test::Image image;
  ASSERT_EQ(test::kOk, test::ConvertInPlace(file, &image));
  ASSERT_EQ(8u, image.width);
  ASSERT_EQ(450u, image.height);
  for (uint32_t y = 0; y < 450; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      uint8_t expected = x < y % 8 ? 255 : 0;  // WhiteIsZero: black runs are 0
      ASSERT_EQ(expected, image.At(x, y)[0]) << x << "," << y;
    }
  size_t entry = ImageLengthEntry(file, false);
  EXPECT_EQ(450u, uint32_t(file[entry + 8] | file[entry + 9] << 8));
}

TEST_F(FaxLength, NoRowCountedIsCorrupt) {
  FaxImage image;
  image.length = 0;
  image.strips = {Bits("000000000001 000000000001")};  // EOFB before any row
  EXPECT_EQ(test::kCorrupt, DecodeRows(image).code);
  EXPECT_EQ(test::kCorrupt, DecodeRows(image, Mode::Measure).code);
}

}  // namespace
