// Run lengths from the fax codes (codecs/fax_bits.h): make-up codes and
// their terminating code, the codes that are not runs, and the short runs
// that the fast loops read without the general reader.
//
// ReadCode and ReadRun (codecs/fax.h) are wrappers of TakeCode and
// TakeRunCodes for the code and run readers outside the rows.
#pragma once

#include <cstdint>

#include "codecs/always_inline.h"
#include "codecs/fax.h"
#include "codecs/fax_bits.h"
#include "tiff/decoder.h"

namespace fax {

// ---- Runs

constexpr int32_t kMakeUpLimit = 64;  // smaller values are terminating codes
constexpr int32_t kLongestRun = 0x7FFFFFFF;

// Make-up codes add up without a bound in the data; the sum saturates, and
// since fax rows are never wider than kLongestRun pixels a saturated sum
// fills the row exactly as the true one would.
ALWAYS_INLINE int32_t AddRun(int32_t sum, int32_t run) {
  return run > kLongestRun - sum ? kLongestRun : sum + run;
}

int32_t SpecialRunCode(CTiffDecoder* d, int32_t code);  // codecs/fax_runs.cpp

// An EOL where a run was expected: in Group 3 a line delimiter, elsewhere
// a run that completes the row (the pixelsLeft given).
ALWAYS_INLINE int32_t EolRun(CTiffDecoder* d, uint32_t pixelsLeft) {
  d->flags |= DF_EOL_SEEN;
  return (d->flags & DF_GROUP3) ? CODE_EOL : int32_t(pixelsLeft);
}

// ReadRun by the walk.
inline int32_t ReadRunWalk(CTiffDecoder* d, const CodeNode* table) {
  int32_t sum = 0;
  for (;;) {
    int32_t r = WalkFrom(d, table, 0);
    if (r < 0) return SpecialRunCode(d, r);  // make-up codes before it are dropped
    sum = AddRun(sum, r);
    if (r < kMakeUpLimit) return sum;
  }
}

// Make-up codes and their terminating code from the bit buffer; a code that
// is not a run is returned as read (the make-up codes before it dropped).
ALWAYS_INLINE int32_t TakeRunCodes(BitBuffer& b, const FastCode* table) {
  int32_t r = TakeCode(b, table, kRunLookupBits);
  if (uint32_t(r) < uint32_t(kMakeUpLimit)) return r;  // most runs: one terminating code
  int32_t sum = 0;
  for (;;) {
    if (r < 0) return r;
    sum = AddRun(sum, r);
    if (r < kMakeUpLimit) return sum;
    r = TakeCode(b, table, kRunLookupBits);
  }
}

// What ReadRun makes of a code that is not a run, for the fast readers. EOL
// is settled here; fill bits and the one-dimensional extension go on
// through the bit input, for which the buffer is written back and loaded
// again. pixelsLeft is the row's count, which an EOL outside Group 3 gives.
ALWAYS_INLINE int32_t SpecialRunCodeFast(CTiffDecoder* d, BitBuffer& b, int32_t code,
                                  uint32_t pixelsLeft) {
  if (code == CODE_EOL) return EolRun(d, pixelsLeft);
  if (code != CODE_FILL && code != CODE_EXTENSION_1D) return code;
  b.Store(d);
  d->pixelsLeft = pixelsLeft;
  code = SpecialRunCode(d, code);
  b.Load(d);
  return code;
}

// A run of the first level of a run table at the top of t: one terminating
// code, or one make-up code and its terminating code, each whole in the
// first level. False for anything else (longer codes, more make-up codes,
// codes that are not runs), which the general readers take.
ALWAYS_INLINE bool SimpleRun(const FastCode* table, uint64_t& t, uint32_t& used, uint32_t& run) {
  FastCode e = table[t >> (64 - kRunLookupBits)];
  if (e.extra != 0 || e.value < 0) return false;
  uint32_t v = uint32_t(e.value);
  t <<= e.bits;
  used += e.bits;
  if (v >= uint32_t(kMakeUpLimit)) {
    e = table[t >> (64 - kRunLookupBits)];
    if (e.extra != 0 || uint32_t(int32_t(e.value)) >= uint32_t(kMakeUpLimit)) return false;
    v += uint32_t(e.value);
    t <<= e.bits;
    used += e.bits;
  }
  run = v;
  return true;
}

}  // namespace fax
