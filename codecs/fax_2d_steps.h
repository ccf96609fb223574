// The steps of a two-dimensional row that the row decoder
// (codecs/fax_2d.cpp) shares with the tests' bit-by-bit reference
// (tests/harness/fax_bitwise.cpp): the reference line's sentinels, the
// mode target, the b1 search, uncompressed mode's return to the row and
// horizontal mode.
//
// Horizontal mode works on either row's state (the Row parameter): a0,
// colour and width; AddChange(position, colour) on the coding line;
// Place(colour, n), n pixels from a0 on, a0 left for the caller to move;
// Store(d), the state written back into the decoder before the strip ends
// or an error is raised; and a ReadColourRun(d, row, colour, table) found
// beside the row's type, which reads a run, places it and returns its
// length, RUN_ROW_FULL when it reaches the end of the row, or the special
// result.
#pragma once

#include <cstdint>

#include "codecs/fax.h"
#include "codecs/fax_row.h"
#include "filter/errors.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

namespace fax {

// The target of a pass or vertical mode (kModeMoves): base, b1 or b2,
// moved by shift and clamped to the row.
ALWAYS_INLINE uint32_t ModeTarget(uint32_t base, int32_t shift, uint32_t width) {
  const int64_t t = int64_t(base) + shift;
  return uint32_t(t < 0 ? 0 : t > int64_t(width) ? width : t);
}

// Three elements at the row's width after the reference line's last, in
// alternating colours, so that the search for b1 and b2 needs no test for
// the line's end: it stops at the first of them it meets, which stands for
// "no change" as the end of the line does.
ALWAYS_INLINE void AddSentinels(CTiffDecoder* d, uint32_t width) {
  ChangingElement* end = d->referenceLine + d->referenceCount;
  // An empty line (no row closed yet) stands for an all-white one.
  const uint32_t last = d->referenceCount ? end[-1].colour : 0;
  end[0] = {width, last ^ 1};
  end[1] = {width, last};
  end[2] = {width, last ^ 1};
}

// An element that can be b1 for a0: right of it, or at 0 while a0 stands
// for the imaginary white pixel before the row's first.
ALWAYS_INLINE bool Qualifies(const ChangingElement* e, uint32_t a0, bool atRowStart) {
  return e->position > a0 || (e->position == 0 && atRowStart);
}

// b1 and b2 for a0 and colour, from the cursor on; the row decoder takes
// it for the first mode of a row, the bit-by-bit reference for every mode.
inline void FindB1B2(ReferenceScan& s, uint32_t width, uint32_t a0, uint32_t colour, uint32_t* b1,
                     uint32_t* b2) {
  const bool start = s.atRowStart;
  s.atRowStart = false;
  if (s.begin == s.end) {  // no row closed yet: an all-white reference
    *b1 = *b2 = width;
    return;
  }
  const ChangingElement* c = s.cursor;
  if (c->position >= a0) {
    if (c->colour == colour) {
      if (c != s.begin && Qualifies(c - 1, a0, start)) {
        *b1 = c[-1].position;
        *b2 = c->position;
        s.cursor = c - 1;
        return;
      }
      ++c;
    } else if (c - s.begin >= 2 && Qualifies(c - 2, a0, start)) {
      *b1 = c[-2].position;
      *b2 = c[-1].position;
      s.cursor = c - 2;
      return;
    }
  }
  for (;; ++c) {
    if (c == s.end) {
      s.cursor = s.end - 1;
      *b1 = *b2 = width;
      return;
    }
    if (c->colour != colour && Qualifies(c, a0, start)) {
      *b1 = c->position;
      *b2 = c + 1 < s.end ? c[1].position : width;
      s.cursor = c;
      return;
    }
  }
}

// The same search once the row's first mode is read, for the fast row
// decoder's general step and fast loop: the element that is b1, from the
// cursor e on, stepping over the elements of a0's colour. The cursor
// stands on the previous b1 (or the last element when there was none), and
// since a line's positions rise strictly and its colours alternate, every
// element two or more before it lies at or left of the previous a0, which
// a0 has not gone below: the first candidate is the cursor's neighbour
// before it when the cursor has a0's colour, else the cursor itself, and
// from there every second element.
ALWAYS_INLINE const ChangingElement* StepToB1(const ChangingElement* e,
                                              const ChangingElement* begin, uint32_t a0,
                                              uint32_t colour) {
  if (e->colour == colour) e = e != begin ? e - 1 : e + 1;
  // The sentinels at the line's end (AddSentinels) stop the search: a0 is
  // below the row's width here.
  while (e->position <= a0) e += 2;
  return e;
}

// b1 and b2 by StepToB1, the cursor moved to b1.
ALWAYS_INLINE void FindB1B2After(ReferenceScan& s, uint32_t a0, uint32_t colour, uint32_t* b1,
                                 uint32_t* b2) {
  const ChangingElement* e = StepToB1(s.cursor, s.begin, a0, colour);
  s.cursor = e;
  *b1 = e->position;
  *b2 = e[1].position;
}

// Uncompressed mode entered inside a two-dimensional row, on the decoder's
// fields (the row state stored): its codes may complete rows and go on in
// the next, for which the reference scan is started again on the row just
// closed. How the row goes on after it:
enum class UncompressedEnd {
  kRowGoesOn,  // at a0 in the colour the exit gave
  kRowEnds,    // the input ended or was invalid: the row is counted as it
               // stands (a0 at the width) and the strip ends after it
  kStripDone,  // the strip's last row was completed and handed to NextRow
};
UncompressedEnd UncompressedMode(CTiffDecoder* d, ReferenceScan& scan);  // codecs/fax_2d.cpp

// A run code that ended the row inside horizontal mode, with s.colour the
// colour of that run. False when the strip ends here (the row is stored).
template <typename Row>
ALWAYS_INLINE bool EndRowInHorizontal(CTiffDecoder* d, Row& s, int32_t r) {
  switch (r) {
    case RUN_ROW_FULL:  // the run has filled the row from a0 on
      s.AddChange(s.a0, s.colour);
      s.a0 = s.width;
      return true;
    case CODE_EOL:
      // An EOL (Group 3) leaves the rest of the row in the run's colour.
      s.AddChange(s.a0, s.colour);
      s.Place(s.colour, s.width - s.a0);
      s.a0 = s.width;
      return true;
    case CODE_END_OF_INPUT:
      s.Store(d);
      d->a0 = s.width;
      EndOfStripData(d);
      return false;
    default:
      s.Store(d);
      RaiseError(ERR_FAX_CODE);
  }
}

// Horizontal mode; false when the strip ends inside it (the row is stored).
template <typename Row>
ALWAYS_INLINE bool Horizontal(CTiffDecoder* d, Row& s) {
  const uint32_t c = s.colour, other = c ^ 1;
  const FastCode* first = c ? kFastCodes.black : kFastCodes.white;
  const FastCode* second = c ? kFastCodes.white : kFastCodes.black;
  int32_t r = ReadColourRun(d, s, c, first);
  if (r == RUN_ROW_FULL) {
    // The first run filled the row; the second still has its code.
    s.AddChange(s.a0, c);
    s.a0 = s.width;
    s.colour = other;
    ReadColourRun(d, s, other, second);
    s.colour = c;
    return true;
  }
  if (r < 0) return EndRowInHorizontal(d, s, r);
  if (r > 0) {
    s.AddChange(s.a0, c);
    s.a0 += uint32_t(r);
  }
  s.colour = other;
  r = ReadColourRun(d, s, other, second);
  if (r < 0) return EndRowInHorizontal(d, s, r);
  if (r > 0) {
    s.AddChange(s.a0, other);
    s.a0 += uint32_t(r);
  }
  s.colour = c;
  return true;
}

}  // namespace fax

