// RGB from uncompressed planes where they lie (tiff/planes.h): each DIB
// row is the blue, green and red planes' rows interleaved, which is what
// the 8-bit RGB converter makes of an interleaved row (it takes 8-bit
// channels as they are), in one pass and without the row buffer.
#include "bitmap/bitmap.h"
#include "bitmap/interleave.h"
#include "bitmap/orientation.h"
#include "bitmap/samples.h"
#include "tiff/decoder.h"
#include "tiff/planes.h"

namespace {

struct Rows {
  CTiffDecoder* d;
  InterleaveStep step;
  PlaneReader planes;
};

// Stored row r into out, imageWidth pixels of blue, green, red.
void PlaneRowInto(void* context, uint32_t r, uint8_t* out) {
  Rows* p = static_cast<Rows*>(context);
  const uint8_t* rgb[kPlanesRead];
  PlaneRows(p->d, &p->planes, r, rgb);
  const uint8_t* const bgr[kPlanesRead] = {rgb[2], rgb[1], rgb[0]};
  InterleaveRow(out, bgr, kPlanesRead, p->d->imageWidth, p->step);
}

}  // namespace

void ConvertRgbPlanes(CTiffDecoder* d) {
  Rows p{d, InterleaveStepFor(kPlanesRead, d->pixelConverter.level), {}};
  StartPlanes(d, &p.planes);
  if (!kTurnsImages || d->orientation == kOrientationTopLeft) {
    for (uint32_t r = 0; r < d->imageLength; ++r) PlaneRowInto(&p, r, DibRow(d, r));
    return;
  }
  ConvertTurned(d, PlaneRowInto, &p);
}
