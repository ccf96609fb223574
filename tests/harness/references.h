// Test references and hooks, none of them in the module: the plain decoders
// that the tests and the fuzz targets hold the fast strip decoders to, and
// entry points into the fax decoders' steps for the code tests. A test
// installs a reference by setting the strip decoder slot after the set-up
// (tests/harness/strip_driver.h).
#pragma once

#include <cstdint>

#include "codecs/fax.h"
#include "tiff/decoder.h"

// ---- LZW (tests/harness/lzw_reference.cpp)

// DecodeLzwStrip in its plainest form.
void DecodeLzwStripReference(CTiffDecoder* d);
// One code through the module's code reader (codecs/lzw_codes.h), with the
// width bookkeeping, for the code reader's tests.
uint32_t ReadLzwCode(CTiffDecoder* d);

// ---- Fax (tests/harness/fax_bitwise.cpp)

// The four fax strip decoders reading every code bit by bit through the bit
// input, with the row state kept in the decoder throughout: the reference
// that the strip decoders match in every row, row count, result and bit
// consumed. BitwiseStripDecoder gives the counterpart of one of the fast
// ones, or null.
void DecodeMhStripBitwise(CTiffDecoder* d);
void DecodeGroup3StripBitwise(CTiffDecoder* d);
void DecodeGroup3TwoDStripBitwise(CTiffDecoder* d);
void DecodeGroup4StripBitwise(CTiffDecoder* d);
StripDecoder BitwiseStripDecoder(StripDecoder fast);

// ReadCode and ReadRun one bit and one tree step at a time: the reference
// that the table-driven readers match in every result and every bit
// consumed, currentBit included.
int32_t ReadCodeBitwise(CTiffDecoder* d, const CodeNode* table);
int32_t ReadRunBitwise(CTiffDecoder* d, const CodeNode* table);

// Pixel placement and runs on the decoder's fields, as the row decoders
// place them.
void SkipWhite(CTiffDecoder* d, uint32_t n);
void WriteBlack(CTiffDecoder* d, uint32_t n);
int32_t ReadWhiteRun(CTiffDecoder* d);
int32_t ReadBlackRun(CTiffDecoder* d);

// The bit input on a byte range of the test's own.
inline void ResetBitInput(CTiffDecoder* d, const uint8_t* data, uint32_t length) {
  d->stripInput = data;
  d->stripBytesLeft = length;
  d->inputBitsLeft = 0;
  d->inputByte = 0;
}
