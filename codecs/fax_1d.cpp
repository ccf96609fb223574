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
// here and in codecs/fax_2d.cpp, which hold a row's state in a RowState, or
// in the tests the bit-by-bit reference (tests/harness/fax_bitwise.cpp).
// While an image is converted, the runs of modified Huffman and Group 3
// one-dimensional rows go through RunsFastLoop, a loop with the row's state in
// registers that reads a short white run and the black run after it by one
// look-up.
#include "codecs/bitinput.h"
#include "codecs/fax.h"
#include "codecs/fax_row.h"
#include "filter/errors.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

namespace {

// Bits that a run taken by RunsFastLoop may use at most: two codes of the
// first level of a run table.
constexpr uint32_t kFastLoopRunBits = 2 * kRunLookupBits;

// What RunsFastLoop returns when a run has filled the row.
constexpr uint32_t kRowFull = 2;

// The runs of a row while the fast loop can take them: runs whose codes lie
// whole in the first level of their table and in the bits held, while the row
// buffer ahead is zero and the words touched lie inside it. The row's state
// is copied into locals, so that it stays in registers, and put back at the
// end; every run is taken whole or not at all, so that the general reader
// goes on from the same state. The colour of the next run is returned, or
// kRowFull when a run has reached the row's end (the rest of it dropped, as
// ReadColourRun does).
template <bool Reversed>
__attribute__((noinline)) uint32_t RunsFastLoop(fax::OneDRowState& s, uint32_t colour) {
  fax::BitBuffer in = s.in;
  in.reversed = Reversed;
  uint32_t pixelsLeft = s.pos.pixelsLeft;
  uint8_t* const words = s.out.words;
  const uint64_t wordLimit = s.out.wordLimit;
  const uint64_t at = s.pos.origin + s.out.skew;  // the next pixel lies at bit at - pixelsLeft of words
  const FastCode* const white = kFastCodes.white;
  const FastCode* const black = kFastCodes.black;
  // Each of the two steps below takes one run, true when the other colour
  // comes next, false when the run is not one for the fast loop or has filled
  // the row (colour kRowFull); both are inlined, so the state stays in
  // registers.
  //
  // The white run, after any number of short white and black runs read
  // together: most white runs and the black runs after them are short
  // codes, which one look-up reads.
  auto whiteRun = [&]() __attribute__((always_inline)) {
    for (;;) {
      if (in.count < kFastLoopRunBits) {
        if (in.left < 8) return false;
        in.Refill();
      }
      const uint32_t pair = kRunPairs.whiteBlack[in.bits >> (64 - kPairLookupBits)];
      const uint32_t w = pair & 63, b = (pair >> 6) & 63;
      if (pair == 0 || w + b >= pixelsLeft ||
          (b != 0 && !fax::BlackInWords(words, wordLimit, at - pixelsLeft + w, b)))
        break;
      in.Skip(pair >> 12);
      pixelsLeft -= w + b;
    }
    uint64_t t = in.bits;
    uint32_t used = 0, n;
    if (!fax::SimpleRun(white, t, used, n)) return false;
    if (n >= pixelsLeft) {
      if (n == 0) return false;
      colour = kRowFull;
      pixelsLeft = 0;
      in.bits = t;
      in.count -= used;
      return false;
    }
    in.bits = t;
    in.count -= used;
    pixelsLeft -= n;
    colour = 1;
    return true;
  };
  auto blackRun = [&]() __attribute__((always_inline)) {
    if (in.count < kFastLoopRunBits) {
      if (in.left < 8) return false;
      in.Refill();
    }
    uint64_t t = in.bits;
    uint32_t used = 0, n;
    if (!fax::SimpleRun(black, t, used, n)) return false;
    if (n >= pixelsLeft) {
      if (n == 0 ||
          (pixelsLeft != 0 && !fax::BlackInWords(words, wordLimit, at - pixelsLeft, pixelsLeft)))
        return false;
      colour = kRowFull;
      pixelsLeft = 0;
      in.bits = t;
      in.count -= used;
      return false;
    }
    if (n != 0 && !fax::BlackInWords(words, wordLimit, at - pixelsLeft, n)) return false;
    in.bits = t;
    in.count -= used;
    pixelsLeft -= n;
    colour = 0;
    return true;
  };
  // A row taken up again on a black run begins with it.
  if (colour == 0 || blackRun())
    while (whiteRun() && blackRun()) {
    }
  s.in = in;
  s.in.reversed = Reversed;
  s.pos.pixelsLeft = pixelsLeft;
  return colour;
}

// Alternating white and black runs until one of them ends the row or
// reports something else; the code that stopped them is returned.
int32_t FastRuns(CTiffDecoder* d) {
  const FastCode* white = kFastCodes.white;
  const FastCode* black = kFastCodes.black;
  fax::OneDRowState s;
  s.Load(d);
  int32_t r;
  uint32_t colour = 0;
  for (;;) {
    if (s.out.zeroAhead) {
      colour = s.in.reversed ? RunsFastLoop<true>(s, colour) : RunsFastLoop<false>(s, colour);
      if (colour == kRowFull) {
        r = RUN_ROW_FULL;
        break;
      }
    }
    r = fax::ReadColourRun(d, s, colour, colour ? black : white);
    if (r < 0) break;
    colour ^= 1;
  }
  s.Store(d);
  return r;
}

// A run of a one-dimensional row in colour c read, placed and recorded on
// the coding line; false, with the result in r, when it ends the row or is
// not a run.
ALWAYS_INLINE bool RecordRun(CTiffDecoder* d, fax::OneDRowState& s, uint32_t c,
                             const FastCode* table, int32_t& r) {
  s.colour = c;
  r = fax::ReadColourRun(d, s, c, table);
  if (r < 0) return false;
  if (r > 0) {
    s.AddChange(s.a0, c);
    s.a0 += uint32_t(r);
  }
  return true;
}

}  // namespace

void DecodeOneDRow(CTiffDecoder* d) {
  const FastCode* white = kFastCodes.white;
  const FastCode* black = kFastCodes.black;
  d->a0 = 0;
  ClearCodingLine(d);
  fax::OneDRowState s;
  s.Load(d);
  int32_t r;
  // Runs alternate from white on; s.colour is the colour being read.
  while (RecordRun(d, s, 0, white, r) && RecordRun(d, s, 1, black, r)) {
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
