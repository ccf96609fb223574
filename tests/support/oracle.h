// A second opinion on the bitmap of a TIFF file, independent of the module:
// libtiff decodes the strips of the file's first directory and the decoded
// samples are mapped to pixels by this filter's conversion rules, derived
// here afresh from the tags libtiff reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace test {

// Decodes the first directory of file with libtiff (TIFFClientOpen on the
// buffer, TIFFReadEncodedStrip strip by strip: the same decoded rows the
// module's row buffer holds) and maps them into *out as the module would:
//   - grey and palette: the colour table from the ColorMap, the
//     GrayResponseCurve or the linear ramp with its inversion rules; deep
//     samples by their top byte; the ColorMap directly for samples below its
//     length on the general path;
//   - RGB: channel x 255 / 2^bits, 8-bit channels as stored;
//   - CMYK: the integer rule for 8-bit samples without extra samples, the
//     floating-point rule otherwise;
//   - samples of 16, 24, 32, 64 ... bits by their value in either byte order;
//   - FillOrder ignored outside fax data (libtiff would bit-reverse it);
//   - extra samples skipped, the photometric fallback for values above 5.
// out gets width, height, stride and pixels laid out like the bitmap (BGR,
// rows padded to 4 bytes with zeros); dpi is left 0.
//
// Returns false, with the reason in *why, when libtiff cannot decode the
// file, or the module would refuse it or has no defined image for it (tiles,
// other compressions, samples too deep for the converters, a colour table
// that would divide by zero), or it is outside what this oracle models
// (BitsPerSample values that differ, subsampled YCbCr, an unstated length).
bool DecodeWithLibtiff(const std::vector<uint8_t>& file, Image* out, std::string* why);

}  // namespace test
