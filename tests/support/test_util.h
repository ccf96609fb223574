// Helpers shared by the tests: calling the two functions, reading the
// bitmap back, and checking that every call leaves nothing behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "include/balu_tif.h"

namespace test {

// Result codes, as the host sees them.
enum : uint16_t {
  kOk = BALU_TIF_OK, kNotTiff = ERR_NOT_TIFF, kCorrupt = ERR_CORRUPT, kNoMemory = ERR_NO_MEMORY,
  kFaxCode = ERR_FAX_CODE, kUnsupported = ERR_UNSUPPORTED, kInternal = ERR_INTERNAL,
};

struct Image {
  uint32_t width = 0, height = 0, dpi = 0, stride = 0;
  std::vector<uint8_t> pixels;  // top row first, BGR, rows `stride` apart

  // Blue, green, red of one pixel.
  const uint8_t* At(uint32_t x, uint32_t y) const { return &pixels[size_t(y) * stride + 3 * x]; }
};

// Copies the pixels of a bitmap handed over in result into image (when
// given), read through GetObject, and deletes the bitmap.
void TakeBitmap(const BitmapResult& result, Image* image);

// ConvertBufToBmp on a private writable copy of file; on success the
// bitmap is read through GetObject, copied into image and deleted.
uint16_t Convert(const std::vector<uint8_t>& file, Image* image = nullptr);
// The same on the caller's buffer (which the call may change).
uint16_t ConvertInPlace(std::vector<uint8_t>& file, Image* image = nullptr);
// GetImageInfo on a private copy.
uint16_t Info(const std::vector<uint8_t>& file, uint32_t* width, uint32_t* height, uint32_t* dpi);

std::vector<uint8_t> ReadFile(const std::string& path);
// Writes bytes to path; false when that failed.
bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::string CorpusDir();
// The shared corpus of real files is not in the repository: a fresh clone
// alone has none, CI has it. True when its manifest is where CorpusDir()
// says; CorpusAbsentLine() is the one line a test skipped for it prints.
bool CorpusPresent();
std::string CorpusAbsentLine();
// Skips the running test, with that line, when the corpus is absent.
#define BALU_SKIP_WITHOUT_CORPUS() \
  if (!::test::CorpusPresent()) GTEST_SKIP() << ::test::CorpusAbsentLine()

// A new folder under the system's temporary folder for one test's files,
// removed with them; path is empty when it could not be made.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path;
};

// Fixture that checks the heap and the bitmap table balance after each test.
class LeakCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  int64_t blocksBefore = 0, bitmapsBefore = 0;
};

}  // namespace test
