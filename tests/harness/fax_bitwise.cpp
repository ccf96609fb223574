// The bit-by-bit reference for the fax strip decoders (codecs/fax_1d.cpp,
// codecs/fax_2d.cpp): the same strip framing on row coders that read every
// code one bit and one tree step at a time through the bit input and place
// every run and record every change straight in the decoder's fields. The
// one-dimensional rows are this file's; two-dimensional rows are the
// module's plain row decoder (codecs/fax_2d_plain.cpp), which the fast one
// hands its rare rows to. The tests and the fax fuzz target hold the fast
// strip decoders to these in every row, row count, result and bit consumed.
#include "codecs/bitinput.h"
#include "codecs/fax.h"
#include "codecs/fax_2d_steps.h"
#include "codecs/fax_inline.h"
#include "filter/errors.h"
#include "tests/harness/references.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

namespace {

// ---- One-dimensional rows

int32_t Runs(CTiffDecoder* d) {
  for (;;) {
    int32_t r = ReadRunPlain(d, 0);
    if (r < 0) return r;
    r = ReadRunPlain(d, 1);
    if (r < 0) return r;
  }
}

void OneDRow(CTiffDecoder* d) {
  d->a0 = 0;
  ClearCodingLine(d);
  int32_t r;
  for (;;) {
    d->currentColour = 0;
    r = ReadRunPlain(d, 0);
    if (r < 0) break;
    if (r > 0) {
      fax::AddChangeAtA0(d);
      d->a0 += uint32_t(r);
    }
    d->currentColour = 1;
    r = ReadRunPlain(d, 1);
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

const fax::RowCoders kBitwiseRows = {Runs, OneDRow, DecodeTwoDRowPlain, EolCode};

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
  fax::FastRow s;
  s.Load(d);
  int32_t r = fax::ReadColourRun(d, s, colour, colour ? kFastCodes.black : kFastCodes.white);
  s.Store(d);
  return r;
}

}  // namespace

int32_t ReadWhiteRun(CTiffDecoder* d) { return ReadRunAndPlace(d, 0); }

int32_t ReadBlackRun(CTiffDecoder* d) { return ReadRunAndPlace(d, 1); }
