// Uncompressed strips: one block copy per strip, not cut into rows, so a
// strip that is not a whole number of rows leaves the next strip's bytes to
// follow on directly.
#include <cstring>

#include "codecs/raw.h"
#include "tiff/decoder.h"
#include "tiff/row_buffer.h"

void SetUpRaw(CTiffDecoder* d) { d->stripDecoder = DecodeRawStrip; }

void DecodeRawStrip(CTiffDecoder* d) {
  // Bytes beyond the room left in the row buffer are dropped.
  size_t room = size_t(RowBufferEnd(d) - d->rowStart);
  size_t bytes = d->stripByteCount < room ? d->stripByteCount : room;
  std::memcpy(d->rowStart, d->stripInput, bytes);
  d->rowStart += bytes;
}
