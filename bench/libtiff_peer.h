// libtiff doing our module's job on the same memory buffer, for the
// benchmark: opened in place through client procedures, never copied.
//
//  - StripJob: every strip through TIFFReadEncodedStrip, then a straight
//    conversion into a freshly allocated top-down 24-bit BGR bitmap with
//    rows padded to 4 bytes, by the rules our converters follow (colour
//    table for bilevel, grey and palette; RGB by sample scaling; CMYK by
//    the integer ink formula at 8 bits).
//  - RgbaJob: TIFFReadRGBAImageOriented into a freshly allocated raster.
//  - InfoJob: open, width, length and resolution, close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace bench {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// A 24-bit BGR bitmap, top row first.
struct Bitmap {
  uint32_t width = 0, height = 0;
  size_t stride = 0;
  std::unique_ptr<uint8_t, FreeDeleter> bits;
};

// What the strip path can do with a file: its dimensions, or why it cannot
// convert it (libtiff's error, or a layout our rules are not written for).
struct PeerImage {
  bool opened = false;
  bool convertible = false;
  std::string why;  // when not opened or not convertible
  uint32_t width = 0, height = 0;
  uint16_t bitsPerSample = 0, samplesPerPixel = 0, photometric = 0, compression = 0;
};

PeerImage DescribeWithLibtiff(uint8_t* file, size_t length);

// Each returns false when libtiff fails (the reason in *why when given).
bool StripJob(uint8_t* file, size_t length, Bitmap* out, std::string* why = nullptr);
bool RgbaJob(uint8_t* file, size_t length, std::string* why = nullptr);
bool InfoJob(uint8_t* file, size_t length, uint32_t* width, uint32_t* height, float* xResolution,
             uint16_t* unit);

// libtiff's version line.
std::string LibtiffVersion();

}  // namespace bench
