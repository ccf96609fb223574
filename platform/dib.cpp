// DIB sections: 24-bit pixel memory with a handle. Handles live in a table
// so that a null, unknown or already deleted handle is refused, never
// dereferenced. Each bitmap's pixels are a private mapping of their own,
// zero-filled by the kernel as a new section's pages are, and unmapped by
// DeleteObject, so that a write after the delete faults as on Windows.
#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "platform/alloc_fail.h"
#include "platform/test_hooks.h"
#include "platform/win32.h"

namespace {

struct DibSection {
  BITMAPINFOHEADER header;
  uint32_t stride;
  uint32_t rows;
  uint8_t* bits;
  size_t mapped;  // bytes of the mapping holding bits
};

std::mutex tableLock;
std::unordered_set<DibSection*>* table;  // created on first use, never freed
std::atomic<int64_t> liveBitmaps{0};

std::unordered_set<DibSection*>& Table() {
  if (!table) table = new std::unordered_set<DibSection*>;
  return *table;
}

// A child forked while another thread is inside a call finds the table free.
void LockTableForFork() { tableLock.lock(); }
void UnlockTableAfterFork() { tableLock.unlock(); }
struct ForkHandlers {
  ForkHandlers() { pthread_atfork(LockTableForFork, UnlockTableAfterFork, UnlockTableAfterFork); }
} forkHandlers;

// The largest pixel block handed out: the size field of a DIB header is 32 bits.
constexpr uint64_t kMaxPixelBytes = 0xFFFFFFFFull;
constexpr size_t kPage = 4096;
// From this size on the kernel is asked for huge pages where it can give
// them; it still zero-fills them.
constexpr size_t kHugePageAdviceBytes = size_t(4) << 20;

bool AllocatePixels(DibSection* dib, size_t bytes) {
  size_t length = (bytes + kPage - 1) & ~(kPage - 1);
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return false;
  // Only advice: without huge pages the memory is just as good.
  if (length >= kHugePageAdviceBytes) madvise(base, length, MADV_HUGEPAGE);
  dib->bits = static_cast<uint8_t*>(base);
  dib->mapped = length;
  return true;
}

void ReleasePixels(DibSection* dib) { munmap(dib->bits, dib->mapped); }

}  // namespace

BALU_PLATFORM_API HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT usage, void** bits,
                                           HANDLE section, DWORD offset) {
  if (bits) *bits = nullptr;
  if (!info || usage != DIB_RGB_COLORS || section || offset) return nullptr;
  const BITMAPINFOHEADER& h = info->bmiHeader;
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biPlanes != 1 || h.biBitCount != 24 ||
      h.biCompression != BI_RGB || h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN)
    return nullptr;
  uint64_t width = uint64_t(h.biWidth);
  uint64_t rows = uint64_t(h.biHeight < 0 ? -int64_t(h.biHeight) : int64_t(h.biHeight));
  uint64_t stride = (width * 24 + 31) / 32 * 4;
  if (stride > kMaxPixelBytes || rows > kMaxPixelBytes / stride) return nullptr;
  if (platform::AllocationShouldFail()) return nullptr;

  DibSection* dib = new (std::nothrow) DibSection;
  if (!dib) return nullptr;
  if (!AllocatePixels(dib, size_t(stride * rows))) {
    delete dib;
    return nullptr;
  }
  dib->header = h;
  dib->header.biSize = sizeof(BITMAPINFOHEADER);
  dib->header.biSizeImage = uint32_t(stride * rows);
  dib->stride = uint32_t(stride);
  dib->rows = uint32_t(rows);
  {
    std::lock_guard<std::mutex> guard(tableLock);
    try {
      Table().insert(dib);
    } catch (...) {
      ReleasePixels(dib);
      delete dib;
      return nullptr;
    }
  }
  ++liveBitmaps;
  if (bits) *bits = dib->bits;
  return dib;
}

BALU_PLATFORM_API BOOL DeleteObject(HGDIOBJ object) {
  DibSection* dib = static_cast<DibSection*>(object);
  if (!dib) return FALSE;
  {
    std::lock_guard<std::mutex> guard(tableLock);
    if (!table || table->erase(dib) == 0) return FALSE;
  }
  ReleasePixels(dib);
  delete dib;
  --liveBitmaps;
  return TRUE;
}

BALU_PLATFORM_API int32_t GetObject(HGDIOBJ object, int32_t bytes, void* out) {
  DibSection* dib = static_cast<DibSection*>(object);
  if (!dib) return 0;
  std::lock_guard<std::mutex> guard(tableLock);
  if (!table || table->count(dib) == 0) return 0;
  if (!out) return int32_t(sizeof(DIBSECTION));
  if (bytes < int32_t(sizeof(BITMAP))) return 0;
  DIBSECTION ds;
  std::memset(&ds, 0, sizeof ds);
  ds.dsBm.bmType = 0;
  ds.dsBm.bmWidth = dib->header.biWidth;
  ds.dsBm.bmHeight = LONG(dib->rows);
  ds.dsBm.bmWidthBytes = LONG(dib->stride);
  ds.dsBm.bmPlanes = 1;
  ds.dsBm.bmBitsPixel = 24;
  ds.dsBm.bmBits = dib->bits;
  ds.dsBmih = dib->header;
  if (bytes >= int32_t(sizeof(DIBSECTION))) {
    std::memcpy(out, &ds, sizeof ds);
    return int32_t(sizeof(DIBSECTION));
  }
  std::memcpy(out, &ds.dsBm, sizeof ds.dsBm);
  return int32_t(sizeof(BITMAP));
}

BALU_PLATFORM_API int64_t PlatformLiveBitmaps(void) { return liveBitmaps.load(); }
