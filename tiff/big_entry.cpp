// A BigTIFF directory entry read into the decoder's 32-bit entry fields.
// The tag handlers and the array readers then work as for a classic entry:
// entryValue is a single value where a classic entry's 32-bit field would
// hold one, and otherwise the buffer offset of the values. BigTIFF's 8-byte
// field holds values of up to 8 bytes itself (three or four SHORTs, two
// LONGs, a RATIONAL), so for those the offset is that of the field.
#include "filter/errors.h"
#include "tiff/decoder.h"
#include "tiff/layout.h"
#include "tiff/tiff_values.h"

uint32_t Held32(uint64_t value) {
  if (value > UINT32_MAX) RaiseError(ERR_CORRUPT);
  return uint32_t(value);
}

void LoadBigEntry(CTiffDecoder* d, uint64_t at) {
  d->entryTag = ReadU16(d, at);
  d->entryType = ReadU16(d, at + kEntryTypeAt);
  const uint64_t count = ReadU64(d, at + kBigEntryCountAt);
  d->entryCount = Held32(count);
  const uint64_t field = at + kBigEntryValueAt;
  const uint32_t width = TypeBytes(d->entryType);
  const bool inEntry = width != 0 && uint64_t(width) * count <= kBigValueFieldBytes;
  d->entryValue2 = 0;
  if (d->entryType == kTypeShort && (count == 1 || count == 2)) {
    d->entryValue = ReadU16(d, field);
    if (count == 2) d->entryValue2 = ReadU16(d, field + 2);
  } else if (inEntry && (count >= 2 || (width == 8 && !Is64BitInteger(d->entryType)))) {
    d->entryValue = Held32(field);  // the values lie in the field itself
  } else if (Is64BitInteger(d->entryType) || (width != 0 && !inEntry)) {
    d->entryValue = Held32(ReadU64(d, field));  // a 64-bit value, or the values' offset
  } else {
    d->entryValue = ReadU32(d, field);  // as a classic entry's 32-bit field
  }
}
