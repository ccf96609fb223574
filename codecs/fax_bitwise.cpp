// The reference fax row decoders: every code read one bit and one tree step
// at a time through the bit input, every run placed and every change
// recorded straight in the decoder's fields. They are plain where the fast
// row decoders (codecs/fax_1d.cpp, codecs/fax_2d.cpp) are quick, and share
// with them only the strip framing, uncompressed mode and the resolution
// of fill bits and the one-dimensional extension; the tests hold the two
// to the same rows, row counts, results and bits consumed.
//
// The b1 search keeps a cursor on the reference line that only moves
// forward across a row, so a row costs time in proportion to its changes:
// after a vertical mode that put a1 left of b1, or after a pass, the new b1
// can lie at most two elements before the cursor, so the search looks back
// at most that far before scanning on. At the row start a0 stands for an
// imaginary white pixel left of the row, which lets a change at position 0
// (a row that starts black) serve as b1.
#include "codecs/bitinput.h"
#include "codecs/fax.h"
#include "codecs/fax_inline.h"
#include "filter/errors.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

namespace {

using fax::ReferenceScan;

int32_t ReadColourRun(CTiffDecoder* d, uint32_t colour) {
  int32_t r = fax::ReadRunWalk(d, colour ? BlackRunTable : WhiteRunTable);
  if (r <= 0) return r;
  uint32_t n = uint32_t(r);
  if (n >= d->pixelsLeft) {
    n = d->pixelsLeft;
    r = RUN_ROW_FULL;
  }
  if (colour)
    fax::PlaceBlack(d, n);
  else
    fax::PlaceWhite(d, n);
  return r;
}

// ---- One-dimensional rows

int32_t Runs(CTiffDecoder* d) {
  for (;;) {
    int32_t r = ReadColourRun(d, 0);
    if (r < 0) return r;
    r = ReadColourRun(d, 1);
    if (r < 0) return r;
  }
}

void OneDRow(CTiffDecoder* d) {
  d->a0 = 0;
  ClearCodingLine(d);
  int32_t r;
  for (;;) {
    d->currentColour = 0;
    r = ReadColourRun(d, 0);
    if (r < 0) break;
    if (r > 0) {
      fax::AddChangeAtA0(d);
      d->a0 += uint32_t(r);
    }
    d->currentColour = 1;
    r = ReadColourRun(d, 1);
    if (r < 0) break;
    if (r > 0) {
      fax::AddChangeAtA0(d);
      d->a0 += uint32_t(r);
    }
  }
  if (r == RUN_ROW_FULL || r == CODE_EOL) {
    if (r == CODE_EOL) d->currentColour = 0;
    fax::AddChangeAtA0(d);
    CloseCodingLine(d);
    return;
  }
  if (r == CODE_END_OF_INPUT) {
    EndOfStripData(d);
    return;
  }
  RaiseError(ERR_FAX_CODE);
}

// ---- Two-dimensional rows

bool Qualifies(const ChangingElement* e, uint32_t a0, bool atRowStart) {
  return e->position > a0 || (e->position == 0 && atRowStart);
}

void FindB1B2(const CTiffDecoder* d, ReferenceScan* s, uint32_t* b1, uint32_t* b2) {
  const uint32_t width = d->imageWidth, a0 = d->a0, colour = d->currentColour;
  const bool start = s->atRowStart;
  s->atRowStart = false;
  if (s->begin == s->end) {  // no row closed yet: an all-white reference
    *b1 = *b2 = width;
    return;
  }
  const ChangingElement* c = s->cursor;
  if (c->position >= a0) {
    if (c->colour == colour) {
      if (c != s->begin && Qualifies(c - 1, a0, start)) {
        *b1 = c[-1].position;
        *b2 = c->position;
        s->cursor = c - 1;
        return;
      }
      ++c;
    } else if (c - s->begin >= 2 && Qualifies(c - 2, a0, start)) {
      *b1 = c[-2].position;
      *b2 = c[-1].position;
      s->cursor = c - 2;
      return;
    }
  }
  for (;; ++c) {
    if (c == s->end) {
      s->cursor = s->end - 1;
      *b1 = *b2 = width;
      return;
    }
    if (c->colour != colour && Qualifies(c, a0, start)) {
      *b1 = c->position;
      *b2 = c + 1 < s->end ? c[1].position : width;
      s->cursor = c;
      return;
    }
  }
}

void PlaceRun(CTiffDecoder* d, uint32_t colour, uint32_t n) {
  if (colour)
    fax::PlaceBlack(d, n);
  else
    fax::PlaceWhite(d, n);
}

// Pass and vertical modes: the run of a0's colour up to target.
void MoveTo(CTiffDecoder* d, uint32_t target, bool changeColour) {
  if (target > d->a0) {
    fax::AddChangeAtA0(d);
    uint32_t n = target - d->a0;
    d->a0 = target;
    PlaceRun(d, d->currentColour, n);
  }
  if (changeColour) d->currentColour ^= 1;
}

// A run code that ended the row inside horizontal mode, with currentColour
// the colour of that run.
void EndRowInHorizontal(CTiffDecoder* d, int32_t r) {
  switch (r) {
    case RUN_ROW_FULL:
    case CODE_EOL:
      // An EOL (Group 3) leaves the rest of the row in the run's colour.
      fax::AddChangeAtA0(d);
      if (d->pixelsLeft != 0) PlaceRun(d, d->currentColour, d->pixelsLeft);
      d->a0 = d->imageWidth;
      return;
    case CODE_END_OF_INPUT:
      d->a0 = d->imageWidth;
      EndOfStripData(d);
      return;
    default:
      RaiseError(ERR_FAX_CODE);
  }
}

void Horizontal(CTiffDecoder* d) {
  const uint32_t c = d->currentColour, other = c ^ 1;
  int32_t r = ReadColourRun(d, c);
  if (r == RUN_ROW_FULL) {
    // The first run filled the row; the second still has its code.
    fax::AddChangeAtA0(d);
    d->a0 = d->imageWidth;
    d->currentColour = other;
    ReadColourRun(d, other);
    d->currentColour = c;
    return;
  }
  if (r < 0) return EndRowInHorizontal(d, r);
  if (r > 0) {
    fax::AddChange(d, d->a0, c);
    d->a0 += uint32_t(r);
  }
  d->currentColour = other;
  r = ReadColourRun(d, other);
  if (r < 0) return EndRowInHorizontal(d, r);
  if (r > 0) {
    fax::AddChange(d, d->a0, other);
    d->a0 += uint32_t(r);
  }
  d->currentColour = c;
}

bool TwoDRow(CTiffDecoder* d) {
  const uint32_t width = d->imageWidth;
  ReferenceScan scan;
  fax::StartReference(d, &scan);
  d->a0 = 0;
  d->currentColour = 0;
  ClearCodingLine(d);

  while (d->a0 < width) {
    uint32_t b1, b2;
    FindB1B2(d, &scan, &b1, &b2);
    int32_t mode = fax::WalkFrom(d, ModeTable, 0);
    switch (mode) {
      case MODE_PASS:
        MoveTo(d, b2, false);
        break;
      case MODE_V0:
        MoveTo(d, b1, true);
        break;
      case MODE_VR1:
      case MODE_VR2:
      case MODE_VR3: {
        uint32_t shift = uint32_t(mode - MODE_VR1) + 1;
        MoveTo(d, b1 + shift >= width ? width : b1 + shift, true);
        break;
      }
      case MODE_VL1:
      case MODE_VL2:
      case MODE_VL3: {
        uint32_t shift = uint32_t(mode - MODE_VL1) + 1;
        MoveTo(d, b1 < shift ? 0 : b1 - shift, true);
        break;
      }
      case MODE_HORIZONTAL:
        Horizontal(d);
        break;
      case MODE_UNCOMPRESSED: {
        uint32_t rowsCompleted = 0;
        if (DecodeUncompressed(d, &rowsCompleted) < 0) {
          // Counted, even if empty; the strip ends at the next NextRow.
          d->a0 = width;
          d->stripRowsLeft = 1;
          break;
        }
        if (rowsCompleted == 0) break;
        // The strip's last row was completed and handed to NextRow: the row
        // position already stands after it and the reference line is that
        // row, so neither is moved or replaced again.
        if (d->stripRowsLeft == 0) return false;
        fax::StartReference(d, &scan);
        scan.atRowStart = d->a0 == 0;
        break;
      }
      default:
        // EOL, EOFB, an undefined extension, bits that form no mode, or the
        // end of the input: the row ends as it stands, and the strip too.
        d->a0 = width;
        EndOfStripData(d);
        break;
    }
  }
  CloseCodingLine(d);
  return true;
}

int32_t EolCode(CTiffDecoder* d) { return fax::ReadRunWalk(d, WhiteRunTable); }

}  // namespace

const fax::RowCoders fax::kBitwiseRows = {Runs, OneDRow, TwoDRow, EolCode};

void DecodeMhStripBitwise(CTiffDecoder* d) { fax::MhStrip(d, fax::kBitwiseRows); }
void DecodeGroup3StripBitwise(CTiffDecoder* d) { fax::Group3Strip(d, fax::kBitwiseRows); }
void DecodeGroup3TwoDStripBitwise(CTiffDecoder* d) { fax::Group3TwoDStrip(d, fax::kBitwiseRows); }
void DecodeGroup4StripBitwise(CTiffDecoder* d) { fax::Group4Strip(d, fax::kBitwiseRows); }

StripDecoder BitwiseStripDecoder(StripDecoder fast) {
  if (fast == DecodeMhStrip) return DecodeMhStripBitwise;
  if (fast == DecodeGroup3Strip) return DecodeGroup3StripBitwise;
  if (fast == DecodeGroup3TwoDStrip) return DecodeGroup3TwoDStripBitwise;
  if (fast == DecodeGroup4Strip) return DecodeGroup4StripBitwise;
  return nullptr;
}

bool IsBitwiseStripDecoder(StripDecoder decoder) {
  return decoder == DecodeMhStripBitwise || decoder == DecodeGroup3StripBitwise ||
         decoder == DecodeGroup3TwoDStripBitwise || decoder == DecodeGroup4StripBitwise;
}
