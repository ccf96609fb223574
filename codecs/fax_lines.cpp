// CCITT set-up and finishing, the pixel writers and the changing-element
// lists.
//
// The writers (codecs/fax_writer.h: PlaceWhite, PlaceBlack, and RowOutput
// for the fast row decoders) are where decoded runs meet the row buffer,
// and the one place that guards it: white pixels are never written (the
// buffer is zero), a black run is ORed in bit by bit up to a byte boundary,
// then filled a byte at a time, or written in one 64-bit window when it
// fits one inside the buffer. Runs are counted against the row in full
// (pixelsLeft), but placed only as far as the row buffer reaches, so that a
// row started in the middle of another (a Group 3 strip that ended inside a
// row) or rows beyond the buffer's last never write past its end, whatever
// the mode.
#include <cstring>

#include "codecs/bitinput.h"
#include "codecs/fax.h"
#include "codecs/fax_row.h"
#include "filter/errors.h"
#include "filter/heap.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"
#include "tiff/tiff_values.h"

namespace {

// Runs and positions are signed 32-bit values in the code readers, so no
// fax row may be wider.
constexpr uint32_t kMaxFaxWidth = 0x7FFFFFFFu;

// Bytes of one changing-element line: imageWidth + 2 elements, which a line
// never exceeds, and three more for the sentinels the two-dimensional row
// decoder puts after a reference line.
SIZE_T LineBytes(uint32_t width) {
  uint64_t bytes = (uint64_t(width) + 2 + 3) * sizeof(ChangingElement);
  if (bytes > SIZE_T(-1)) RaiseError(ERR_CORRUPT);
  return SIZE_T(bytes);
}

void AllocateLines(CTiffDecoder* d) {
  SIZE_T bytes = LineBytes(d->imageWidth);
  d->flags |= DF_FAX_LINES;
  d->referenceLine = static_cast<ChangingElement*>(ModuleAlloc(bytes, HEAP_ZERO_MEMORY));
  d->codingLine = static_cast<ChangingElement*>(ModuleAlloc(bytes, HEAP_ZERO_MEMORY));
}

}  // namespace

void SetUpCcitt(CTiffDecoder* d) {
  if (d->bitsPerPixel != 1) RaiseError(ERR_CORRUPT);
  if (d->imageWidth > kMaxFaxWidth) RaiseError(ERR_CORRUPT);
  switch (d->compression) {
    case kCompressionModifiedHuffman:
      d->stripDecoder = DecodeMhStrip;
      break;
    case kCompressionGroup3:
      // T4Options bit 2 (fill bits) is not needed: Group 3 data may always
      // have fill before an EOL (codecs/fax_runs.cpp).
      d->flags |= DF_GROUP3;
      if (d->t4Options & kT4Uncompressed) d->flags |= DF_UNCOMPRESSED;
      if (d->t4Options & kT4TwoDimensional) {
        AllocateLines(d);
        d->stripDecoder = DecodeGroup3TwoDStrip;
      } else {
        d->stripDecoder = DecodeGroup3Strip;
      }
      break;
    case kCompressionGroup4:
      AllocateLines(d);
      d->stripDecoder = DecodeGroup4Strip;
      break;
    default:
      RaiseError(ERR_INTERNAL);
  }
}

void FinishCcitt(CTiffDecoder* d) {
  if (d->flags & DF_FAX_LINES) ReleaseCcitt(d);
}

void ReleaseCcitt(CTiffDecoder* d) {
  ModuleFree(d->codingLine);
  ModuleFree(d->referenceLine);
  d->codingLine = d->referenceLine = nullptr;
  d->flags &= ~DF_FAX_LINES;
}

