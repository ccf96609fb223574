// The bitmap header and the DIB section: sized before the strips are
// decoded, created and filled after them, then handed to the caller.
#include <climits>

#include "bitmap/bitmap.h"
#include "bitmap/colour_table.h"
#include "bitmap/layout.h"
#include "bitmap/orientation.h"
#include "filter/errors.h"
#include "filter/outputs.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

namespace {

// biWidth and -biHeight are LONGs. A size they cannot hold is left at 0,
// never wrapped into a negative width or a bottom-up height;
// CreateOutputBitmap refuses such an image before it creates anything.
bool SizeFitsHeader(uint32_t size) { return size <= uint32_t(INT32_MAX); }

// 24-bit rows rounded up to whole 32-bit words; refused when the stride
// does not fit its 32-bit field.
uint32_t DibStride(uint32_t width) {
  uint64_t stride = (uint64_t(width) * 24 + 31) / 32 * 4;
  if (stride > UINT32_MAX) RaiseError(ERR_NO_MEMORY);
  return uint32_t(stride);
}

// The converters read imageLength rows of bytesPerRow bytes; a counted
// length must never have outrun the buffer. Rows read in place span
// rowBufferSize bytes of the caller's buffer, as a row buffer would.
// Planes read in place have no such span: each row is checked against its
// strip where it is read (tiff/planes.cpp).
void CheckRowBuffer(const CTiffDecoder* d) {
  if (d->planesInPlace) return;
  if (!DecodedRows(d) || uint64_t(d->imageLength) * d->bytesPerRow > d->rowBufferSize)
    RaiseError(ERR_INTERNAL);
}

}  // namespace

void SetBitmapSize(CTiffDecoder* d) {
  BITMAPINFOHEADER& h = d->dibInfo.bmiHeader;
  const uint32_t width = BitmapWidth(d), height = BitmapHeight(d);
  h.biWidth = SizeFitsHeader(width) ? LONG(width) : 0;
  h.biHeight = SizeFitsHeader(height) ? -LONG(height) : 0;  // top-down
}

void PrepareBitmapHeader(CTiffDecoder* d) {
  BITMAPINFOHEADER& h = d->dibInfo.bmiHeader;
  h.biSize = sizeof(BITMAPINFOHEADER);
  SetBitmapSize(d);
  h.biPlanes = 1;
  h.biCompression = BI_RGB;
  BuildColourTable(d, ColourTableSize(d));
}

void CreateOutputBitmap(CTiffDecoder* d, BitmapResult* result) {
  CheckPixelLayout(d);  // an empty or unknown converter slot included
  const uint32_t width = BitmapWidth(d), height = BitmapHeight(d);
  if (!SizeFitsHeader(width) || !SizeFitsHeader(height)) RaiseError(ERR_NO_MEMORY);
  CheckRowBuffer(d);
  d->dibInfo.bmiHeader.biBitCount = 24;
  d->dibStride = DibStride(width);

  void* bits = nullptr;
  d->dibHandle = CreateDIBSection(nullptr, reinterpret_cast<const BITMAPINFO*>(&d->dibInfo),
                                  DIB_RGB_COLORS, &bits, nullptr, 0);
  d->dibBits = static_cast<uint8_t*>(bits);
  // A handle without pixels is still the decoder's to delete.
  if (!d->dibHandle || !d->dibBits) RaiseError(ERR_NO_MEMORY);

  d->pixelConverter.convert(d);

  FillRecord(result, d->dibHandle, width, height, d->dpiX);
  d->dibHandle = nullptr;  // the caller's now
}
