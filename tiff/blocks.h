// Tiles and separate sample planes (extended build): the image is decoded
// block by block, each block (a tile, or a strip of one plane) as a little
// image of its own by the compression's strip decoder, then put in its
// place in the row buffer, so that the converters see the same rows as
// for contiguous strips.
#pragma once

#include "codecs/compression_table.h"
#include "tiff/decoder.h"
#include "tiff/tiff_values.h"

// Whether the image is read block by block: a tiled directory, or samples
// in separate planes (a single sample is one plane, read as strips).
inline bool ReadsByBlocks(const CTiffDecoder* d) {
  if (!kExtendedBuild) return false;
  bool tiled = d->tileTagsSeen == (kTileWidthSeen | kTileLengthSeen);
  bool separate = d->planarConfiguration == kPlanarSeparate && d->samplesPerPixel > 1;
  return tiled || separate;
}

// Every block through the strip decoder into the row buffer, which must be
// allocated and zero.
void DecodeBlocks(CTiffDecoder* d);

// The image's own geometry back in the decoder if a block's is in (a block
// that raised), and the block buffer freed. Before the row buffer is freed.
void ReleaseBlocks(CTiffDecoder* d);
