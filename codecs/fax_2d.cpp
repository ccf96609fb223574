// Two-dimensional fax rows (ITU-T T.4 section 4.2, T.6): Group 4 strips,
// Group 3 2-D strips, and uncompressed mode.
//
// The hard part is finding b1, the first change on the reference line right
// of a0 whose colour is opposite to a0's, and b2, the change after it. A
// cursor on the reference line only moves forward across a row, so a row
// costs time in proportion to its changes: after a vertical mode that put
// a1 left of b1, or after a pass, the new b1 can lie at most two elements
// before the cursor, so the search looks back at most that far before
// scanning on. At the row start a0 stands for an imaginary white pixel left
// of the row, which lets a change at position 0 (a row that starts black)
// serve as b1.
#include "codecs/bitinput.h"
#include "codecs/fax.h"
#include "codecs/fax_inline.h"
#include "filter/errors.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

namespace {

struct ReferenceScan {
  const ChangingElement* begin;
  const ChangingElement* end;     // one past the last element
  const ChangingElement* cursor;  // where the search for b1 resumes
  bool atRowStart;                // no mode code of the row read yet
};

void StartReference(const CTiffDecoder* d, ReferenceScan* s) {
  s->begin = s->cursor = d->referenceLine;
  s->end = s->begin + d->referenceCount;
  s->atRowStart = true;
}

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
  int32_t r = fax::ReadColourRun(d, c);
  if (r == RUN_ROW_FULL) {
    // The first run filled the row; the second still has its code.
    fax::AddChangeAtA0(d);
    d->a0 = d->imageWidth;
    d->currentColour = other;
    fax::ReadColourRun(d, other);
    d->currentColour = c;
    return;
  }
  if (r < 0) return EndRowInHorizontal(d, r);
  if (r > 0) {
    fax::AddChange(d, d->a0, c);
    d->a0 += uint32_t(r);
  }
  d->currentColour = other;
  r = fax::ReadColourRun(d, other);
  if (r < 0) return EndRowInHorizontal(d, r);
  if (r > 0) {
    fax::AddChange(d, d->a0, other);
    d->a0 += uint32_t(r);
  }
  d->currentColour = c;
}

// Closes the full row and begins the next one for uncompressed mode;
// false when the strip has no further row.
bool ContinueOnNextRow(CTiffDecoder* d, uint32_t* rowsCompleted) {
  CloseCodingLine(d);
  ++*rowsCompleted;
  if (!NextRow(d)) return false;
  BeginRow(d);
  d->a0 = 0;
  d->pixelsLeft = d->imageWidth;
  ClearCodingLine(d);
  return true;
}

}  // namespace

int32_t DecodeUncompressed(CTiffDecoder* d, uint32_t* rowsCompleted) {
  for (;;) {
    int32_t v = ReadCode(d, UncompressedTable);
    if (v < 0) return v;
    uint32_t whites = uint32_t(v & UNC_WHITES);
    while (whites > 0) {
      uint32_t n = whites < d->pixelsLeft ? whites : d->pixelsLeft;
      whites -= n;
      if (n > 0) {
        fax::PlaceWhite(d, n);
        fax::AddChange(d, d->a0, 0);
        d->a0 += n;
        if (whites == 0) break;
      }
      // The row is full: the whites flow on into the next row.
      if (!ContinueOnNextRow(d, rowsCompleted)) return 0;
    }
    if (v & UNC_BLACK) {
      if (d->pixelsLeft == 0 && !ContinueOnNextRow(d, rowsCompleted)) return 0;
      fax::PlaceBlack(d, 1);
      fax::AddChange(d, d->a0, 1);
      d->a0 += 1;
    }
    if (v & (UNC_EXIT_WHITE | UNC_EXIT_BLACK)) {
      d->currentColour = (v & UNC_EXIT_BLACK) ? 1 : 0;
      return 0;
    }
  }
}

bool DecodeTwoDRow(CTiffDecoder* d) {
  const uint32_t width = d->imageWidth;
  ReferenceScan scan;
  StartReference(d, &scan);
  d->a0 = 0;
  d->currentColour = 0;
  ClearCodingLine(d);

  while (d->a0 < width) {
    uint32_t b1, b2;
    FindB1B2(d, &scan, &b1, &b2);
    int32_t mode = fax::ReadCodeWith(d, ModeTable, ModeLookup);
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
        StartReference(d, &scan);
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

void DecodeGroup3TwoDStrip(CTiffDecoder* d) {
  for (;;) {
    // An EOL that ended the previous row early serves as this row's.
    if (!(d->flags & DF_EOL_SEEN)) {
      int32_t r = ReadEolCode(d);
      if (r == CODE_END_OF_INPUT) return;
      if (r != CODE_EOL) RaiseError(ERR_FAX_CODE);
    }
    if (!NextBit(d)) return;
    bool oneD = CurrentBit(d);
    BeginRow(d);
    d->pixelsLeft = d->imageWidth;
    d->flags &= ~DF_EOL_SEEN;
    if (oneD) {
      DecodeOneDRow(d);
    } else if (!DecodeTwoDRow(d)) {
      return;
    }
    if (!NextRow(d)) return;
  }
}

void DecodeGroup4Strip(CTiffDecoder* d) {
  // An imaginary all-white row above the strip's first.
  d->referenceLine[0] = {0, 0};
  d->referenceLine[1] = {d->imageWidth, 1};
  d->referenceCount = 2;
  do {
    BeginRow(d);
    d->pixelsLeft = d->imageWidth;
    d->flags &= ~DF_EOL_SEEN;
    if (!DecodeTwoDRow(d)) return;
  } while (NextRow(d));
}
