// Bit input: the bits of a byte range one at a time, in the order of a
// fill-order mask table. The entry used for a bit is indexed by the bits
// left after counting it, so a byte's first bit uses entry 7.
#pragma once

#include <cstdint>

#include "tiff/decoder.h"
#include "tiff/tiff_values.h"

extern const uint8_t kFillOrderMsbFirst[8];  // FillOrder 1
extern const uint8_t kFillOrderLsbFirst[8];  // FillOrder 2

inline void SelectFillOrder(CTiffDecoder* d, uint32_t fillOrder) {
  d->bitMasks = fillOrder == kFillOrderLowBitFirst ? kFillOrderLsbFirst : kFillOrderMsbFirst;
}

// True when a bit was delivered; false, changing nothing, at the end.
inline bool NextBit(CTiffDecoder* d) {
  if (d->inputBitsLeft != 0) {
    --d->inputBitsLeft;
    d->currentBit = d->inputByte & d->bitMasks[d->inputBitsLeft];
    return true;
  }
  if (d->stripBytesLeft == 0) return false;
  d->inputByte = *d->stripInput++;
  --d->stripBytesLeft;
  d->inputBitsLeft = 7;
  d->currentBit = d->inputByte & d->bitMasks[7];
  return true;
}

inline bool CurrentBit(const CTiffDecoder* d) { return d->currentBit != 0; }
