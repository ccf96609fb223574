// The two functions the module exports to its host.
#include "bitmap/bitmap.h"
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

constexpr size_t kStackReserve = 64 * 1024;
constexpr size_t kMinimumInput = 9;

}  // namespace

__attribute__((noinline)) void ReserveStack() {
  volatile uint8_t reserve[kStackReserve];
  // Volatile stores alone do not keep the array whole: a compiler may lay
  // out only the bytes it sees touched. Its address escaping here does.
  __asm__ volatile("" : : "r"(reserve) : "memory");
  for (size_t i = kStackReserve; i >= 4096; i -= 4096) reserve[i - 1] = 0;
  reserve[0] = reserve[kStackReserve - 1];
}

BALU_EXPORT uint16_t GetImageInfo(uint8_t* input, size_t inputLength, uint32_t* size,
                                  uint32_t* dpi) {
  return RunGuarded([&](CTiffDecoder** slot) -> uint16_t {
    if (!size && !dpi) return 0;
    if (inputLength < kMinimumInput || IsBadWriteRange(input, inputLength)) RaiseError(ERR_NOT_TIFF);
    if (size) {
      if (IsBadWriteRange(size, 2 * sizeof(uint32_t))) RaiseError(ERR_INTERNAL);
      ClearSizeOutput(size);
    }
    if (dpi) {
      if (IsBadWriteRange(dpi, sizeof(uint32_t))) RaiseError(ERR_INTERNAL);
      WriteDpiOutput(dpi, 0);
    }
    CTiffDecoder* d = new CTiffDecoder;
    *slot = d;
    AttachBuffer(d, input, inputLength);
    SelectImage(d);
    if (size && (d->flags & DF_COUNT_ROWS)) DecodeImage(d, nullptr);
    if (size) WriteSizeOutput(size, d->imageWidth, d->imageLength);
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
