// Running the strip driver alone, for the tests and the fuzz targets that
// look at the row buffer and the decoder's state rather than at a bitmap.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "tiff/decoder.h"

namespace harness {

struct StripDrive {
  // An image of unstated length: grow the row buffer as a conversion would,
  // instead of measuring on one row of storage.
  bool grow = false;
  // Given the strip decoder the set-up chose, the one to run instead (a
  // reference); null, or a null result, keeps the chosen one.
  StripDecoder (*replace)(StripDecoder chosen) = nullptr;
};

// Selects the image of file and decodes its strips as DecodeImage does
// short of the bitmap: row buffer, set-up, strips, finishing step and, for
// an unstated length, the count stored and written back into file (the
// caller's buffer). Returns 0 or the code of the CError raised; inspect,
// when given, sees the decoder before it is destroyed, whatever the outcome.
int32_t DriveStrips(std::vector<uint8_t>& file, const StripDrive& how,
                    const std::function<void(const CTiffDecoder& d, int32_t code)>& inspect = {});

}  // namespace harness
