// Uncompressed mode (ITU-T T.4 annex A), entered from a two-dimensional
// row by its mode code: white pixels and single black ones, which may run
// on past the row's end into the next rows, until an exit code gives the
// colour that coding goes on with. It works on the decoder's fields, after
// the fast row decoders have stored their state, and the bit-by-bit
// reference (tests/harness/fax_bitwise.cpp) takes it as it stands.
#include <cstdint>

#include "codecs/fax.h"
#include "codecs/fax_2d_steps.h"
#include "codecs/fax_row.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

namespace {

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

fax::UncompressedEnd fax::UncompressedMode(CTiffDecoder* d, ReferenceScan& scan) {
  uint32_t rowsCompleted = 0;
  if (DecodeUncompressed(d, &rowsCompleted) < 0) {
    // Counted, even if empty; the strip ends at the next NextRow.
    d->a0 = d->imageWidth;
    d->stripRowsLeft = 1;
    return UncompressedEnd::kRowEnds;
  }
  if (rowsCompleted != 0) {
    // The strip's last row was completed and handed to NextRow: the row
    // position already stands after it and the reference line is that
    // row, so neither is moved or replaced again.
    if (d->stripRowsLeft == 0) return UncompressedEnd::kStripDone;
    StartReference(d, &scan);
    AddSentinels(d, d->imageWidth);
    scan.atRowStart = d->a0 == 0;
  }
  return UncompressedEnd::kRowGoesOn;
}
