// The report of `tif2bmp info` for one file: what the module said (its
// size and resolution, or its result code) with what the file holds as the
// host's own reader sees it, as text for people or one JSON object for
// scripts.
#pragma once

#include <cstdint>
#include <string>

#include "host/data_extent.h"
#include "host/tiff_facts.h"

namespace host {

struct InfoResult {
  uint16_t code = 0;  // of GetImageInfo
  uint32_t width = 0, height = 0, dpi = 0;  // when code is 0
  // info --decode: GetImageInfo accepted the file, ConvertBufToBmp then
  // refused it with code.
  bool refusedWhileDecoding = false;
};

// "FILE: 7 x 5 pixels, 200 dpi" or "FILE: ERR_... (code): reason", then
// one indented line per property. No trailing newline.
std::string InfoText(const std::string& path, const InfoResult& result, const TiffFacts& facts,
                     const DataExtent& extent);
// One line of JSON, no trailing newline.
std::string InfoJson(const std::string& path, const InfoResult& result, const TiffFacts& facts,
                     const DataExtent& extent);
// Beside a refusal found while decoding: two lines, each indented, of what
// the directory says that bears on it (the compression, samples and
// layout, and where the data lies). No trailing newline.
std::string DecodingRefusalFacts(const TiffFacts& facts, const DataExtent& extent);
// For a file that could not be read: {"file": ..., "ok": false, "error": ...}.
std::string InfoJsonError(const std::string& path, const std::string& error);

}  // namespace host
