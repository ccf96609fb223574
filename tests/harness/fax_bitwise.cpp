// The bit-by-bit reference for the fax strip decoders (codecs/fax_1d.cpp,
// codecs/fax_2d.cpp): the same strip framing on row coders that read every
// code one bit and one tree step at a time through the bit input and place
// every run and record every change straight in the decoder's fields, with
// none of the fast decoders' local state, tables or fast loops. What it
// takes from the module is the strip framing, uncompressed mode, the b1
// search and horizontal mode's order of runs (codecs/fax_2d_steps.h), the
// last two run here on the decoder's fields. The tests and the fax fuzz
// target hold the fast strip decoders to these in every row, row count,
// result and bit consumed.
#include "codecs/bitinput.h"
#include "codecs/fax.h"
#include "codecs/fax_2d_steps.h"
#include "codecs/fax_row.h"
#include "filter/errors.h"
#include "tests/harness/references.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

namespace {

using fax::ReferenceScan;

void PlaceRun(CTiffDecoder* d, uint32_t colour, uint32_t n) {
  if (colour)
    fax::PlaceBlack(d, n);
  else
    fax::PlaceWhite(d, n);
}

// A run of colour read bit by bit and placed from the output position on,
// counted against pixelsLeft: its length, RUN_ROW_FULL when it fills the
// row, or the special result.
int32_t ReadAndPlaceRun(CTiffDecoder* d, uint32_t colour) {
  int32_t r = fax::ReadRunWalk(d, colour ? BlackRunTable : WhiteRunTable);
  if (r <= 0) return r;
  uint32_t n = uint32_t(r);
  if (n >= d->pixelsLeft) {
    n = d->pixelsLeft;
    r = RUN_ROW_FULL;
  }
  PlaceRun(d, colour, n);
  return r;
}

// ---- One-dimensional rows

int32_t Runs(CTiffDecoder* d) {
  for (;;) {
    int32_t r = ReadAndPlaceRun(d, 0);
    if (r < 0) return r;
    r = ReadAndPlaceRun(d, 1);
    if (r < 0) return r;
  }
}

void OneDRow(CTiffDecoder* d) {
  d->a0 = 0;
  ClearCodingLine(d);
  int32_t r;
  for (d->currentColour = 0;; d->currentColour ^= 1) {
    r = ReadAndPlaceRun(d, d->currentColour);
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

int32_t EolCode(CTiffDecoder* d) { return fax::ReadRunWalk(d, WhiteRunTable); }

// ---- Two-dimensional rows

// The row as horizontal mode sees it, in the decoder's fields: pixels are
// placed at the output position, which moves on with a0.
struct FieldRow {
  CTiffDecoder* d;
  uint32_t& a0;
  uint32_t& colour;
  uint32_t width;

  explicit FieldRow(CTiffDecoder* decoder)
      : d(decoder), a0(decoder->a0), colour(decoder->currentColour), width(decoder->imageWidth) {}
  void AddChange(uint32_t position, uint32_t c) { fax::AddChange(d, position, c); }
  void Place(uint32_t c, uint32_t n) { PlaceRun(d, c, n); }
  void Store(CTiffDecoder*) const {}  // the state never left the decoder
};

// Horizontal mode's runs, read without the fast tables.
int32_t ReadColourRun(CTiffDecoder* d, FieldRow&, uint32_t colour, const FastCode*) {
  return ReadAndPlaceRun(d, colour);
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

// A whole two-dimensional row, the first of a Group 3 image (no reference
// line yet: an all-white one) included, with the general search for b1
// and b2 before every mode. False as for DecodeTwoDRow.
bool TwoDRow(CTiffDecoder* d) {
  const uint32_t width = d->imageWidth;
  ReferenceScan scan;
  fax::StartReference(d, &scan);
  d->a0 = 0;
  d->currentColour = 0;
  ClearCodingLine(d);

  while (d->a0 < width) {
    uint32_t b1, b2;
    fax::FindB1B2(scan, width, d->a0, d->currentColour, &b1, &b2);
    int32_t mode = fax::WalkFrom(d, ModeTable, 0);
    if (IsModeMove(mode)) {
      const ModeMove m = kModeMoves[mode];
      MoveTo(d, fax::ModeTarget(m.fromB2 ? b2 : b1, m.shift, width), m.flip != 0);
      continue;
    }
    switch (mode) {
      case MODE_HORIZONTAL: {
        FieldRow row(d);
        if (!fax::Horizontal(d, row)) {  // the strip ended inside it
          CloseCodingLine(d);
          return true;
        }
        break;
      }
      case MODE_UNCOMPRESSED:
        if (fax::UncompressedMode(d, scan) == fax::UncompressedEnd::kStripDone) return false;
        break;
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

const fax::RowCoders kBitwiseRows = {Runs, OneDRow, TwoDRow, EolCode};

}  // namespace

void DecodeMhStripBitwise(CTiffDecoder* d) { fax::MhStrip(d, kBitwiseRows); }
void DecodeGroup3StripBitwise(CTiffDecoder* d) { fax::Group3Strip(d, kBitwiseRows); }
void DecodeGroup3TwoDStripBitwise(CTiffDecoder* d) { fax::Group3TwoDStrip(d, kBitwiseRows); }
void DecodeGroup4StripBitwise(CTiffDecoder* d) { fax::Group4Strip(d, kBitwiseRows); }

StripDecoder BitwiseStripDecoder(StripDecoder fast) {
  if (fast == DecodeMhStrip) return DecodeMhStripBitwise;
  if (fast == DecodeGroup3Strip) return DecodeGroup3StripBitwise;
  if (fast == DecodeGroup3TwoDStrip) return DecodeGroup3TwoDStripBitwise;
  if (fast == DecodeGroup4Strip) return DecodeGroup4StripBitwise;
  return nullptr;
}

int32_t ReadCodeBitwise(CTiffDecoder* d, const CodeNode* table) { return fax::WalkFrom(d, table, 0); }

int32_t ReadRunBitwise(CTiffDecoder* d, const CodeNode* table) { return fax::ReadRunWalk(d, table); }

void SkipWhite(CTiffDecoder* d, uint32_t n) { fax::PlaceWhite(d, n); }

void WriteBlack(CTiffDecoder* d, uint32_t n) { fax::PlaceBlack(d, n); }

namespace {

int32_t ReadRunAndPlace(CTiffDecoder* d, uint32_t colour) {
  fax::OneDRowState s;
  s.Load(d);
  int32_t r = fax::ReadColourRun(d, s, colour, colour ? kFastCodes.black : kFastCodes.white);
  s.Store(d);
  return r;
}

}  // namespace

int32_t ReadWhiteRun(CTiffDecoder* d) { return ReadRunAndPlace(d, 0); }

int32_t ReadBlackRun(CTiffDecoder* d) { return ReadRunAndPlace(d, 1); }
