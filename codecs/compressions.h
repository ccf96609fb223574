// The steps of each compression the module reads, found through the
// compression table (codecs/compression_table.h).
#pragma once

#include "tiff/decoder.h"

struct CompressionSteps {
  uint32_t value;  // the Compression tag's value
  // Installs the strip decoder and allocates what the strips need; raises
  // for a description the decoder cannot read.
  void (*setUp)(CTiffDecoder* d);
  StripFinisher finish;           // after the last strip; null for none
  void (*release)(CTiffDecoder* d);  // frees what set-up took, if anything; null for none
};

// The steps of a compression this build reads; null for any other.
const CompressionSteps* StepsOf(uint32_t compression);

// Frees what any compression's set-up took (the decoder's release).
void ReleaseCompressions(CTiffDecoder* d);
