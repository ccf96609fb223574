// Helpers of the strip driver and strip decoder tests: readable row
// contents, files whose recipe needs the file's own length, and running the
// strip driver alone so that the row buffer can be inspected.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filter/errors.h"
#include "tests/harness/strip_driver.h"
#include "tests/support/tiff_builder.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

namespace striptest {

using Bytes = std::vector<uint8_t>;

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Rows of an image two bytes wide, one letter per row: 'A' is the row
// "Aa", '.' a zero row. Two different bytes per row show a shift by one.
inline Bytes Rows(const std::string& letters) {
  Bytes out;
  for (char c : letters) {
    out.push_back(c == '.' ? 0 : uint8_t(c));
    out.push_back(c == '.' ? 0 : uint8_t(c + 0x20));
  }
  return out;
}

// Builds a file whose recipe places strips relative to the file's length.
// The recipe runs twice, once to measure and once with the length (the
// layout does not depend on the values); tail goes into padding at the very
// end of the file, after the directory, at offset fileLength - tail.size().
inline Bytes BuildSized(bool big, const std::function<void(test::TiffBuilder&, uint32_t)>& recipe,
                        const Bytes& tail = {}) {
  test::TiffBuilder probe(big);
  recipe(probe, 0);
  probe.Pad(uint32_t(tail.size()));
  uint32_t length = uint32_t(probe.Build().size());
  test::TiffBuilder b(big);
  recipe(b, length);
  b.Pad(uint32_t(tail.size()));
  Bytes file = b.Build();
  EXPECT_EQ(length, file.size()) << "recipe layout depends on its values";
  std::copy(tail.begin(), tail.end(), file.end() - long(tail.size()));
  return file;
}

struct Decoded {
  uint16_t code = 0;
  Bytes rows;                // the whole row buffer
  uint32_t rowsDecoded = 0;
  size_t rowStart = 0;       // offset of rowStart in the row buffer
  uint32_t compression = 0;
};

// Image selection, row buffer and strip loop, without the bitmap step.
inline Decoded DecodeFile(const Bytes& file) {
  Bytes copy(file);
  Decoded out;
  out.code = uint16_t(harness::DriveStrips(copy, {}, [&out](const CTiffDecoder& d, int32_t code) {
    if (code != 0) return;
    out.compression = d.compression;
    EXPECT_TRUE(d.rowBuffer <= d.rowStart && d.rowStart <= RowBufferEnd(&d));
    EXPECT_TRUE(d.rowBuffer <= d.writePos && d.writePos <= RowBufferEnd(&d));
    out.rows.assign(d.rowBuffer, RowBufferEnd(&d));
    out.rowsDecoded = d.rowsDecoded;
    out.rowStart = size_t(d.rowStart - d.rowBuffer);
  }));
  EXPECT_EQ(file, copy) << "the caller's buffer was changed";
  return out;
}

}  // namespace striptest
