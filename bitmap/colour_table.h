// The colour table behind the bitmap header: up to 256 colours that map a
// bilevel, grey or palette sample to its pixel in ConvertIndexed.
#pragma once

#include <cstdint>

struct CTiffDecoder;

// Entries the image needs: 2^D for D = bits per pixel less the extra bits,
// when D is at most 8; otherwise 256 for grey images and 0 for the rest.
uint32_t ColourTableSize(const CTiffDecoder* d);

// Clears the table and fills its first n entries from the first source that
// applies: the ColorMap, the GrayResponseCurve, or a linear ramp. Raises
// ERR_INTERNAL where a source would divide by zero.
void BuildColourTable(CTiffDecoder* d, uint32_t n);
