/*
 * Drives the two exported functions from plain byte vectors and turns what they hand back into
 * values a test can compare. ConvertInPlace makes the converting call and checks its record;
 * Convert shields the caller's bytes with a copy, and TakeBitmap takes over the bitmap and ends
 * its life. Mismatches are reported through EXPECT, so a helper carries on and still returns the
 * code.
 */
#include "tests/support/test_util.h"

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "bitmap/bitmap.h"
#include "platform/test_hooks.h"
#include "platform/win32.h"

#include "include/balu_tif.h"

namespace test {

uint16_t ConvertInPlace(std::vector<uint8_t>& file, Image* image) {
  BitmapResult result;
  // A non-zero fill, so that the zero check after a failure proves the call cleared the record.
  std::memset(&result, 0xAB, sizeof result);
  uint16_t code = ConvertBufToBmp(&result, file.data(), file.size());
  if (code != 0) {
    BitmapResult zero{};
    EXPECT_EQ(0, std::memcmp(&result, &zero, sizeof result)) << "record not zero after failure";
    return code;
  }
  DIBSECTION ds;
  EXPECT_EQ(int32_t(sizeof ds), GetObject(result.handle, sizeof ds, &ds));
  EXPECT_EQ(uint32_t(ds.dsBm.bmWidth), result.width);
  EXPECT_EQ(uint32_t(ds.dsBm.bmHeight), result.height);
  // A negative biHeight marks a top-down DIB, which is why Image::pixels starts with the top row.
  EXPECT_EQ(-int32_t(result.height), ds.dsBmih.biHeight);
  TakeBitmap(result, image);
  return code;
}

void TakeBitmap(const BitmapResult& result, Image* image) {
  DIBSECTION ds;
  EXPECT_EQ(int32_t(sizeof ds), GetObject(result.handle, sizeof ds, &ds));
  if (image) {
    image->width = result.width;
    image->height = result.height;
    image->dpi = result.dpi;
    image->stride = uint32_t(ds.dsBm.bmWidthBytes);
    const uint8_t* bits = static_cast<const uint8_t*>(ds.dsBm.bmBits);
    image->pixels.assign(bits, bits + size_t(image->stride) * image->height);
  }
  // Outside the if, as the bitmap must go even when no image is wanted, and last, as bits points
  // into it.
  EXPECT_EQ(TRUE, DeleteObject(result.handle));
}

uint16_t Convert(const std::vector<uint8_t>& file, Image* image) {
  std::vector<uint8_t> copy(file);
  return ConvertInPlace(copy, image);
}

uint16_t Info(const std::vector<uint8_t>& file, uint32_t* width, uint32_t* height, uint32_t* dpi) {
  std::vector<uint8_t> copy(file);
  // Preset so that a result the call leaves unwritten shows as 0xFFFFFFFF, not as a plausible 0.
  uint32_t size[2] = {0xFFFFFFFF, 0xFFFFFFFF};
  uint32_t resolution = 0xFFFFFFFF;
  uint16_t code = GetImageInfo(copy.data(), copy.size(), size, &resolution);
  if (width) *width = size[0];
  if (height) *height = size[1];
  if (dpi) *dpi = resolution;
  return code;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands first so that it runs even after a short write; it also reports buffered bytes
  // that could not be flushed.
  return std::fclose(f) == 0 && ok;
}

std::string CorpusDir() { return BALU_CORPUS_DIR; }

bool CorpusPresent() { return std::filesystem::is_regular_file(CorpusDir() + "/MANIFEST.tsv"); }

// tools/check.sh counts the tests skipped for the corpus by this line's start.
std::string CorpusAbsentLine() {
  return "corpus absent: expected at " + CorpusDir() +
         " (BALU_CORPUS_DIR, else shared/corpus beside the clone; see README.md)";
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "balu-XXXXXX").string();
  // mkdtemp replaces the X's in pattern itself, so pattern is the folder's name only once it
  // succeeds.
  if (mkdtemp(pattern.data())) path = pattern;
}

ScratchDir::~ScratchDir() {
  // With an error_code remove_all reports a failure there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

// The test body's locals are destroyed before TearDown, so what they own is not counted as left
// behind.
void LeakCheckedTest::SetUp() {
  blocksBefore = PlatformLiveHeapBlocks();
  bitmapsBefore = PlatformLiveBitmaps();
}

void LeakCheckedTest::TearDown() {
  EXPECT_EQ(blocksBefore, PlatformLiveHeapBlocks()) << "heap blocks left behind";
  EXPECT_EQ(bitmapsBefore, PlatformLiveBitmaps()) << "bitmaps left behind";
}

}  // namespace test
