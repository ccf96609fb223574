// The TIFF header, image file directories and the search for the directory
// to decode.
#include "filter/errors.h"
#include "filter/heap.h"
#include "tiff/decoder.h"
#include "tiff/layout.h"
#include "tiff/tiff_values.h"

namespace {

// Offsets of the directories interpreted in this search, so that a chain
// that comes back to one of them ends the search. Open addressing keeps the
// test constant-time however many directories a file has; 0 marks an empty
// slot (no directory lies at offset 0).
class CVisitedDirectories {
 public:
  ~CVisitedDirectories() { ModuleFree(slots); }

  // Records offset; false when it was already there.
  bool Insert(uint32_t offset) {
    if (count + 1 > capacity / 2) Grow();
    uint32_t i = Slot(offset, capacity);
    while (slots[i] != 0) {
      if (slots[i] == offset) return false;
      i = (i + 1) & (capacity - 1);
    }
    slots[i] = offset;
    ++count;
    return true;
  }

 private:
  // The offsets are the file's choice: mix every bit into the low ones the
  // mask keeps, so that offsets spaced by a power of two do not pile up.
  static uint32_t Slot(uint32_t offset, uint32_t slotCount) {
    uint32_t h = offset;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h & (slotCount - 1);
  }

  void Grow() {
    uint32_t newCapacity = capacity ? capacity * 2 : 16;
    uint32_t* grown =
        static_cast<uint32_t*>(ModuleAlloc(size_t(newCapacity) * sizeof(uint32_t), HEAP_ZERO_MEMORY));
    for (uint32_t i = 0; i < capacity; ++i) {
      if (slots[i] == 0) continue;
      uint32_t j = Slot(slots[i], newCapacity);
      while (grown[j] != 0) j = (j + 1) & (newCapacity - 1);
      grown[j] = slots[i];
    }
    ModuleFree(slots);
    slots = grown;
    capacity = newCapacity;
  }

  uint32_t* slots = nullptr;
  uint32_t capacity = 0;
  uint32_t count = 0;
};

// BigTIFF's header: offsets of 8 bytes, the 16 reserved bits 0, and the
// first directory's offset in 64 bits. One that the decoder's 32-bit
// directory offset cannot hold reads as no directory, as one past the
// buffer's end does.
void ReadBigHeader(CTiffDecoder* d) {
  if (ReadU16(d, kBigOffsetSizeAt) != kBigOffsetSize || ReadU16(d, kBigReservedAt) != 0)
    RaiseError(ERR_NOT_TIFF);
  d->flags |= DF_BIG_TIFF;
  uint64_t first = ReadU64(d, kBigFirstDirectoryAt);
  if (first < kBigHeaderBytes) RaiseError(ERR_NOT_TIFF);
  if (first <= UINT32_MAX) ReadDirectory(d, uint32_t(first));
}

// The next-directory offset of the current directory, at linkPosition.
uint32_t ReadLink(const CTiffDecoder* d, uint64_t linkPosition) {
  if (IsBigTiff(d)) return Held32(ReadU64(d, linkPosition));
  return ReadU32(d, linkPosition);
}

// The entry count of the directory at offset.
uint32_t ReadEntryCount(const CTiffDecoder* d, uint32_t offset) {
  if (IsBigTiff(d)) return Held32(ReadU64(d, offset));
  return ReadU16(d, offset);
}

}  // namespace

void ReadHeader(CTiffDecoder* d) {
  if (!d->buffer || d->bufferLength <= kHeaderBytes) RaiseError(ERR_CORRUPT);
  CheckEnd(d, 2);
  const uint8_t* p = d->buffer;
  if (p[0] == 'M' && p[1] == 'M')
    d->flags |= DF_BIG_ENDIAN;
  else if (!(p[0] == 'I' && p[1] == 'I'))
    RaiseError(ERR_NOT_TIFF);
  uint16_t version = ReadU16(d, kVersionAt);
  if (kExtendedBuild && version == kBigTiffVersion) return ReadBigHeader(d);
  if (version != kTiffVersion) RaiseError(ERR_NOT_TIFF);
  uint32_t first = ReadU32(d, kFirstDirectoryAt);
  if (first < kHeaderBytes) RaiseError(ERR_NOT_TIFF);
  ReadDirectory(d, first);
}

bool ReadDirectory(CTiffDecoder* d, uint32_t offset) {
  uint64_t linkPosition =
      uint64_t(d->directoryOffset) + EntryCountBytes(d) + uint64_t(EntryBytes(d)) * d->directoryEntries;
  d->directoryEntries = 0;
  try {
    if (offset == 0) {
      offset = ReadLink(d, linkPosition);
      if (offset == 0) return false;
    }
    if (offset < HeaderBytes(d)) return false;
    d->directoryOffset = offset;
    d->cursor = offset;
    uint32_t count = ReadEntryCount(d, offset);
    d->cursor += EntryCountBytes(d);
    CheckEnd(d, uint64_t(offset) + EntryCountBytes(d) + uint64_t(EntryBytes(d)) * count);
    d->directoryEntries = count;
    return count != 0;
  } catch (const CError& e) {
    // A directory that does not fit counts as no directory. Anything else
    // (a fault while reading) is not a verdict on the file and goes on.
    if (e.code != ERR_CORRUPT) throw;
    d->directoryEntries = 0;
    return false;
  }
}

void SelectImage(CTiffDecoder* d) {
  ReadHeader(d);
  CVisitedDirectories visited;
  visited.Insert(d->directoryOffset ? d->directoryOffset : 1);
  for (;;) {
    int32_t code = ParseTags(d);
    if (code == 0) {
      if (!((d->flags & DF_SKIPPABLE) && d->photometric == kPhotometricMask)) break;
      code = ERR_CORRUPT;  // a transparency mask is never the image
    }
    if (!(d->flags & DF_SKIPPABLE)) RaiseError(code);
    d->flags &= ~(DF_SKIPPABLE | DF_COUNT_ROWS);
    ResetTags(d);
    if (!ReadDirectory(d, 0) || !visited.Insert(d->directoryOffset)) RaiseError(code);
  }
  CompleteImageDescription(d);
}
