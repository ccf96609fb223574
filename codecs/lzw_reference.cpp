// The LZW strip decoder in its plainest form, kept as the reference for the
// fast one in codecs/lzw.cpp: codes one at a time through ReadLzwCode, and
// strings written backwards down their prefix chain from a table of
// prefixes and last bytes of its own. The driver never installs it;
// SetUpLzw keeps it when a test has put it in the strip decoder slot, and
// the tests and the LZW fuzz target check that both decoders leave the
// same rows, positions and reader state.
#include <cstdint>

#include "codecs/lzw.h"
#include "filter/errors.h"
#include "tiff/decoder.h"

namespace {

constexpr uint32_t kClear = 256;
constexpr uint32_t kEndOfInformation = 257;
constexpr uint32_t kFirstFree = 258;
constexpr uint32_t kTableEntries = 4096;

struct Entry {
  int32_t prefix;   // code of the string minus its last byte; -1 for 0..255
  uint32_t length;  // bytes in the string
  uint32_t value;   // its last byte
};

// The first `count` bytes of the string of `code` (full length `length`),
// ending just before `stop`; returns the string's first byte.
uint32_t WriteString(const Entry* table, uint32_t code, uint32_t length, uint32_t count,
                     uint8_t* stop) {
  for (uint32_t skip = length - count; skip != 0; --skip) code = uint32_t(table[code].prefix);
  uint32_t first = 0;
  for (uint32_t i = 0; i < count; ++i) {
    first = table[code].value;
    *--stop = uint8_t(first);
    if (table[code].prefix >= 0) code = uint32_t(table[code].prefix);
  }
  return first;
}

}  // namespace

void DecodeLzwStripReference(CTiffDecoder* d) {
  thread_local Entry table[kTableEntries];
  if (!BeginLzwStrip(d)) return;
  for (uint32_t i = 0; i < 256; ++i) table[i] = Entry{-1, 1, i};

  uint32_t nextFree = kFirstFree, previous = 0, firstByte = 0;
  uint32_t code = ReadLzwCode(d);
  if (code != kClear) RaiseError(ERR_CORRUPT);
  for (;;) {
    if (code == kEndOfInformation) break;
    if (code == kClear) {
      nextFree = kFirstFree;
      do code = ReadLzwCode(d);
      while (code == kClear);
      if (code == kEndOfInformation) break;
      if (code >= kFirstFree) RaiseError(ERR_CORRUPT);
      *d->writePos++ = uint8_t(code);
      --d->stripOutputLeft;
      previous = firstByte = code;
      if (d->stripOutputLeft == 0) break;
      code = ReadLzwCode(d);
      continue;
    }
    if (code > nextFree) RaiseError(ERR_CORRUPT);
    uint32_t length;
    if (code < nextFree) {
      length = table[code].length;
      if (length > d->stripOutputLeft) {
        // The string's first bytes, up to the room left, end the strip.
        WriteString(table, code, length, d->stripOutputLeft, d->writePos + d->stripOutputLeft);
        d->writePos += d->stripOutputLeft;
        d->stripOutputLeft = 0;
        break;
      }
      firstByte = WriteString(table, code, length, length, d->writePos + length);
    } else {
      // The previous string followed by its own first byte.
      length = table[previous].length + 1;
      if (length > d->stripOutputLeft) {
        WriteString(table, previous, length - 1, d->stripOutputLeft,
                    d->writePos + d->stripOutputLeft);
        d->writePos += d->stripOutputLeft;
        d->stripOutputLeft = 0;
        break;
      }
      d->writePos[length - 1] = uint8_t(firstByte);
      WriteString(table, previous, length - 1, length - 1, d->writePos + length - 1);
    }
    d->writePos += length;
    d->stripOutputLeft -= length;
    // Past a full table (next free code 4096) codes only write their strings.
    if (nextFree < kTableEntries)
      table[nextFree++] = Entry{int32_t(previous), table[previous].length + 1, firstByte};
    previous = code;
    if (d->stripOutputLeft == 0) break;
    code = ReadLzwCode(d);
  }
}
