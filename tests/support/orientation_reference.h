// The upright picture of an image stored in any Orientation, for the
// tests: a plain pixel-by-pixel turn of the stored picture, written from
// the TIFF 6.0 table (where stored row 0 and column 0 lie), and libtiff's
// own oriented RGBA reading to hold it against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace test {

// The bitmap of a stored picture (width x height as stored, rows top
// first) shown upright for Orientation 1 to 8; 5 to 8 swap its size.
Image TurnUpright(const Image& stored, uint32_t orientation);

// TIFFReadRGBAImageOriented asked for the top-left orientation, as BGR
// pixels in an Image laid out like the bitmap (dpi 0). libtiff 4.5 flips
// for every value but transposes for none: for 5 to 8 its picture keeps
// the stored size. False (and *error) when libtiff cannot read the file.
bool LibtiffOrientedRgba(const std::vector<uint8_t>& file, Image* out, std::string* error);

}  // namespace test
