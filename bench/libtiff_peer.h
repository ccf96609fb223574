// libtiff doing our module's job on the same memory buffer, for the
// benchmarks: opened in place through client procedures, never copied.
//
// Same footing by construction: every block the peer itself asks for comes
// from the platform library that our module uses too (a heap from
// HeapCreate, the bitmap from CreateDIBSection, released with DeleteObject),
// whatever that library does with memory. libtiff's own small allocations
// stay on the C library's allocator.
//
//  - StripJob: every strip through TIFFReadEncodedStrip, then a straight
//    conversion into a top-down 24-bit BGR DIB section, by the rules our
//    converters follow (colour table for bilevel, grey and palette; RGB by
//    sample scaling; CMYK by the integer ink formula at 8 bits).
//    Tiled files go tile by tile through TIFFReadEncodedTile, each tile's
//    rows converted into the section at its place (edge tiles cropped);
//    separate planes strip by strip, each band's rows interleaved and
//    converted in one pass.
//  - ConvertInto: the same into pixel memory the caller gives.
//  - DecodeJob: every strip into one zero-filled heap block, no bitmap;
//    tiles each into its place in the block (cropped), separate planes
//    plane after plane.
//  - RgbaJob: TIFFReadRGBAImageOriented into a heap block (an extra).
//  - InfoJob: open, width, length and resolution, close.
// JPEG-coded YCbCr is read in libtiff's RGB mode (JPEGCOLORMODE_RGB, set
// right after opening), so the JPEG library converts it to RGB and the
// strips and tiles are converted as any 8-bit RGB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace bench {

// A 24-bit BGR DIB section, top row first, deleted with the object.
class Bitmap {
 public:
  Bitmap() = default;
  ~Bitmap() { Release(); }
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  // A new section of width x height; false when the platform refuses it.
  bool Create(uint32_t width, uint32_t height);
  void Release();

  uint32_t width = 0, height = 0;
  size_t stride = 0;
  uint8_t* bits = nullptr;

 private:
  HBITMAP handle = nullptr;
};

// The platform heap the peer allocates from, created on first use.
HANDLE PeerHeap();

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
// bits: the image's rows, stride bytes apart, top row first.
bool ConvertInto(uint8_t* file, size_t length, uint8_t* bits, size_t stride,
                 std::string* why = nullptr);
// rows (when given) receives the decoded rows, back to back.
bool DecodeJob(uint8_t* file, size_t length, std::vector<uint8_t>* rows = nullptr);
bool RgbaJob(uint8_t* file, size_t length, std::string* why = nullptr);
bool InfoJob(uint8_t* file, size_t length, uint32_t* width, uint32_t* height, float* xResolution,
             uint16_t* unit);

// libtiff's version line.
std::string LibtiffVersion();

}  // namespace bench
