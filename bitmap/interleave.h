// Samples of three or four planes, 8 bits each, into pixels: the one job
// of the separate-plane readers (tiff/blocks.cpp into the row buffer,
// bitmap/rgb_planes.cpp straight into the DIB). Each pixel is written
// whole, once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/cpu_features.h"

// Pixels from the first on, as many as whole vector steps cover; returns
// the pixels done (0 when the level has no step). from[k] is plane k's row;
// pixel x is written as from[0][x], from[1][x], ... at to + x * planes.
// Reads no byte of a plane past `columns`, writes none past the last pixel.
using InterleaveStep = uint32_t (*)(uint8_t* to, const uint8_t* const* from, uint32_t columns);

// The step for n planes (3 or 4) at a level the processor has.
InterleaveStep InterleaveStepFor(uint32_t n, SimdLevel level);

// A whole row of n planes (3 or 4): the step, then the plain loop.
void InterleaveRow(uint8_t* to, const uint8_t* const* from, uint32_t n, uint32_t columns, InterleaveStep step);
