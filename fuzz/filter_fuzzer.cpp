// The whole module through its two exported functions, on the input as a
// TIFF file in a fresh writable buffer of exactly its size. Besides memory
// errors (the sanitizers) it stops on any broken promise of the interface:
//   - a failed ConvertBufToBmp leaves its record all zero (untouched when
//     the input is shorter than 9 bytes); a successful one returns a live
//     DIB section of the size in the record, which is deleted again;
//   - the caller's buffer changes at most in the type and value fields of
//     one ImageLength entry (classic or BigTIFF);
//   - GetImageInfo agrees with a successful conversion on width, height and
//     resolution, and with only the resolution asked for changes nothing;
//   - no heap block and no bitmap is left behind.
// A call that returns ERR_INTERNAL is decoded again without the fault
// translation, so that a processor fault shows as a crash with its stack
// instead of hiding behind the translated code.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bitmap/bitmap.h"
#include "filter/errors.h"
#include "fuzz/fuzz_support.h"
#include "platform/win32.h"

#include "include/balu_tif.h"

namespace {

// True when after differs from before only inside the type (bytes 2-3) and
// value fields of one directory entry whose tag is ImageLength (257 is
// 01 01 in either byte order). The value field is bytes 8-11 of a classic
// entry and bytes 12-19 of a BigTIFF one.
bool OnlyLengthEntryChanged(const uint8_t* before, const std::vector<uint8_t>& after) {
  size_t first = after.size();
  for (size_t i = 0; i < after.size(); ++i)
    if (after[i] != before[i]) {
      first = i;
      break;
    }
  if (first == after.size()) return true;
  // The version word (bytes 2-3 of the header) is 43 in either byte order.
  const bool bigTiff = after.size() >= 4 && ((before[2] == 0 && before[3] == 43) || (before[2] == 43 && before[3] == 0));
  const size_t valueAt = bigTiff ? 12 : 8;
  const size_t valueEnd = bigTiff ? 20 : 12;
  // The first changed byte is one of the entry's type bytes or value bytes.
  for (size_t back = 2; back < valueEnd; ++back) {
    if (back >= 4 && back < valueAt) continue;
    if (first < back) continue;
    size_t entry = first - back;
    if (entry + valueEnd > after.size() || before[entry] != 1 || before[entry + 1] != 1) continue;
    bool inside = true;
    for (size_t i = first; i < after.size() && inside; ++i) {
      if (after[i] == before[i]) continue;
      size_t at = i - entry;
      inside = (at >= 2 && at < 4) || (at >= valueAt && at < valueEnd);
    }
    if (inside) return true;
  }
  return false;
}

bool AllZero(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CBalance balance;
  bool internal = false;

  // Conversion.
  std::vector<uint8_t> file(data, data + size);
  BitmapResult result;
  std::memset(&result, 0xA5, sizeof result);
  const uint16_t code = ConvertBufToBmp(&result, file.data(), file.size());
  internal |= code == ERR_INTERNAL;
  FUZZ_CHECK(OnlyLengthEntryChanged(data, file), "conversion changed the buffer outside ImageLength");
  if (size < 9) {
    FUZZ_CHECK(code == ERR_NOT_TIFF, "short input not refused with ERR_NOT_TIFF");
    BitmapResult untouched;
    std::memset(&untouched, 0xA5, sizeof untouched);
    FUZZ_CHECK(std::memcmp(&result, &untouched, sizeof result) == 0, "record written for a short input");
  } else if (code != 0) {
    FUZZ_CHECK(AllZero(&result, sizeof result), "record not zero after a failed conversion");
  } else {
    DIBSECTION ds;
    FUZZ_CHECK(GetObject(result.handle, sizeof ds, &ds) == int32_t(sizeof ds), "no bitmap after success");
    FUZZ_CHECK(uint32_t(ds.dsBm.bmWidth) == result.width && uint32_t(ds.dsBm.bmHeight) == result.height,
               "bitmap size differs from the record");
    FUZZ_CHECK(ds.dsBm.bmBitsPixel == 24 && ds.dsBmih.biHeight == -int32_t(result.height),
               "bitmap not a top-down 24-bit DIB section");
    FUZZ_CHECK(result.dpi != 0, "resolution 0 after success");
    FUZZ_CHECK(DeleteObject(result.handle) == TRUE, "bitmap could not be deleted");
  }

  // Size and resolution.
  std::vector<uint8_t> infoFile(data, data + size);
  uint32_t dims[2] = {0xDEADBEEF, 0xDEADBEEF};
  uint32_t dpi = 0xDEADBEEF;
  const uint16_t infoCode = GetImageInfo(infoFile.data(), infoFile.size(), dims, &dpi);
  internal |= infoCode == ERR_INTERNAL;
  FUZZ_CHECK(OnlyLengthEntryChanged(data, infoFile), "GetImageInfo changed the buffer outside ImageLength");
  if (infoCode != 0 && size >= 9)
    FUZZ_CHECK(dims[0] == 0 && dims[1] == 0 && dpi == 0, "outputs not zero after a failed GetImageInfo");
  if (code == 0) {
    FUZZ_CHECK(infoCode == 0, "GetImageInfo refused an image that converts");
    FUZZ_CHECK(dims[0] == result.width && dims[1] == result.height && dpi == result.dpi,
               "GetImageInfo and ConvertBufToBmp disagree on size or resolution");
  }

  // Resolution only: nothing is counted, so nothing is written back.
  std::vector<uint8_t> dpiFile(data, data + size);
  uint32_t dpiOnly = 0xDEADBEEF;
  const uint16_t dpiCode = GetImageInfo(dpiFile.data(), dpiFile.size(), nullptr, &dpiOnly);
  internal |= dpiCode == ERR_INTERNAL;
  FUZZ_CHECK(size == 0 || std::memcmp(dpiFile.data(), data, size) == 0,
             "GetImageInfo without a size output changed the buffer");
  if (infoCode == 0) FUZZ_CHECK(dpiCode == 0 && dpiOnly == dpi, "resolution differs without a size output");

  balance.Check();

  if (internal && size >= 9) {
    std::vector<uint8_t> again(data, data + size);
    fuzz::DecodeUnguarded(again, true, false);
    balance.Check();
  }
  return 0;
}
