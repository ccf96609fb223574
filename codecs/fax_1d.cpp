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
#include "codecs/bitinput.h"
#include "codecs/fax.h"
#include "codecs/fax_inline.h"
#include "filter/errors.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

namespace {

// Alternating white and black runs until one of them ends the row or
// reports something else; the code that stopped them is returned.
int32_t DecodeRuns(CTiffDecoder* d) {
  for (;;) {
    int32_t r = fax::ReadColourRun(d, 0);
    if (r < 0) return r;
    r = fax::ReadColourRun(d, 1);
    if (r < 0) return r;
  }
}

}  // namespace

void DecodeMhStrip(CTiffDecoder* d) {
  do {
    BeginRow(d);
    d->pixelsLeft = d->imageWidth;
    d->inputBitsLeft = 0;  // rows begin on a byte boundary
    int32_t r = DecodeRuns(d);
    if (r == CODE_END_OF_INPUT)
      EndOfStripData(d);
    else if (r != RUN_ROW_FULL && r != CODE_EOL)
      RaiseError(ERR_FAX_CODE);
  } while (NextRow(d));
}

void DecodeGroup3Strip(CTiffDecoder* d) {
  for (;;) {
    bool leadingEol = false;
    BeginRow(d);
    int32_t r;
    for (;;) {
      d->pixelsLeft = d->imageWidth;
      r = DecodeRuns(d);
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
      return;
    }
    RaiseError(ERR_FAX_CODE);
  }
}

void DecodeOneDRow(CTiffDecoder* d) {
  d->a0 = 0;
  ClearCodingLine(d);
  int32_t r;
  for (;;) {
    d->currentColour = 0;
    r = fax::ReadColourRun(d, 0);
    if (r < 0) break;
    if (r > 0) {
      fax::AddChangeAtA0(d);
      d->a0 += uint32_t(r);
    }
    d->currentColour = 1;
    r = fax::ReadColourRun(d, 1);
    if (r < 0) break;
    if (r > 0) {
      fax::AddChangeAtA0(d);
      d->a0 += uint32_t(r);
    }
  }
  if (r == RUN_ROW_FULL || r == CODE_EOL) {
    // The run that ended the row starts at a0: in the colour being read when
    // it filled the row, white when an EOL cut the row short, since the
    // rest stays white and the next row is coded against the pixels.
    if (r == CODE_EOL) d->currentColour = 0;
    fax::AddChangeAtA0(d);
    CloseCodingLine(d);
    return;
  }
  if (r == CODE_END_OF_INPUT) {
    EndOfStripData(d);  // the reference line stays the previous row's
    return;
  }
  RaiseError(ERR_FAX_CODE);
}
