// Reading samples of any size from one row of the row buffer, for the
// general converter paths. Rows hold samples most significant bit first,
// whatever the image's FillOrder (that governs only coded fax data).
#pragma once

#include <cstdint>
#include <cstring>

#include "bitmap/orientation.h"
#include "tiff/byte_order.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

// A bit position inside one row. The row's end is a whole byte, so while
// pos is below end the byte under it is wholly inside the row. Reads at or
// past the end deliver zero bits and leave pos at the end: no read of the
// caller's data can pass the row, whatever sizes the converter asks for.
struct RowBits {
  const uint8_t* row;  // first byte of the row
  uint64_t pos;        // bits consumed from the row start, 0 to end
  uint64_t end;        // bits in the row (bytesPerRow x 8)
};

inline RowBits StartRow(const uint8_t* row, uint32_t bytesPerRow) {
  return RowBits{row, 0, uint64_t(bytesPerRow) * 8};
}

// The next count bits (0 to 64) as an unsigned value, first bit most
// significant.
inline uint64_t ReadBits(RowBits* b, uint32_t count) {
  uint64_t v = 0;
  while (count != 0) {
    if (b->pos >= b->end) return count >= 64 ? 0 : v << count;
    uint32_t used = uint32_t(b->pos & 7);
    uint32_t take = 8 - used < count ? 8 - used : count;
    uint32_t byte = b->row[b->pos >> 3];
    v = v << take | ((byte >> (8 - used - take)) & ((1u << take) - 1));
    b->pos += take;
    count -= take;
  }
  return v;
}

// Extra samples are stepped over in one move, however wide they are.
inline void SkipBits(RowBits* b, uint64_t count) {
  b->pos = count > b->end - b->pos ? b->end : b->pos + count;
}

// Samples of 16, 24, 32 ... bits are stored in the file's byte order (the
// encoder wrote them as numbers), so in a little-endian file their bytes
// come least significant first. Other sizes are plain bit strings.
inline bool SampleIsLittleEndian(const CTiffDecoder* d, uint32_t bits) {
  return !(d->flags & DF_BIG_ENDIAN) && bits > 8 && bits % 8 == 0;
}

// One sample of the given size; littleEndian from SampleIsLittleEndian.
inline uint64_t ReadSample(RowBits* b, uint32_t bits, bool littleEndian) {
  if (!littleEndian) return ReadBits(b, bits);
  uint64_t v = 0;
  for (uint32_t shift = 0; shift < bits; shift += 8) v |= ReadBits(b, 8) << shift;
  return v;
}

// Start of image row r in the row buffer and in the DIB; 64-bit offsets.
inline const uint8_t* SourceRow(const CTiffDecoder* d, uint32_t r) {
  return DecodedRows(d) + size_t(r) * d->bytesPerRow;
}
inline uint8_t* DibRow(const CTiffDecoder* d, uint32_t r) {
  return d->dibBits + size_t(r) * d->dibStride;
}

// Byte shuffles (SSSE3) for the vector steps of the RGB and CMYK fast
// paths, run where the converter slot's level has them.
#if defined(__x86_64__)
#define BALU_BYTE_SHUFFLES 1
#endif

// The rows of the RGB and CMYK fast paths: a vector step converts pixels
// from the row's first on and returns the pixel where it stopped (0 when
// it has nothing to do); the tail converts the rest one pixel at a time.
typedef uint32_t (*VectorStep)(const uint8_t* in, uint8_t* out, uint32_t width);
inline uint32_t NoVectorStep(const uint8_t*, uint8_t*, uint32_t) { return 0; }

// Every stored row through row(in, out), which writes the row's imageWidth
// pixels to out left to right: an upright image straight into its DIB rows,
// any other through the placement of bitmap/orientation.h.
template <typename Row>
inline void ForEachRow(CTiffDecoder* d, Row row) {
  if (!kTurnsImages || d->orientation == kOrientationTopLeft) {
    for (uint32_t r = 0; r < d->imageLength; ++r) row(SourceRow(d, r), DibRow(d, r));
    return;
  }
  struct Context {
    const CTiffDecoder* d;
    Row* row;
  } context{d, &row};
  ConvertTurned(
      d,
      [](void* c, uint32_t r, uint8_t* out) {
        Context* k = static_cast<Context*>(c);
        (*k->row)(SourceRow(k->d, r), out);
      },
      &context);
}

// vector(in, out, width), then tail(in, out, x, width) from its x, for
// every row of the image.
template <typename Vector, typename Tail>
inline void ConvertRows(CTiffDecoder* d, Vector vector, Tail tail) {
  const uint32_t width = d->imageWidth;
  ForEachRow(d, [&](const uint8_t* in, uint8_t* out) { tail(in, out, vector(in, out, width), width); });
}

// --- Whole-byte access for the fast paths, which read rows as bytes and
// write pixels as words. The module is built for x86-64 only, where words
// are stored least significant byte first.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixel words assume little-endian");

// A 16-bit sample in the file's byte order (SampleIsLittleEndian).
inline uint32_t LoadSample16(const uint8_t* p, bool littleEndian) {
  return LoadU16(p, !littleEndian);
}

// A pixel as a word: blue in the low byte, then green, then red.
inline uint32_t BgrWord(uint32_t blue, uint32_t green, uint32_t red) {
  return blue | green << 8 | red << 16;
}

// The colour table as pixel words, one load per pixel.
inline void BgrTable(const CTiffDecoder* d, uint32_t* bgr) {
  for (uint32_t i = 0; i < 256; ++i) {
    const RGBQUAD& e = d->dibInfo.bmiColors[i];
    bgr[i] = BgrWord(e.rgbBlue, e.rgbGreen, e.rgbRed);
  }
}

// Writes one pixel's three bytes.
inline void PutPixel(uint8_t* out, uint32_t bgr) {
  std::memcpy(out, &bgr, 3);
}

// Writes four pixels, 12 bytes, in two stores.
inline void PutFourPixels(uint8_t* out, uint32_t a, uint32_t b, uint32_t c, uint32_t e) {
  uint64_t low = uint64_t(a) | uint64_t(b) << 24 | uint64_t(c) << 48;
  uint32_t high = c >> 16 | e << 8;
  std::memcpy(out, &low, 8);
  std::memcpy(out + 8, &high, 4);
}
