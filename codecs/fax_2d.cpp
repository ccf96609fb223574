// Two-dimensional fax rows (ITU-T T.4 section 4.2, T.6): Group 4 strips,
// Group 3 2-D strips (uncompressed mode: codecs/fax_uncompressed.cpp).
//
// The hard part is finding b1, the first change on the reference line right
// of a0 whose colour is opposite to a0's, and b2, the change after it. A
// cursor on the reference line only moves forward across a row, so a row
// costs time in proportion to its changes. The cursor stays on the last b1
// found; since a line's positions rise strictly and its colours alternate,
// and a0 never moves left within a row, every element two or more before
// the cursor lies at or left of a0, so the next b1 is the cursor's
// neighbour before it or an element after it of the colour opposite to
// a0's. At the row start a0 stands for an imaginary white pixel left of
// the row, which lets a change at position 0 (a row that starts black)
// serve as b1. Both searches, the first of a row (FindB1B2, which the
// tests' bit-by-bit reference takes for every mode) and the later ones
// (StepToB1), live in codecs/fax_2d_steps.h. Three sentinel elements at
// the row's width after the line's last spare the later searches any test
// for the line's end.
//
// DecodeTwoDRow keeps the row in a RowState (TwoDRowState), reads mode and
// run codes whole by table, takes pass and vertical modes in one branch-free
// step and places runs by 64-bit words; what is rare (uncompressed mode, a
// run code that ends the row, the end of the strip) goes through the
// decoder's fields, written back before and loaded again after. While an
// image is converted, the modes the fast loop can take (most of them) run in
// ModesFastLoop, a loop with the row's state in registers that reads a
// horizontal mode's two short run codes by one look-up, and hands every other
// mode, whole, to the general step. Every two-dimensional row is decoded this
// way, the first of a Group 3 image (which has no reference line yet: the
// search gives b1 and b2 at the row's end, as for an all-white one) included.
#include <cstddef>
#include <cstring>

#include "codecs/bitinput.h"
#include "codecs/fax.h"
#include "codecs/fax_2d_steps.h"
#include "codecs/fax_row.h"
#include "filter/errors.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

namespace {

using fax::AddSentinels;
using fax::FindB1B2;
using fax::FindB1B2After;
using fax::StepToB1;
using fax::Horizontal;
using fax::ReferenceScan;

using TwoDRow = fax::TwoDRowState;

// The run of a0's colour up to target, for pass and vertical modes.
ALWAYS_INLINE void MoveTo(TwoDRow& s, uint32_t target) {
  if (target > s.a0) {
    s.AddChange(s.a0, s.colour);
    s.Place(s.colour, target - s.a0);
    s.a0 = target;
  }
}

// A pass or vertical mode: from b1 or b2 (base) moved by shift and clamped
// to the row, then the colour changes when flip is 1.
ALWAYS_INLINE void Move(TwoDRow& s, uint32_t base, int32_t shift, uint32_t flip) {
  MoveTo(s, fax::ModeTarget(base, shift, s.width));
  s.colour ^= flip;
}

// Bits that a mode taken by ModesFastLoop may use at most: a horizontal mode
// code and four codes of the first level of the run tables.
constexpr uint32_t kFastLoopModeBits = 3 + 4 * kRunLookupBits;

// Where ModesFastLoop places pixels: bit `at + a0` of `words` is pixel a0, and
// black runs that start below a0Limit have the word they start in and the
// one after it inside the buffer.
struct FastOutput {
  uint8_t* words;
  uint64_t at;
  uint64_t wordLimit;
  uint32_t a0Limit;
};

// A horizontal mode for ModesFastLoop, out of its loop so that the loop keeps
// its state in registers: the bits after the mode code and the pixels of the
// row in, the two runs and the bits of their codes out. False, with nothing
// written, when the mode is not one for the fast loop.
struct HorizontalRuns {
  uint64_t bits;  // from the first run's code on
  uint32_t a0, colour, width;
  uint32_t n1, n2, used;
};

__attribute__((noinline)) bool HorizontalFastLoop(HorizontalRuns& h, const FastOutput& out) {
  uint64_t t = h.bits;
  uint32_t used = 0, n1, n2;
  // Most pairs of runs are two short codes, which one look-up reads.
  const uint32_t pair =
      (h.colour ? kRunPairs.blackWhite : kRunPairs.whiteBlack)[t >> (64 - kPairLookupBits)];
  if (pair != 0) {
    n1 = pair & 63;
    n2 = (pair >> 6) & 63;
    used = pair >> 12;
  } else if (!fax::SimpleRun(h.colour ? kFastCodes.black : kFastCodes.white, t, used, n1) ||
             !fax::SimpleRun(h.colour ? kFastCodes.white : kFastCodes.black, t, used, n2)) {
    return false;
  }
  if (n1 + n2 >= h.width - h.a0) return false;  // a run that reaches the row's end
  const uint32_t from = h.colour ? h.a0 : h.a0 + n1, n = h.colour ? n1 : n2;
  if (n != 0 && !fax::BlackInWords(out.words, out.wordLimit, out.at + from, n)) return false;
  h.n1 = n1;
  h.n2 = n2;
  h.used = used;
  return true;
}

// A black run longer than 64 pixels for ModesFastLoop; false, with nothing
// written, when it reaches past the last whole word of the buffer.
__attribute__((noinline)) bool LongBlack(const FastOutput& out, uint32_t a0, uint32_t n) {
  return fax::BlackInWords(out.words, out.wordLimit, out.at + a0, n);
}

// The modes of a row while the fast loop can take them: pass, vertical and
// horizontal modes whose codes lie in the bits held and whose runs end inside
// the row, while the row buffer ahead is zero and the words touched lie
// inside it. The row's state is copied into locals, so that it stays in
// registers, and put back at the end; every mode is taken whole or not at
// all, so that the first one it leaves is read by the general step from the
// same state. b1 and b2 are read at the cursor, which stands on b1. True when
// the row is full. Aligned to a cache line, since this loop carries most of
// the two-dimensional decoding: without it, its speed moved by 1 to 3% with
// the size of the code linked before it.
template <bool Reversed>
__attribute__((noinline, aligned(64))) bool ModesFastLoop(TwoDRow& s, ReferenceScan& scan) {
  // The bit buffer's working fields only, each read and written back in its
  // own size: a copy of the whole buffer, loaded by wider moves than the
  // stores of its fields just before, would wait for those stores.
  fax::BitBuffer in;
  in.bits = s.in.bits;
  in.count = s.in.count;
  in.left = s.in.left;
  in.in = s.in.in;
  in.reversed = Reversed;
  uint32_t a0 = s.a0, colour = s.colour;
  const uint32_t width = s.width;
  // The coding line by its end, which may grow up to lineLimit.
  ChangingElement* lineEnd = s.lineEnd;
  const ChangingElement* const lineLimit = s.lineLimit;
  uint32_t last = s.last;
  const ChangingElement* e = scan.cursor;
  const ChangingElement* const begin = scan.begin;
  FastOutput out;
  out.words = s.out.words;
  out.at = s.pos.origin + s.out.skew;
  out.wordLimit = s.out.wordLimit;
  const uint64_t lastStart = out.wordLimit >= 64 ? out.wordLimit - 64 : 0;
  out.a0Limit = lastStart <= out.at ? 0
                : lastStart - out.at >= width ? width
                                              : uint32_t(lastStart - out.at);
  uint8_t* const words = out.words;
  const uint64_t at = out.at;
  const uint32_t a0Limit = out.a0Limit;
  bool full = false;
  auto addChange = [&](uint32_t position, uint32_t c) __attribute__((always_inline)) {
    fax::AppendChange(lineEnd, lineLimit, last, position, c);
  };
  for (;;) {
    if (__builtin_expect(in.count < fax::kLongestCode, 0)) {
      if (in.left < 8) break;
      in.Refill();
    }
    const ModeStep m = kModeSteps.step[in.bits >> (64 - kModeLookupBits)];
    if (__builtin_expect(m.bits != 0, 1)) {
      // Pass or vertical mode, as Move: b2 or b1 moved by shift.
      const uint32_t target = fax::ModeTarget(e[m.fromB2].position, m.shift, width);
      if (target > a0) {
        if (colour) {
          if (__builtin_expect(a0 >= a0Limit, 0)) break;
          const uint32_t n = target - a0;
          if (__builtin_expect(n <= 64, 1)) {
            fax::OrShortBlack(words, at + a0, n);
          } else if (!LongBlack(out, a0, n)) {
            break;
          }
        }
        addChange(a0, colour);
        a0 = target;
      }
      in.Skip(m.bits);
      colour ^= m.flip;
    } else if ((in.bits >> 61) == 1) {  // 001: horizontal mode
      if (in.count < kFastLoopModeBits) {
        if (in.left < 8) break;
        in.Refill();
      }
      HorizontalRuns h;
      h.bits = in.bits << 3;
      h.a0 = a0;
      h.colour = colour;
      h.width = width;
      if (!HorizontalFastLoop(h, out)) break;
      in.Skip(3 + h.used);
      if (h.n1 != 0) {
        addChange(a0, colour);
        a0 += h.n1;
      }
      if (h.n2 != 0) {
        addChange(a0, colour ^ 1);
        a0 += h.n2;
      }
    } else {
      break;
    }
    if (a0 >= width) {
      full = true;
      break;
    }
    e = StepToB1(e, begin, a0, colour);
  }
  s.in.bits = in.bits;
  s.in.count = in.count;
  s.in.left = in.left;
  s.in.in = in.in;
  s.a0 = a0;
  s.colour = colour;
  s.lineEnd = lineEnd;
  s.last = last;
  scan.cursor = e;
  return full;
}

// ModesFastLoop for the row, when the cursor stands on b1 and b2 follows it
// (as it does after every search but the first of a row with no reference
// line, which the general step takes). b1 and b2 are brought up to date.
ALWAYS_INLINE bool ModesFastLoopOf(TwoDRow& s, ReferenceScan& scan, uint32_t& b1, uint32_t& b2) {
  if (scan.cursor->position != b1 || scan.cursor[1].position != b2) return false;
  const bool full = s.in.reversed ? ModesFastLoop<true>(s, scan) : ModesFastLoop<false>(s, scan);
  b1 = scan.cursor->position;
  b2 = scan.cursor[1].position;
  return full;
}

// A row coded as the one bit of V0 under an all-white reference line (the
// line of an all-white row or of the imaginary row above a Group 4 strip)
// is all white: b1 is the row's end, so V0 ends the row without a pixel.
// Such rows (the margins of a page, the white tiles of a tiled one) take
// the bit and leave the decoder as the general step would, the reference
// line as it is, since the coding line would come out equal to it. False,
// with nothing read, for any other row.
ALWAYS_INLINE bool TakeWhiteRow(CTiffDecoder* d, fax::BitBuffer& in, uint32_t width) {
  const ChangingElement* r = d->referenceLine;
  if (d->referenceCount != 2 || width == 0 || r[0].position != 0 || r[0].colour != 0 ||
      r[1].position != width || r[1].colour != 1)
    return false;
  if (in.count == 0) in.Refill();
  if (in.count == 0 || !(in.bits >> 63)) return false;
  in.Skip(1);
  // As RowState::StoreRow after V0 moved a0 to the row's end: no pixels
  // left, the colour changed, the output position at the row's end or the
  // buffer's, whichever comes first, and the coding line closed.
  const uint64_t room = uint64_t(RowBufferEnd(d) - d->writePos) * 8;
  const uint64_t at = uint64_t(d->outBitPos) + width < room ? uint64_t(d->outBitPos) + width : room;
  d->writePos += at / 8;
  d->outBitPos = uint32_t(at % 8);
  d->a0 = width;
  d->currentColour = 1;
  d->pixelsLeft = 0;
  d->codingCount = 0;
  return true;
}

// A two-dimensional row (as DecodeTwoDRow) in the row state s, whose bit
// buffer the caller has loaded from the decoder's bit input and which
// carries on from row to row: the decoder's bit input fields are left as
// they were until the caller stores the buffer, except where the row ends
// in a way that goes through them (the end of the strip, uncompressed
// mode), after which the buffer is loaded from them again, so that storing
// it changes nothing.
ALWAYS_INLINE bool TwoDRowOn(CTiffDecoder* d, TwoDRow& s) {
  const uint32_t width = d->imageWidth;
  if (TakeWhiteRow(d, s.in, width)) return true;
  ReferenceScan scan;
  fax::StartReference(d, &scan);
  AddSentinels(d, width);
  d->a0 = 0;
  d->currentColour = 0;
  ClearCodingLine(d);
  s.LoadRowStart(d);

  // The first mode of the row takes the search that knows the row start,
  // the others the quicker one.
  uint32_t b1, b2;
  FindB1B2(scan, width, s.a0, s.colour, &b1, &b2);
  for (;;) {
    if (s.out.zeroAhead && ModesFastLoopOf(s, scan, b1, b2)) break;
    // Pass and vertical modes in one way, straight from the first level of
    // the mode table: a target from b1 or b2, then the colour changes for
    // the vertical ones. Every other code, and a code that the bits left
    // in the strip may not hold, takes the general reader.
    if (__builtin_expect(s.in.count < fax::kLongestCode, 0)) s.in.Refill();
    const ModeStep m = kModeSteps.step[s.in.bits >> (64 - kModeLookupBits)];
    if (__builtin_expect(m.bits != 0 && m.bits <= s.in.count, 1)) {
      s.in.Skip(m.bits);
      Move(s, m.fromB2 ? b2 : b1, m.shift, m.flip);
      if (s.a0 >= width) break;
      FindB1B2After(scan, s.a0, s.colour, &b1, &b2);
      continue;
    }
    const int32_t mode = fax::TakeCode(s.in, kFastCodes.modes, kModeLookupBits);
    if (IsModeMove(mode)) {
      const ModeMove mv = kModeMoves[mode];
      Move(s, mv.fromB2 ? b2 : b1, mv.shift, mv.flip);
    } else if (mode == MODE_HORIZONTAL) {
      if (!Horizontal(d, s)) {
        CloseCodingLine(d);
        s.in.Load(d);
        return true;
      }
    } else if (mode == MODE_UNCOMPRESSED) {
      s.Store(d);
      const fax::UncompressedEnd end = fax::UncompressedMode(d, scan);
      if (end != fax::UncompressedEnd::kRowGoesOn) {
        s.in.Load(d);
        if (end == fax::UncompressedEnd::kStripDone) return false;
        CloseCodingLine(d);
        return true;
      }
      s.Load(d);
      if (scan.atRowStart && s.a0 < width) {
        FindB1B2(scan, width, s.a0, s.colour, &b1, &b2);
        continue;
      }
    } else {
      // EOL, EOFB, an undefined extension, bits that form no mode, or the
      // end of the input: the row ends as it stands, and the strip too.
      s.Store(d);
      d->a0 = width;
      EndOfStripData(d);
      CloseCodingLine(d);
      s.in.Load(d);
      return true;
    }
    if (s.a0 >= width) break;
    FindB1B2After(scan, s.a0, s.colour, &b1, &b2);
  }
  s.StoreRow(d);
  fax::CloseCodingLine(d, s);
  return true;
}

// A Group 4 strip: an imaginary all-white row above its first, then rows
// until the strip's rows are done; row(d) decodes one and is false when the
// strip is finished. Shared by the fast rows and the reference rows.
template <typename Row>
ALWAYS_INLINE void Group4Rows(CTiffDecoder* d, Row row) {
  d->referenceLine[0] = {0, 0};
  d->referenceLine[1] = {d->imageWidth, 1};
  d->referenceCount = 2;
  do {
    BeginRow(d);
    d->pixelsLeft = d->imageWidth;
    d->flags &= ~DF_EOL_SEEN;
    if (!row(d)) return;
  } while (NextRow(d));
}

}  // namespace

bool DecodeTwoDRow(CTiffDecoder* d) {
  TwoDRow s;
  s.in.Load(d);
  const bool goesOn = TwoDRowOn(d, s);
  s.in.Store(d);
  return goesOn;
}

void fax::Group3TwoDStrip(CTiffDecoder* d, const RowCoders& rows) {
  for (;;) {
    // An EOL that ended the previous row early serves as this row's.
    if (!(d->flags & DF_EOL_SEEN)) {
      int32_t r = rows.eolCode(d);
      if (r == CODE_END_OF_INPUT) return;
      if (r != CODE_EOL) RaiseError(ERR_FAX_CODE);
    }
    if (!NextBit(d)) return;
    bool oneD = CurrentBit(d);
    BeginRow(d);
    d->pixelsLeft = d->imageWidth;
    d->flags &= ~DF_EOL_SEEN;
    if (oneD) {
      rows.oneDRow(d);
    } else if (!rows.twoDRow(d)) {
      return;
    }
    if (!NextRow(d)) return;
  }
}

void fax::Group4Strip(CTiffDecoder* d, const RowCoders& rows) {
  Group4Rows(d, [&rows](CTiffDecoder* decoder) { return rows.twoDRow(decoder); });
}

void DecodeGroup3TwoDStrip(CTiffDecoder* d) { fax::Group3TwoDStrip(d, fax::kFastRows); }

// fax::Group4Strip on the fast rows, with the bit buffer carried from row
// to row instead of stored into the decoder's fields and loaded again for
// each: nothing between the rows reads them.
void DecodeGroup4Strip(CTiffDecoder* d) {
  TwoDRow s;
  s.in.Load(d);
  Group4Rows(d, [&s](CTiffDecoder* decoder) { return TwoDRowOn(decoder, s); });
  s.in.Store(d);
}
