// The two functions the module exports to its host.
#include <cstdint>

#include "bitmap/bitmap.h"
#include "bitmap/orientation.h"
#include "include/balu_tif.h"
#include "filter/guard.h"
#include "filter/outputs.h"
#include "filter/probe.h"
#include "tiff/decoder.h"
#include "tiff/strips.h"

#ifdef _WIN32
#define BALU_EXPORT extern "C"  // exported by ordinal through platform/win/balu_tif.def
#else
#define BALU_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

constexpr size_t kMinimumInput = 9;
constexpr uintptr_t kPageBytes = 4096;  // the smallest unit of protection

uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Both ranges given, and both within one page.
bool OnePage(const void* a, size_t aLength, const void* b, size_t bLength) {
  if (!a || !b) return false;
  const uintptr_t page = Address(a) / kPageBytes;
  return Address(a) <= UINTPTR_MAX - aLength && Address(b) <= UINTPTR_MAX - bLength &&
         (Address(a) + aLength - 1) / kPageBytes == page && Address(b) / kPageBytes == page &&
         (Address(b) + bLength - 1) / kPageBytes == page;
}

const void* SpanStart(const void* a, const void* b) { return Address(a) < Address(b) ? a : b; }

size_t SpanLength(const void* a, size_t aLength, const void* b, size_t bLength) {
  const uintptr_t start = Address(SpanStart(a, b));
  const uintptr_t end = Address(a) + aLength > Address(b) + bLength ? Address(a) + aLength : Address(b) + bLength;
  return size_t(end - start);
}

}  // namespace

// The one frame above the budget (CMakeLists.txt), on purpose. Only GCC
// knows the warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstack-usage="
#endif
__attribute__((noinline)) void ReserveStack() {
  volatile uint8_t reserve[kStackReserve];
  // Volatile stores alone do not keep the array whole: a compiler may lay
  // out only the bytes it sees touched. Its address escaping here does.
  __asm__ volatile("" : : "r"(reserve) : "memory");
  for (size_t i = kStackReserve; i >= 4096; i -= 4096) reserve[i - 1] = 0;
  reserve[0] = reserve[kStackReserve - 1];
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

BALU_EXPORT uint16_t GetImageInfo(uint8_t* input, size_t inputLength, uint32_t* size,
                                  uint32_t* dpi) {
  return RunGuarded([&](CTiffDecoder** slot) -> uint16_t {
    if (!size && !dpi) return 0;
    if (inputLength < kMinimumInput || IsBadWriteRange(input, inputLength)) RaiseError(ERR_NOT_TIFF);
    // Memory is protected page by page, so when both lie in one page a
    // probe of their span answers for both (the memory query is the
    // dearest step here); when it fails, each is probed in turn as usual,
    // so that size is cleared before a bad dpi is refused.
    const bool bothWritable = OnePage(size, 2 * sizeof(uint32_t), dpi, sizeof(uint32_t)) &&
                              !IsBadWriteRange(SpanStart(size, dpi), SpanLength(size, 8, dpi, 4));
    if (size) {
      if (!bothWritable && IsBadWriteRange(size, 2 * sizeof(uint32_t))) RaiseError(ERR_INTERNAL);
      ClearSizeOutput(size);
    }
    if (dpi) {
      if (!bothWritable && IsBadWriteRange(dpi, sizeof(uint32_t))) RaiseError(ERR_INTERNAL);
      WriteDpiOutput(dpi, 0);
    }
    CTiffDecoder* d = new CTiffDecoder;
    *slot = d;
    AttachBuffer(d, input, inputLength);
    SelectImage(d);
    if (size && (d->flags & DF_COUNT_ROWS)) DecodeImage(d, nullptr);
    if (size) WriteSizeOutput(size, BitmapWidth(d), BitmapHeight(d));
    if (dpi) WriteDpiOutput(dpi, d->dpiX);
    return 0;
  });
}

BALU_EXPORT uint16_t ConvertBufToBmp(void* record, uint8_t* input, size_t inputLength) {
  return RunGuarded([&](CTiffDecoder** slot) -> uint16_t {
    if (IsBadWriteRange(record, sizeof(BitmapResult)) || inputLength < kMinimumInput ||
        IsBadWriteRange(input, 8))
      RaiseError(ERR_NOT_TIFF);
    BitmapResult* result = static_cast<BitmapResult*>(record);
    ClearRecord(result);
    CTiffDecoder* d = new CTiffDecoder;
    *slot = d;
    AttachBuffer(d, input, inputLength);
    SelectImage(d);
    DecodeImage(d, result);
    return 0;
  });
}
