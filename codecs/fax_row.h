// The row state of the fax row decoders: the changing-element lines, the
// reference scan, the fast decoders' RowState and its run reader, and the
// row coders that the strip framing runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codecs/always_inline.h"
#include "codecs/fax.h"
#include "codecs/fax_bits.h"
#include "codecs/fax_run_codes.h"
#include "codecs/fax_writer.h"
#include "tiff/decoder.h"

namespace fax {

// ---- Changing elements

// A change to colour c at position, recorded at the end of a coding line
// unless the line's last element (colour last, 2 for none) already has
// colour c, or the line has grown to limit. Changes are recorded at
// strictly rising positions below the row's width, so a line never holds
// more than width + 1 of them; limit, the line's start plus the width,
// keeps that bound for any input too. The element is written in any case,
// without a branch (the line has room past the bound, codecs/fax_lines.cpp)
// and counted when it is new.
static_assert(sizeof(ChangingElement) == 8 && offsetof(ChangingElement, colour) == 4,
              "element layout");
ALWAYS_INLINE void AppendChange(ChangingElement*& end, const ChangingElement* limit,
                                uint32_t& last, uint32_t position, uint32_t c) {
  const uint64_t element = uint64_t(c) << 32 | position;  // {position, colour}, little-endian
  std::memcpy(end, &element, sizeof element);
  const uint32_t add = uint32_t(c != last) & uint32_t(end <= limit);
  end += add;
  last = add ? c : last;
}

// The same on the decoder's fields.
inline void AddChange(CTiffDecoder* d, uint32_t position, uint32_t colour) {
  ChangingElement* end = d->codingLine + d->codingCount;
  uint32_t last = d->codingCount ? end[-1].colour : 2;
  AppendChange(end, d->codingLine + d->imageWidth, last, position, colour);
  d->codingCount = uint32_t(end - d->codingLine);
}

inline void AddChangeAtA0(CTiffDecoder* d) { AddChange(d, d->a0, d->currentColour); }

}  // namespace fax

// Every row starts an empty coding line and ends by closing it, so both
// are inline.
inline void ClearCodingLine(CTiffDecoder* d) { d->codingCount = 0; }

// The coding line, ended at the row's width in the colour after its last
// element's, becomes the reference line; the old reference line's storage
// becomes the coding line.
inline void CloseCodingLine(CTiffDecoder* d) {
  uint32_t count = d->codingCount;
  if (count == 0 || d->codingLine[count - 1].position < d->imageWidth) {
    uint32_t colour = count != 0 && d->codingLine[count - 1].colour == 1 ? 0 : 1;
    d->codingLine[count] = {d->imageWidth, colour};
    ++count;
  }
  ChangingElement* finished = d->codingLine;
  d->codingLine = d->referenceLine;
  d->referenceLine = finished;
  d->referenceCount = count;
  d->codingCount = 0;
}

namespace fax {

// ---- The reference line, shared by both row decoders

struct ReferenceScan {
  const ChangingElement* begin;
  const ChangingElement* end;     // one past the last element
  const ChangingElement* cursor;  // where the search for b1 resumes
  bool atRowStart;                // no mode code of the row read yet
};

inline void StartReference(const CTiffDecoder* d, ReferenceScan* s) {
  s->begin = s->cursor = d->referenceLine;
  s->end = s->begin + d->referenceCount;
  s->atRowStart = true;
}

// The row state of the fast row decoders: a row being decoded with its
// state in local variables, the bit buffer, a0 and the colour, the output
// position and the coding line. Load takes it from the decoder, Store puts
// it back; every call that reads the decoder's row state is preceded by
// Store and followed by Load, so the decoder's fields mean what they always
// mean. Where the next pixel lies is kept by one of two bookkeepings (the
// Position parameter), which Load and Store translate to and from the
// decoder's pixelsLeft and output position:
//
// CountedPixels, for one-dimensional rows: pixelsLeft counts down as runs
// are placed, and the next pixel lies at bit origin - pixelsLeft of
// out.base.
struct CountedPixels {
  uint32_t pixelsLeft;
  uint64_t origin;  // outBitPos + pixelsLeft at Load

  ALWAYS_INLINE void Load(const CTiffDecoder* d) {
    pixelsLeft = d->pixelsLeft;
    origin = uint64_t(d->outBitPos) + pixelsLeft;
  }
  ALWAYS_INLINE uint64_t Next(uint32_t) const { return origin - pixelsLeft; }
  ALWAYS_INLINE uint32_t Left(uint32_t, uint32_t) const { return pixelsLeft; }
  ALWAYS_INLINE void Placed(uint32_t n) { pixelsLeft -= n; }
};

// PixelsAtA0, for two-dimensional rows: across the modes of a row the
// pixels placed are always a0 (pixelsLeft is the width - a0), so a0 alone
// gives the output position: pixel a0 lies at bit origin + a0 of out.base.
// a0 is moved by the caller.
struct PixelsAtA0 {
  uint64_t origin;  // outBitPos - a0 at Load, modulo 2^64

  ALWAYS_INLINE void Load(const CTiffDecoder* d) { origin = uint64_t(d->outBitPos) - d->a0; }
  ALWAYS_INLINE uint64_t Next(uint32_t a0) const { return origin + a0; }
  ALWAYS_INLINE uint32_t Left(uint32_t a0, uint32_t width) const { return width - a0; }
  ALWAYS_INLINE void Placed(uint32_t) {}
};

template <typename Position>
struct RowState {
  BitBuffer in;
  uint32_t a0, colour, width;
  RowOutput out;
  Position pos;
  ChangingElement* line;       // the coding line
  ChangingElement* lineEnd;    // one past its last element
  const ChangingElement* lineLimit;  // the end it may grow to (AppendChange)
  uint32_t last;               // colour of its last element; 2 for none

  ALWAYS_INLINE void Load(CTiffDecoder* d) {
    in.Load(d);
    a0 = d->a0;
    colour = d->currentColour;
    width = d->imageWidth;
    out.Start(d);
    pos.Load(d);
    line = d->codingLine;
    lineEnd = line + d->codingCount;
    lineLimit = line ? line + width : nullptr;  // one-dimensional strips have no lines
    last = d->codingCount ? lineEnd[-1].colour : 2;
  }

  // Load at the start of a two-dimensional row, whose fields are known: a0
  // at 0 in white and the coding line empty. The bit buffer is not loaded:
  // the caller loaded it from the decoder and it reads on from row to row.
  ALWAYS_INLINE void LoadRowStart(CTiffDecoder* d) {
    a0 = 0;
    colour = 0;
    width = d->imageWidth;
    out.Start(d);
    pos.origin = d->outBitPos;
    line = d->codingLine;
    lineEnd = line;
    lineLimit = line + width;
    last = 2;
  }

  ALWAYS_INLINE void Store(CTiffDecoder* d) const {
    in.Store(d);
    StoreRow(d);
  }

  // Store but for the bit input, which the caller's buffer carries on.
  ALWAYS_INLINE void StoreRow(CTiffDecoder* d) const {
    d->a0 = a0;
    d->currentColour = colour;
    d->pixelsLeft = PixelsLeft();
    out.StoreAt(d, pos.Next(a0));
    d->codingCount = uint32_t(lineEnd - line);
  }

  ALWAYS_INLINE uint32_t PixelsLeft() const { return pos.Left(a0, width); }

  ALWAYS_INLINE void AddChange(uint32_t position, uint32_t c) {
    AppendChange(lineEnd, lineLimit, last, position, c);
  }

  // n pixels (at most PixelsLeft()) of colour c at the output position.
  ALWAYS_INLINE void Place(uint32_t c, uint32_t n) {
    if (c && n) out.Black(pos.Next(a0), pos.Next(a0) + n);
    pos.Placed(n);
  }
};

using OneDRowState = RowState<CountedPixels>;
using TwoDRowState = RowState<PixelsAtA0>;

// CloseCodingLine after s.Store, from the row state's own copy of the line's
// end and last colour rather than the decoder's fields read back.
ALWAYS_INLINE void CloseCodingLine(CTiffDecoder* d, const TwoDRowState& s) {
  ChangingElement* end = s.lineEnd;
  if (end == s.line || end[-1].position < s.width) {
    *end = {s.width, s.last == 1 ? 0u : 1u};
    ++end;
  }
  d->codingLine = d->referenceLine;
  d->referenceLine = s.line;
  d->referenceCount = uint32_t(end - s.line);
  d->codingCount = 0;
}

// A run of colour c read and placed at the output position (a0 is not
// moved): its length, RUN_ROW_FULL when it reaches the end of the row (the
// rest of a longer run is dropped), or the special result.
template <typename Position>
ALWAYS_INLINE int32_t ReadColourRun(CTiffDecoder* d, RowState<Position>& s, uint32_t c,
                                    const FastCode* table) {
  const uint32_t pixelsLeft = s.PixelsLeft();
  int32_t r = TakeRunCodes(s.in, table);
  if (r < 0) r = SpecialRunCodeFast(d, s.in, r, pixelsLeft);
  if (r <= 0) return r;
  uint32_t n = uint32_t(r);
  if (n >= pixelsLeft) {
    n = pixelsLeft;
    r = RUN_ROW_FULL;
  }
  s.Place(c, n);
  return r;
}

// ---- Row coders: the strip framing of codecs/fax_1d.cpp and
// codecs/fax_2d.cpp runs on the fast row decoders, and in the tests on the
// bit-by-bit reference (tests/harness/fax_bitwise.cpp).

struct RowCoders {
  int32_t (*runs)(CTiffDecoder* d);  // alternating runs of an MH or Group 3 1-D row
  void (*oneDRow)(CTiffDecoder* d);  // DecodeOneDRow
  bool (*twoDRow)(CTiffDecoder* d);  // DecodeTwoDRow
  int32_t (*eolCode)(CTiffDecoder* d);  // ReadEolCode
};

extern const RowCoders kFastRows;  // codecs/fax_1d.cpp

void MhStrip(CTiffDecoder* d, const RowCoders& rows);
void Group3Strip(CTiffDecoder* d, const RowCoders& rows);
void Group3TwoDStrip(CTiffDecoder* d, const RowCoders& rows);  // codecs/fax_2d.cpp
void Group4Strip(CTiffDecoder* d, const RowCoders& rows);

}  // namespace fax
