// Horizontal differencing (TIFF 6.0 Predictor 2). Each sample was stored as
// its difference from the same sample of the pixel before it, modulo the
// sample size. 16- and 32-bit samples are whole values in the file's byte
// order, so their differences carry from byte to byte and cannot be undone
// a byte at a time.
#include "codecs/predictor.h"

#include <cstddef>
#include <cstdint>

#include "filter/cpu_features.h"
#include "filter/errors.h"
#include "tiff/byte_order.h"
#include "tiff/decoder.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define BALU_PREDICTOR_SHUFFLES 1
#endif

namespace {

#ifdef BALU_PREDICTOR_SHUFFLES
// 8-bit samples, Stride to a pixel (1, 3 or 4), 16 bytes at a time with
// SSSE3: within a vector each sum is formed by adding the vector to itself
// moved by one, two, four ... pixels, and the last pixel of the step before
// is added to every pixel. A step takes the whole pixels of 16 bytes (15
// bytes for RGB); its 16-byte store may write one byte of the next step,
// which is why each step's bytes are loaded before the store before them.
// Returns the bytes done; the plain code finishes the row from there.
template <size_t Stride>
__attribute__((target("ssse3"))) size_t Undo8Shuffled(uint8_t* row, size_t count) {
  constexpr size_t kStep = 16 / Stride * Stride;
  if (count < Stride + kStep + 16) return Stride;
  alignas(16) uint8_t first[16], carry[16];
  for (size_t i = 0; i < 16; ++i) {
    first[i] = uint8_t(i < kStep ? i % Stride : 0x80);
    carry[i] = uint8_t(i < kStep ? kStep - Stride + i % Stride : 0x80);
  }
  const __m128i fromLast = _mm_load_si128(reinterpret_cast<const __m128i*>(carry));
  __m128i last = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)),
                                  _mm_load_si128(reinterpret_cast<const __m128i*>(first)));
  size_t j = Stride;
  __m128i current = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j));
  for (; j + kStep + 16 <= count; j += kStep) {
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j + kStep));
    __m128i v = current;
    if (Stride == 1) v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
    if (Stride <= 2) v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
    if (Stride == 3) v = _mm_add_epi8(v, _mm_slli_si128(v, 3));
    if (Stride == 3) v = _mm_add_epi8(v, _mm_slli_si128(v, 6));
    if (Stride != 3) v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi8(v, _mm_slli_si128(v, Stride == 3 ? 12 : 8));
    v = _mm_add_epi8(v, last);
    last = _mm_shuffle_epi8(v, fromLast);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + j), v);
    current = next;
  }
  if (kStep < 16) row[j] = uint8_t(_mm_cvtsi128_si32(current));  // the byte the last store overwrote
  return j;
}
#endif

// The running sums of one pixel stay in registers; `Stride` samples a pixel.
template <size_t Stride>
void Undo8Fixed(uint8_t* row, size_t count) {
  uint8_t sum[Stride];
  for (size_t k = 0; k < Stride; ++k) sum[k] = row[k];
  size_t j = Stride;
  for (; j + Stride <= count; j += Stride)
    for (size_t k = 0; k < Stride; ++k) row[j + k] = sum[k] = uint8_t(sum[k] + row[j + k]);
  for (size_t k = 0; j < count; ++j, ++k) row[j] = sum[k] = uint8_t(sum[k] + row[j]);
}

// RGB, the commonest case, spelt out: compilers keep an array of three
// sums in memory.
void Undo8Rgb(uint8_t* row, size_t count) {
  uint8_t r = row[0], g = row[1], b = row[2];
  size_t j = 3;
  for (; j + 3 <= count; j += 3) {
    row[j] = r = uint8_t(r + row[j]);
    row[j + 1] = g = uint8_t(g + row[j + 1]);
    row[j + 2] = b = uint8_t(b + row[j + 2]);
  }
  for (; j < count; ++j) row[j] = uint8_t(row[j] + row[j - 3]);
}

void Undo8(uint8_t* row, size_t count, size_t stride) {
  switch (stride) {
    case 1: return Undo8Fixed<1>(row, count);
    case 2: return Undo8Fixed<2>(row, count);
    case 3: return Undo8Rgb(row, count);
    case 4: return Undo8Fixed<4>(row, count);
    default:
      for (size_t j = stride; j < count; ++j) row[j] = uint8_t(row[j] + row[j - stride]);
  }
}

#ifdef BALU_PREDICTOR_SHUFFLES
// Undo8 with the shuffled steps for the strides they have.
void Undo8Shuffles(uint8_t* row, size_t count, size_t stride) {
  if (stride != 1 && stride != 3 && stride != 4) return Undo8(row, count, stride);
  const size_t j = stride == 1   ? Undo8Shuffled<1>(row, count)
                   : stride == 3 ? Undo8Shuffled<3>(row, count)
                                 : Undo8Shuffled<4>(row, count);
  for (size_t i = j; i < count; ++i) row[i] = uint8_t(row[i] + row[i - stride]);
}
#endif

template <typename T, bool Big>
T Get(const uint8_t* p) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4, "16- or 32-bit samples");
  if constexpr (sizeof(T) == 2) return LoadU16(p, Big);
  return LoadU32(p, Big);
}

template <typename T, bool Big>
void Put(uint8_t* p, T v) {
  if constexpr (sizeof(T) == 2) StoreU16(p, v, Big);
  else StoreU32(p, v, Big);
}

// Samples of type T (16 or 32 bits) in the file's byte order; the sums wrap
// at the sample size.
template <typename T, bool Big>
void UndoWide(uint8_t* row, size_t count, size_t stride) {
  for (size_t j = stride; j < count; ++j) {
    uint8_t* at = row + j * sizeof(T);
    Put<T, Big>(at, T(Get<T, Big>(at) + Get<T, Big>(at - stride * sizeof(T))));
  }
}

typedef void (*RowUndo)(uint8_t* row, size_t count, size_t stride);

RowUndo ChooseRowUndo(size_t bytes, bool big) {
  switch (bytes) {
    case 1:
#ifdef BALU_PREDICTOR_SHUFFLES
      if (BestSimdLevel() >= SIMD_SSSE3) return Undo8Shuffles;
#endif
      return Undo8;
    case 2: return big ? UndoWide<uint16_t, true> : UndoWide<uint16_t, false>;
    case 4: return big ? UndoWide<uint32_t, true> : UndoWide<uint32_t, false>;
    default: RaiseError(ERR_INTERNAL);
  }
}

}  // namespace

void CheckPredictorSamples(const CTiffDecoder* d) {
  // bitsPerSample is 0 when the samples differ in size. A single sample is
  // undone like the samples of a wider pixel, so it must be the whole pixel.
  uint32_t bits = d->bitsPerSample;
  bool sizeOk = bits == 8 || bits == 16 || bits == 32;
  if (!sizeOk || d->samplesPerPixel == 0 || (d->samplesPerPixel == 1 && d->bitsPerPixel != bits))
    RaiseError(ERR_UNSUPPORTED);
}

void UndoHorizontalDifferencing(CTiffDecoder* d) {
  size_t bytes = d->bitsPerSample / 8;  // 1, 2 or 4, checked at set-up
  RowUndo undo = ChooseRowUndo(bytes, d->flags & DF_BIG_ENDIAN);
  if (d->bytesPerRow == 0 || !d->rowBuffer) return;
  size_t rows = d->rowBufferSize / d->bytesPerRow;
  if (d->imageLength < rows) rows = d->imageLength;
  size_t count = d->bytesPerRow / bytes;  // samples per row
  size_t stride = d->samplesPerPixel;     // samples per pixel
  if (stride >= count) return;            // no row holds a second pixel
  uint8_t* row = d->rowBuffer;
  for (size_t y = 0; y < rows; ++y, row += d->bytesPerRow) undo(row, count, stride);
}
