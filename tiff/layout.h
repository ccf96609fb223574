// The sizes of the file's structures, classic TIFF's or BigTIFF's. BigTIFF
// is read by the extended build only: in the design build IsBigTiff is a
// constant false, so every size below is classic TIFF's.
#pragma once

#include <cstdint>

#include "codecs/compression_table.h"  // kExtendedBuild
#include "tiff/decoder.h"
#include "tiff/tiff_values.h"

inline bool IsBigTiff(const CTiffDecoder* d) { return kExtendedBuild && (d->flags & DF_BIG_TIFF); }

// No directory lies before the header's end.
inline uint32_t HeaderBytes(const CTiffDecoder* d) { return IsBigTiff(d) ? kBigHeaderBytes : kHeaderBytes; }
inline uint32_t EntryCountBytes(const CTiffDecoder* d) {
  return IsBigTiff(d) ? kBigEntryCountBytes : kEntryCountBytes;
}
inline uint32_t EntryBytes(const CTiffDecoder* d) { return IsBigTiff(d) ? kBigEntryBytes : kEntryBytes; }

// The field types whose values are 64-bit integers: BigTIFF's, accepted
// where classic TIFF's LONG is.
constexpr bool Is64BitInteger(uint16_t type) {
  return type == kTypeLong8 || type == kTypeSlong8 || type == kTypeIfd8;
}

// Bytes a value of the type takes; 0 for a type TIFF does not define.
constexpr uint32_t TypeBytes(uint16_t type) {
  switch (type) {
    case kTypeByte: case kTypeAscii: case kTypeSbyte: case kTypeUndefined: return 1;
    case kTypeShort: case kTypeSshort: return 2;
    case kTypeLong: case kTypeSlong: case kTypeFloat: case kTypeIfd: return 4;
    case kTypeRational: case kTypeSrational: case kTypeDouble:
    case kTypeLong8: case kTypeSlong8: case kTypeIfd8: return 8;
    default: return 0;
  }
}

// Loads the current entry of a BigTIFF directory, at buffer offset at, into
// the decoder's 32-bit entry fields, with the meanings they have for a
// classic entry (tiff/big_entry.cpp). Raises ERR_CORRUPT for a count or
// value those fields cannot hold.
void LoadBigEntry(CTiffDecoder* d, uint64_t at);

// A 64-bit value from the file that a 32-bit field of the decoder must
// hold; ERR_CORRUPT where it cannot.
uint32_t Held32(uint64_t value);
