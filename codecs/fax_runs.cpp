// Reading code words and run lengths from the bit input.
//
// A run is any number of make-up codes (64 to 2560 pixels each) followed by
// one terminating code (0 to 63). The run tables also hold the codes that
// start with eight zeros, which are not runs: EOL (eleven zeros and a one),
// twelve zeros (fill bits: in Group 3 data any number of zeros may come
// before the one that ends an EOL, whatever T4Options bit 2 says, since
// encoders byte-align their EOLs without setting it; elsewhere they are
// invalid), and the one-dimensional extension 000000001xxx, whose only
// defined form 000000001111 enters uncompressed mode. Without DF_GROUP3 an
// EOL is not a line delimiter but acts as a run that completes the row.
//
// Codes of the run and mode trees are read whole by table from a bit buffer
// loaded from the bit input and written back after them, the rarely used
// trees bit by bit (see codecs/fax_bits.h); the tests' bit-by-bit
// readers walk every tree. Both ways consume the same bits and leave the
// bit input in the same state, currentBit included, also where the input
// ends inside a code.
#include <cstdint>

#include "codecs/bitinput.h"
#include "codecs/fax.h"
#include "codecs/fax_row.h"
#include "tiff/decoder.h"

// What a run reader returns for a code that is not a run length.
int32_t fax::SpecialRunCode(CTiffDecoder* d, int32_t code) {
  switch (code) {
    case CODE_EOL:
      return fax::EolRun(d, d->pixelsLeft);
    case CODE_FILL:
      if (!(d->flags & DF_GROUP3)) return CODE_INVALID;
      do {
        if (!NextBit(d)) return CODE_END_OF_INPUT;
      } while (!CurrentBit(d));
      return fax::EolRun(d, d->pixelsLeft);
    case CODE_EXTENSION_1D:
      if (!(d->flags & DF_UNCOMPRESSED)) return CODE_INVALID;
      return ReadCode(d, Extension1DTable);
    default:
      return code;  // CODE_INVALID, CODE_END_OF_INPUT
  }
}

int32_t ReadCode(CTiffDecoder* d, const CodeNode* table) {
  const FastCode* codes = FastCodesOf(table);
  if (!codes) return fax::WalkFrom(d, table, 0);
  fax::BitBuffer b;
  b.Load(d);
  int32_t r = fax::TakeCode(b, codes, codes == kFastCodes.modes ? kModeLookupBits : kRunLookupBits);
  b.Store(d);
  return r;
}

int32_t ReadRun(CTiffDecoder* d, const CodeNode* table) {
  const FastCode* codes = FastCodesOf(table);
  if (!codes || codes == kFastCodes.modes) return fax::ReadRunWalk(d, table);
  fax::BitBuffer b;
  b.Load(d);
  int32_t r = fax::TakeRunCodes(b, codes);
  if (r < 0) r = fax::SpecialRunCodeFast(d, b, r, d->pixelsLeft);
  b.Store(d);
  return r;
}

int32_t ReadEolCode(CTiffDecoder* d) { return ReadRun(d, WhiteRunTable); }
