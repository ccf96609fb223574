// JPEG strips: each strip (or tile, which the block driver hands over as a
// little image of its own) is one JPEG datastream, decoded straight into
// the strip's rows of the row buffer. JPEGTables is read once at set-up;
// tables inside a strip replace its tables for that strip. YCbCr comes out
// of the decoder as RGB, so the RGB converter that the description already
// chose (YCbCr falls back to RGB there) reads it as it reads any RGB.
//
// The hard part is the frame's height: a strip's frame may be as tall as
// RowsPerStrip (a tile's as TileLength) even where the strip holds fewer
// rows of the image (the last strip, edge tiles), and a frame shorter than
// the rows the strip holds is data that ends early.
#include "codecs/jpeg_strips.h"

#include "codecs/jpeg.h"
#include "filter/cpu_features.h"
#include "filter/errors.h"
#include "filter/heap.h"
#include "tiff/decoder.h"
#include "tiff/row_buffer.h"
#include "tiff/tiff_values.h"

namespace {

constexpr uint32_t kJpegBitsPerSample = 8;
constexpr uint32_t kYCbCrComponents = 3;

// Refuses with the code an outcome other than complete or ended early
// stands for.
void RaiseForOutcome(const JpegResult& r) {
  if (r.outcome == JpegOutcome::kCorrupt) RaiseError(ERR_CORRUPT);
  if (r.outcome == JpegOutcome::kUnsupported) RaiseError(ERR_UNSUPPORTED);
}

bool IsYCbCr(const CTiffDecoder* d) { return d->storedPhotometric == kPhotometricYCbCr; }

// The most rows a strip's frame may have: the strip's (tile's) full height,
// whatever part of it lies inside the image.
uint32_t FrameRowsAllowed(const CTiffDecoder* d) {
  if (d->blockGeometryIn) {
    const bool tiled = d->tileTagsSeen == (kTileWidthSeen | kTileLengthSeen);
    return tiled ? d->tileLength : d->blockSaved.rowsPerStrip;
  }
  return d->rowsPerStrip > d->stripRows ? d->rowsPerStrip : d->stripRows;
}

// The scratch the current strip needs, kept for the strips after it.
uint8_t* Scratch(CTiffDecoder* d, uint64_t bytes) {
  if (bytes > kJpegMaxScratchBytes) RaiseError(ERR_CORRUPT);  // the decoder's own bound
  if (bytes > d->jpegScratchBytes || !d->jpegScratch) {
    ModuleFree(d->jpegScratch);
    d->jpegScratch = nullptr;
    d->jpegScratchBytes = 0;
    d->jpegScratch = static_cast<uint8_t*>(ModuleAlloc(size_t(bytes ? bytes : 1), HEAP_ZERO_MEMORY));
    d->jpegScratchBytes = size_t(bytes);
  }
  return d->jpegScratch;
}

}  // namespace

void SetUpJpeg(CTiffDecoder* d) {
  if (d->bitsPerSample != kJpegBitsPerSample) RaiseError(ERR_UNSUPPORTED);
  // Subsampled chroma in planes of their own would be planes of another size.
  if (IsYCbCr(d) && (d->samplesPerPixel != kYCbCrComponents || d->planarConfiguration == kPlanarSeparate))
    RaiseError(ERR_UNSUPPORTED);
  // The block driver sets up every tile afresh: the state starts over,
  // the scratch is kept for the next.
  ModuleFree(d->jpegState);
  d->jpegState = nullptr;
  d->jpegState = static_cast<CJpegState*>(ModuleAlloc(sizeof(CJpegState), HEAP_ZERO_MEMORY));
  d->stripDecoder = DecodeJpegStrip;
  const TagArrayEntry& tables = d->jpegTables;  // checked with the description
  if (tables.present) RaiseForOutcome(JpegReadTables(*d->jpegState, d->buffer + tables.value, tables.count));
}

void DecodeJpegStrip(CTiffDecoder* d) {
  if (!d->jpegState || d->bytesPerRow == 0) RaiseError(ERR_INTERNAL);
  CJpegState& state = *d->jpegState;
  uint8_t* const start = d->rowStart;
  // The strip's rows, cut at the end of the row buffer; the next strip
  // starts where these are due to end, however many of them the data fills.
  const size_t toEnd = size_t(RowBufferEnd(d) - start);
  const size_t room = d->stripOutputLeft < toEnd ? d->stripOutputLeft : toEnd;
  d->rowStart = start + room;
  d->writePos = start;
  d->stripOutputLeft = uint32_t(room);
  uint32_t rows = uint32_t(room / d->bytesPerRow);
  if (rows > d->stripRows) rows = d->stripRows;

  const JpegStripShape shape{d->imageWidth, FrameRowsAllowed(d), d->samplesPerPixel,
                             IsYCbCr(d) ? JpegColour::kYCbCrToRgb : JpegColour::kAsStored, BestSimdLevel()};
  JpegResult result = JpegBegin(state, d->stripInput, d->stripByteCount, shape);
  RaiseForOutcome(result);
  if (result.outcome == JpegOutcome::kEndedEarly) return;  // its rows stay zero
  if (rows > state.frame.height) rows = state.frame.height;
  uint8_t* scratch = Scratch(d, state.scratchBytes);
  result = JpegDecode(state, scratch, d->jpegScratchBytes, start, d->bytesPerRow, rows);
  RaiseForOutcome(result);
  const size_t written = size_t(result.rowsWritten) * d->bytesPerRow;
  d->writePos = start + written;
  d->stripOutputLeft = uint32_t(room - written);
}

// After the image's last strip; after a tile, the next tile's set-up
// reuses what this one took, and the decoder's release frees it.
void FinishJpeg(CTiffDecoder* d) {
  if (!d->blockGeometryIn) ReleaseJpeg(d);
}

void ReleaseJpeg(CTiffDecoder* d) {
  ModuleFree(d->jpegState);
  d->jpegState = nullptr;
  ModuleFree(d->jpegScratch);
  d->jpegScratch = nullptr;
  d->jpegScratchBytes = 0;
}
