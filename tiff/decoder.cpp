/*
 * Sets up, clears and destroys the decoder state, and reads integers from the caller's file in its
 * byte order after a bounds check. DestroyDecoder goes through ReleaseDecoder, which frees what
 * the decoder owns before ResetDecoder wipes the pointers.
 */
#include "tiff/decoder.h"

#include <cstring>

#include "bitmap/bitmap.h"
#include "codecs/compressions.h"
#include "filter/errors.h"
#include "filter/heap.h"
#include "tiff/blocks.h"
#include "tiff/planes.h"
#include "tiff/byte_order.h"

void* CTiffDecoder::operator new(size_t bytes) { return ModuleAlloc(bytes, HEAP_ZERO_MEMORY); }
void CTiffDecoder::operator delete(void* block) { ModuleFree(block); }

void ResetDecoder(CTiffDecoder* d) {
  // Every field to zero or null, then the tag defaults. The object is plain
  // data, so clearing its bytes is the reset.
  std::memset(static_cast<void*>(d), 0, sizeof *d);
  SetTagDefaults(d);
}

void AttachBuffer(CTiffDecoder* d, uint8_t* buffer, size_t length) {
  // Frees nothing, so blocks the decoder still owns must be released beforehand.
  ResetDecoder(d);
  d->buffer = buffer;
  d->bufferLength = length;
}

void ReleaseDecoder(CTiffDecoder* d) {
  if (d->dibHandle) {
    DeleteObject(d->dibHandle);
    d->dibHandle = nullptr;
  }
  ReleaseBlocks(d);  // may give the image's row buffer back
  ReleasePlanes(d);
  ModuleFree(d->rowBuffer);
  d->rowBuffer = nullptr;
  ModuleFree(d->turnRows);
  d->turnRows = nullptr;
  ResetTags(d);
  ReleaseCompressions(d);
  // Must come last: the releases above need the pointers it zeroes.
  ResetDecoder(d);
}

void DestroyDecoder(CTiffDecoder* d) {
  if (!d) return;
  // An error raised during release ends here, so the object is still deleted.
  try {
    ReleaseDecoder(d);
  } catch (...) {
  }
  delete d;
}

void CheckEnd(const CTiffDecoder* d, uint64_t end) {
  // Ending exactly at the buffer's end is allowed: with 10 bytes, ReadU16 passes at offset 8 and
  // raises at 9.
  if (end > d->bufferLength) RaiseError(ERR_CORRUPT);
}

uint16_t ReadU16(const CTiffDecoder* d, uint64_t offset) {
  CheckEnd(d, offset + 2);
  return LoadU16(d->buffer + offset, d->flags & DF_BIG_ENDIAN);
}

uint32_t ReadU32(const CTiffDecoder* d, uint64_t offset) {
  CheckEnd(d, offset + 4);
  return LoadU32(d->buffer + offset, d->flags & DF_BIG_ENDIAN);
}

uint64_t ReadU64(const CTiffDecoder* d, uint64_t offset) {
  CheckEnd(d, offset + 8);
  return LoadU64(d->buffer + offset, d->flags & DF_BIG_ENDIAN);
}
