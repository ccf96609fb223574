/*
 * Supplies the bit masks NextBit walks from entry 7 down.
 */
#include "codecs/bitinput.h"

const uint8_t kFillOrderMsbFirst[8] = {1, 2, 4, 8, 16, 32, 64, 128};
// Entry 7 is 1, so the lowest bit comes first.
const uint8_t kFillOrderLsbFirst[8] = {128, 64, 32, 16, 8, 4, 2, 1};
