// How many list values a directory may make a reader read where they stand.
// BitsPerSample and SampleFormat decide a directory's code as they are read,
// so their values are read in place, entry by entry; a directory that
// repeats them over shared values would cost entries x values. The values
// read this way in one directory are limited to the buffer's length in
// bytes: one entry of each tag (two bytes a value or more) never comes near
// it. Both the decoder and tif2bmp's own reader hold to this bound, so that
// they refuse the same directories.
#pragma once

#include <cstdint>

// Whether valuesRead values read in place in one directory are within the
// bound for a buffer of bufferLength bytes.
constexpr bool WithinInPlaceBudget(uint64_t valuesRead, uint64_t bufferLength) {
  return valuesRead <= bufferLength;
}
