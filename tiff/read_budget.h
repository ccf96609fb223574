// How many list values one call may make a reader read where they stand.
// BitsPerSample and SampleFormat decide a directory's code as they are read,
// so their values are read in place, entry by entry; a directory that
// repeats them over shared values would cost entries x values, and a chain
// of directories passed over, each within a bound of its own, would cost
// directories x values. So the values read this way are counted over the
// whole call, every directory read included, and limited to the buffer's
// length in bytes: the cost stays linear in the file.
//
// A file that is not crafted never comes near the bound: its lists do not
// overlap, and each value takes two bytes or more (SHORT or LONG), so all the
// lists of all its directories together hold fewer values than half the
// file's bytes. Both the decoder and tif2bmp's own reader hold to this
// bound, counted the same way, so that they refuse the same files.
#pragma once

#include <cstdint>

// Whether valuesRead values read in place so far in one call are within the
// bound for a buffer of bufferLength bytes.
constexpr bool WithinInPlaceBudget(uint64_t valuesRead, uint64_t bufferLength) {
  return valuesRead <= bufferLength;
}
