// The records of the live DIB sections, found by their handle's serial
// number. The caller serializes every call (the table has no lock of its
// own) and never holds a record's address: records move when the table
// grows or shrinks, so they are copied in and out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32.h"

namespace platform {

struct DibRecord {
  BITMAPINFOHEADER header;  // as GetObject reports it
  uint32_t stride;          // bytes per row
  uint32_t rows;
  uint8_t* bits;            // the pixels: a private mapping of their own
  size_t mapped;            // bytes of that mapping
};

struct DibEntry {
  uint64_t serial;  // 0: the entry is free
  DibRecord record;
};

// Open addressing with linear probing. The storage holds between an eighth
// and a half of its capacity in live entries and is freed with the last
// one, so its size follows the live bitmaps both ways.
struct DibTable {
  DibEntry* entries = nullptr;  // capacity entries, or null while empty
  size_t capacity = 0;          // a power of two, or 0
  unsigned shift = 0;           // 64 - log2(capacity): the hash keeps the top bits
  size_t live = 0;              // entries in use
};

// Adds a record under a serial (non-zero, not in the table yet); false when
// the storage could not grow, the table unchanged.
bool TableInsert(DibTable* table, uint64_t serial, const DibRecord& record);
// Copies the record of serial to *record; false when there is none.
bool TableFind(const DibTable& table, uint64_t serial, DibRecord* record);
// Takes the record of serial out, copied to *record; false when there is
// none. Frees or shrinks the storage as the live entries fall.
bool TableRemove(DibTable* table, uint64_t serial, DibRecord* record);

}  // namespace platform
