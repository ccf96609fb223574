// The host's side of the filter: finding and loading balu_tif.flt at run
// time, the two calls it exports, the names of its result codes, and reading
// the pixels of the bitmap it returns. Shared by tif2bmp and the benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "include/balu_tif.h"

namespace host {

// The result record of ConvertBufToBmp, as the public header defines it.
using BitmapRecord = ::BitmapResult;

// Name and meaning of a result code ("ERR_CORRUPT", "..."); null for a code
// the module does not define.
const char* ResultName(uint16_t code);
const char* ResultMeaning(uint16_t code);
// "ERR_CORRUPT (5309): the file's structure is damaged, ..." for any code.
std::string DescribeResult(uint16_t code);

// The directory holding the running executable (no trailing slash).
std::string ExecutableDirectory();

class FilterModule {
 public:
  FilterModule() = default;
  FilterModule(const FilterModule&) = delete;
  FilterModule& operator=(const FilterModule&) = delete;
  ~FilterModule();

  // dlopen of path and lookup of both exports; on failure returns false
  // with the loader's message in *error and leaves nothing loaded.
  bool Load(const std::string& path, std::string* error);

  uint16_t GetImageInfo(uint8_t* input, size_t inputLength, uint32_t* size, uint32_t* dpi) const {
    return getImageInfo(input, inputLength, size, dpi);
  }
  uint16_t ConvertBufToBmp(BitmapRecord* result, uint8_t* input, size_t inputLength) const {
    return convertBufToBmp(result, input, inputLength);
  }

 private:
  void* library = nullptr;
  ::GetImageInfoFn getImageInfo = nullptr;
  ::ConvertBufToBmpFn convertBufToBmp = nullptr;
};

// The pixels of a 24-bit bitmap: rows `stride` bytes apart, three bytes per
// pixel in the order blue, green, red. `rows` is the first row in memory;
// when topDown is false that is the image's bottom row.
struct PixelView {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
  const uint8_t* rows = nullptr;
  bool topDown = true;
  uint32_t dpi = 0;
  // Pixels per metre per axis as the file gives them; 0: from dpi.
  uint32_t xPixelsPerMetre = 0, yPixelsPerMetre = 0;

  // Image row y (0 = top), whatever the memory order.
  const uint8_t* Row(uint32_t y) const {
    return rows + (topDown ? size_t(y) : size_t(height - 1 - y)) * stride;
  }
};

// Reads the layout of the DIB section behind handle through GetObject and
// checks that it is a 24-bit bitmap of the record's size; on failure returns
// false with the reason in *error.
bool ViewBitmap(const BitmapRecord& record, PixelView* view, std::string* error);

}  // namespace host
