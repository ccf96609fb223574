// Deflate strips: each strip is one zlib stream, inflated straight into the
// strip's rows of the row buffer (codecs/inflate.h). The strip's output size
// is known before it is decoded, so the row buffer itself is the window and
// nothing is copied.
#include "codecs/deflate.h"

#include "codecs/inflate.h"
#include "codecs/predictor.h"
#include "filter/errors.h"
#include "filter/heap.h"
#include "tiff/decoder.h"
#include "tiff/row_buffer.h"
#include "tiff/tiff_values.h"

void SetUpDeflate(CTiffDecoder* d) {
  if (d->predictor == kPredictorHorizontal) CheckPredictorSamples(d);
  ReleaseDeflate(d);
  d->inflateTables = static_cast<CInflateTables*>(ModuleAlloc(sizeof(CInflateTables), HEAP_ZERO_MEMORY));
  d->stripDecoder = DecodeDeflateStrip;
}

void DecodeDeflateStrip(CTiffDecoder* d) {
  if (!d->inflateTables) RaiseError(ERR_INTERNAL);
  uint8_t* const start = d->rowStart;
  // The strip's rows, cut at the end of the row buffer; the next strip
  // starts where these are due to end, however much of them the data fills.
  const size_t toEnd = size_t(RowBufferEnd(d) - start);
  const size_t room = d->stripOutputLeft < toEnd ? d->stripOutputLeft : toEnd;
  d->rowStart = start + room;
  InflateResult result = InflateZlib(*d->inflateTables, d->stripInput, d->stripByteCount, start, room);
  if (result.outcome == InflateOutcome::kCorrupt) RaiseError(ERR_CORRUPT);
  d->writePos = start + result.written;
  d->stripOutputLeft = uint32_t(room - result.written);
}

void FinishDeflate(CTiffDecoder* d) {
  ReleaseDeflate(d);
  if (d->predictor == kPredictorHorizontal) UndoHorizontalDifferencing(d);
}

void ReleaseDeflate(CTiffDecoder* d) {
  ModuleFree(d->inflateTables);
  d->inflateTables = nullptr;
}
