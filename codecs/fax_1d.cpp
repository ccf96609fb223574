// One-dimensional fax rows: modified Huffman strips, Group 3 1-D strips and
// the 1-D coded rows of Group 3 2-D strips.
//
// The framing differs between the codings. Modified Huffman (Compression 2)
// has no EOL and starts every row on a byte boundary. Group 3 rows are
// delimited by their pixel count, and an EOL may precede any row: an EOL
// before the first pixel of a row is skipped once, any other EOL ends the
// row early and leaves the rest white, so two EOLs in a row give an empty
// row (and the six EOLs of an RTC three of them). A Group 3 strip whose data
// stops inside a row leaves the row position there, and the next strip
// starts its first row at that point.
//
// The framing runs on a set of row coders (fax::RowCoders): the fast ones
// here and in codecs/fax_2d.cpp, which hold a row's state in a FastRow, or
// in the tests the bit-by-bit reference (tests/harness/fax_bitwise.cpp).
#include "codecs/bitinput.h"
#include "codecs/fax.h"
#include "codecs/fax_inline.h"
#include "filter/errors.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

namespace {

// Alternating white and black runs until one of them ends the row or
// reports something else; the code that stopped them is returned.
int32_t FastRuns(CTiffDecoder* d) {
  const FastCode* white = kFastCodes.white;
  const FastCode* black = kFastCodes.black;
  fax::FastRow s;
  s.Load(d);
  int32_t r;
  for (;;) {
    r = fax::ReadColourRun(d, s, 0, white);
    if (r < 0) break;
    r = fax::ReadColourRun(d, s, 1, black);
    if (r < 0) break;
  }
  s.Store(d);
  return r;
}

}  // namespace

void DecodeOneDRow(CTiffDecoder* d) {
  const FastCode* white = kFastCodes.white;
  const FastCode* black = kFastCodes.black;
  d->a0 = 0;
  ClearCodingLine(d);
  fax::FastRow s;
  s.Load(d);
  int32_t r;
  for (;;) {
    s.colour = 0;
    r = fax::ReadColourRun(d, s, 0, white);
    if (r < 0) break;
    if (r > 0) {
      s.AddChange(s.a0, 0);
      s.a0 += uint32_t(r);
    }
    s.colour = 1;
    r = fax::ReadColourRun(d, s, 1, black);
    if (r < 0) break;
    if (r > 0) {
      s.AddChange(s.a0, 1);
      s.a0 += uint32_t(r);
    }
  }
  if (r == RUN_ROW_FULL || r == CODE_EOL) {
    // The run that ended the row starts at a0: in the colour being read when
    // it filled the row, white when an EOL cut the row short, since the
    // rest stays white and the next row is coded against the pixels.
    if (r == CODE_EOL) s.colour = 0;
    s.AddChange(s.a0, s.colour);
    s.Store(d);
    CloseCodingLine(d);
    return;
  }
  s.Store(d);
  if (r == CODE_END_OF_INPUT) {
    EndOfStripData(d);  // the reference line stays the previous row's
    return;
  }
  RaiseError(ERR_FAX_CODE);
}

const fax::RowCoders fax::kFastRows = {FastRuns, DecodeOneDRow, DecodeTwoDRow, ReadEolCode};

void fax::MhStrip(CTiffDecoder* d, const RowCoders& rows) {
  do {
    BeginRow(d);
    d->pixelsLeft = d->imageWidth;
    d->inputBitsLeft = 0;  // rows begin on a byte boundary
    int32_t r = rows.runs(d);
    if (r == CODE_END_OF_INPUT)
      EndOfStripData(d);
    else if (r != RUN_ROW_FULL && r != CODE_EOL)
      RaiseError(ERR_FAX_CODE);
  } while (NextRow(d));
}

void fax::Group3Strip(CTiffDecoder* d, const RowCoders& rows) {
  for (;;) {
    bool leadingEol = false;
    BeginRow(d);
    int32_t r;
    for (;;) {
      d->pixelsLeft = d->imageWidth;
      r = rows.runs(d);
      if (r != CODE_EOL) break;
      if (d->pixelsLeft == d->imageWidth && !leadingEol) {
        leadingEol = true;  // the EOL that precedes the row
        continue;
      }
      r = RUN_ROW_FULL;  // an EOL inside the row ends it; the rest stays white
      break;
    }
    if (r == RUN_ROW_FULL) {
      if (!NextRow(d)) return;
      continue;
    }
    if (r == CODE_END_OF_INPUT) {
      EndOfStripData(d);
      d->stripRowsLeft = 0;
      d->flags |= DF_ROWS_OVERLAP;
      return;
    }
    RaiseError(ERR_FAX_CODE);
  }
}

void DecodeMhStrip(CTiffDecoder* d) { fax::MhStrip(d, fax::kFastRows); }

void DecodeGroup3Strip(CTiffDecoder* d) { fax::Group3Strip(d, fax::kFastRows); }
