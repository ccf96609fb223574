// Where the pixel data of the directory the module decodes lies against the
// end of the file, from its offsets and byte counts alone: what tif2bmp can
// say of a file cut short, or beside a refusal found while decoding,
// without decoding anything (the module is the one decoder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/tiff_facts.h"

namespace host {

struct DataExtent {
  bool known = false;  // the offsets and byte counts could be read
  bool tiles = false;  // tiles (as the extended build reads them), else strips
  uint32_t blocks = 0;        // the strips or tiles the module reads
  uint64_t bytes = 0;         // their byte counts added up
  uint32_t pastEnd = 0;       // of those, how many run past the end of the file
  uint64_t bytesPastEnd = 0;  // their bytes beyond that end
  // The first (counted from 1) that begins inside the file and runs past
  // its end without being the last of its array, which the module refuses;
  // 0 for none.
  uint32_t cutShortBeforeLast = 0;
  uint32_t empty = 0;  // of byte count 0, which the module skips
  uint64_t fileBytes = 0;
};

// The extent of the deciding directory's data (see DecidingDirectory).
DataExtent DataExtentOf(const TiffFacts& facts, const uint8_t* data, size_t length);

// 56264 as "56,264".
std::string Grouped(uint64_t n);

// "1 strip runs 56,264 bytes past the end of the file (20,000 bytes)";
// empty when none does.
std::string PastEndText(const DataExtent& extent);

// What the pixel data's place says, in one clause: "76,256 bytes in 1
// strip, inside the file", then what runs past the end and the byte
// counts of 0. Empty when the extent is not known.
std::string ExtentText(const DataExtent& extent);

}  // namespace host
