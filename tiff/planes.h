// Uncompressed separate planes read where they lie (extended build): an
// RGB image whose 8-bit samples are stored plane after plane in strips is
// converted from the caller's buffer row by row, each pixel's samples taken
// from the three planes' rows, instead of being interleaved into a row
// buffer first and read again.
#pragma once

#include <cstdint>

struct CTiffDecoder;

// The planes the RGB converter reads: red, green, blue. Planes after them
// (extra samples) are never read, only checked as the block driver checks
// them.
constexpr uint32_t kPlanesRead = 3;

// Whether the image can be converted from its planes where they lie:
// uncompressed RGB, 8-bit samples in separate planes, in strips, and every
// strip of every plane one that the block driver (tiff/blocks.cpp) would
// accept. Otherwise the blocks are decoded into the row buffer as usual,
// which also refuses what must be refused. Needs the strip arrays read.
bool PlanesInPlace(const CTiffDecoder* d);

// Takes the planes where they lie: planeRows allocated, planesInPlace set.
void UsePlanesInPlace(CTiffDecoder* d);

// Where the planes' rows are read from: each plane's strip last looked up,
// so that the rows of one strip take one look-up.
struct PlaneReader {
  uint32_t length;  // rows of a strip
  uint64_t down;    // strips of a plane
  struct {
    uint64_t strip;        // strip of the plane looked up; all ones for none
    const uint8_t* bytes;  // its first byte in the caller's buffer; null when count is 0
    uint64_t count;        // its bytes, cut at the buffer's end
  } plane[kPlanesRead];
};

void StartPlanes(const CTiffDecoder* d, PlaneReader* p);

// Row r (below imageLength) of each plane k below kPlanesRead into
// rows[k], imageWidth bytes: in the caller's buffer where the plane's strip
// holds all of it, else in the plane's row of planeRows, holding the bytes
// the strip has of it and zeros after them, as the row buffer would.
void PlaneRows(CTiffDecoder* d, PlaneReader* p, uint32_t r, const uint8_t** rows);

void ReleasePlanes(CTiffDecoder* d);
