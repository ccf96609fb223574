// Writing a 24-bit bitmap to disk as BMP or PNG. Each writer builds the file
// unnamed (or under a short temporary name) in the target's folder and names
// it only when it is complete, so a failed write leaves no partial file. An
// existing file of that name is replaced only when replace is true;
// otherwise the write fails with "PATH already exists".
#pragma once

#include <string>

#include "host/filter_module.h"

namespace host {

enum class OutputFormat { kBmp, kPng };

// The format named by path's extension (".bmp" or ".png", any case); false
// when it names neither.
bool FormatFromExtension(const std::string& path, OutputFormat* format);
const char* FormatExtension(OutputFormat format);  // ".bmp", ".png"

// Why an image of width x height pixels cannot be written in format, with
// the limit named; "" when it can. A height of 0 (not known yet) checks the
// width alone. tif2bmp asks before decoding; the writers ask again.
std::string OutputLimitProblem(OutputFormat format, uint32_t width, uint32_t height);

// Where a file is written: a name in an open folder. Every step is taken
// relative to the folder, so a name that fits in it is all that is needed.
struct OutputTarget {
  int folder = -1;   // descriptor of the folder
  std::string name;  // the file's name in it, without a slash
  std::string path;  // the file's path, for messages
};

// A BITMAPFILEHEADER + BITMAPINFOHEADER file with 24-bit rows padded to 4
// bytes; bottom row first unless topDown (stored as a negative height).
bool WriteBmp(const OutputTarget& target, const PixelView& image, bool topDown, bool replace,
              std::string* error);
// An 8-bit RGB PNG with the resolution in a pHYs chunk.
bool WritePng(const OutputTarget& target, const PixelView& image, bool replace,
              std::string* error);

}  // namespace host
