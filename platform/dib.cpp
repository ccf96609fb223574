// DIB sections: 24-bit pixel memory with a handle. Each bitmap's pixels are
// a private mapping of their own, zero-filled by the kernel as a new
// section's pages are, and unmapped by DeleteObject, so that a write after
// the delete faults as on Windows.
//
// A handle is not an address: it carries a serial number that no other
// bitmap of the process is ever given (as the uniqueness bits of a Windows
// GDI handle, taken to the whole value), so a handle once deleted stays
// unknown however the memory or the table's entries are reused. A null,
// unknown or deleted handle is refused, never dereferenced.
//
// The table lock is never held while the caller's memory is read or
// written: a host whose buffer faults and whose own handler jumps out of
// the fault abandons only our local frames, never the lock.
#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "platform/alloc_fail.h"
#include "platform/dib_table.h"
#include "platform/test_hooks.h"
#include "platform/win32.h"

namespace {

using platform::DibRecord;

// Handle values: the top bit set and the next one clear, below them the
// serial. Such a value is never null and never a user-space address (on
// x86-64 not even a canonical one), so a host that follows it as a pointer
// faults instead of reading what lies there.
constexpr uint64_t kHandleTag = uint64_t(1) << 63;
constexpr uint64_t kTagMask = uint64_t(3) << 62;
// Serials run from 1 up; after the last one, creation fails rather than
// give a value twice (at a billion bitmaps a second, in 146 years).
constexpr uint64_t kLastSerial = (uint64_t(1) << 62) - 1;
static_assert(sizeof(HBITMAP) == sizeof(uint64_t), "a handle holds the tag and the serial");

std::mutex tableLock;  // guards table and lastSerial
platform::DibTable table;
uint64_t lastSerial = 0;  // the serial most recently given
std::atomic<int64_t> liveBitmaps{0};

HBITMAP HandleOf(uint64_t serial) { return reinterpret_cast<HBITMAP>(uintptr_t(kHandleTag | serial)); }

// The serial a handle carries; 0 for a value that is no handle of ours.
uint64_t SerialOf(HGDIOBJ object) {
  uint64_t value = uint64_t(reinterpret_cast<uintptr_t>(object));
  return (value & kTagMask) == kHandleTag ? value & ~kTagMask : 0;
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

bool AllocatePixels(DibRecord* dib, size_t bytes) {
  size_t length = (bytes + kPage - 1) & ~(kPage - 1);
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return false;
  // Only advice: without huge pages the memory is just as good.
  if (length >= kHugePageAdviceBytes) madvise(base, length, MADV_HUGEPAGE);
  dib->bits = static_cast<uint8_t*>(base);
  dib->mapped = length;
  return true;
}

void ReleasePixels(const DibRecord& dib) { munmap(dib.bits, dib.mapped); }

// Registers a new bitmap; its handle, or null when the serials are spent or
// the table cannot grow.
HBITMAP Register(const DibRecord& dib) {
  std::lock_guard<std::mutex> guard(tableLock);
  if (lastSerial == kLastSerial || !platform::TableInsert(&table, lastSerial + 1, dib)) return nullptr;
  return HandleOf(++lastSerial);
}

bool Find(uint64_t serial, DibRecord* dib) {
  std::lock_guard<std::mutex> guard(tableLock);
  return platform::TableFind(table, serial, dib);
}

bool Unregister(uint64_t serial, DibRecord* dib) {
  std::lock_guard<std::mutex> guard(tableLock);
  return platform::TableRemove(&table, serial, dib);
}

}  // namespace

BALU_PLATFORM_API HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT usage, void** bits,
                                           HANDLE section, DWORD offset) {
  if (bits) *bits = nullptr;
  if (!info || usage != DIB_RGB_COLORS || section || offset) return nullptr;
  // Read once: what is checked is what is kept.
  BITMAPINFOHEADER h;
  std::memcpy(&h, &info->bmiHeader, sizeof h);
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biPlanes != 1 || h.biBitCount != 24 ||
      h.biCompression != BI_RGB || h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN)
    return nullptr;
  uint64_t width = uint64_t(h.biWidth);
  uint64_t rows = uint64_t(h.biHeight < 0 ? -int64_t(h.biHeight) : int64_t(h.biHeight));
  uint64_t stride = (width * 24 + 31) / 32 * 4;
  if (stride > kMaxPixelBytes || rows > kMaxPixelBytes / stride) return nullptr;
  if (platform::AllocationShouldFail()) return nullptr;

  DibRecord dib;
  if (!AllocatePixels(&dib, size_t(stride * rows))) return nullptr;
  dib.header = h;
  dib.header.biSize = sizeof(BITMAPINFOHEADER);
  dib.header.biSizeImage = uint32_t(stride * rows);
  dib.stride = uint32_t(stride);
  dib.rows = uint32_t(rows);
  HBITMAP handle = Register(dib);
  if (!handle) {
    ReleasePixels(dib);
    return nullptr;
  }
  ++liveBitmaps;
  if (bits) *bits = dib.bits;
  return handle;
}

BALU_PLATFORM_API BOOL DeleteObject(HGDIOBJ object) {
  uint64_t serial = SerialOf(object);
  DibRecord dib;
  if (serial == 0 || !Unregister(serial, &dib)) return FALSE;
  ReleasePixels(dib);
  --liveBitmaps;
  return TRUE;
}

BALU_PLATFORM_API int32_t GetObject(HGDIOBJ object, int32_t bytes, void* out) {
  uint64_t serial = SerialOf(object);
  DibRecord dib;
  if (serial == 0 || !Find(serial, &dib)) return 0;
  if (!out) return int32_t(sizeof(DIBSECTION));
  if (bytes < int32_t(sizeof(BITMAP))) return 0;
  DIBSECTION ds;
  std::memset(&ds, 0, sizeof ds);
  ds.dsBm.bmType = 0;
  ds.dsBm.bmWidth = dib.header.biWidth;
  ds.dsBm.bmHeight = LONG(dib.rows);
  ds.dsBm.bmWidthBytes = LONG(dib.stride);
  ds.dsBm.bmPlanes = 1;
  ds.dsBm.bmBitsPixel = 24;
  ds.dsBm.bmBits = dib.bits;
  ds.dsBmih = dib.header;
  // The caller's buffer is written only here, with no lock held.
  if (bytes >= int32_t(sizeof(DIBSECTION))) {
    std::memcpy(out, &ds, sizeof ds);
    return int32_t(sizeof(DIBSECTION));
  }
  std::memcpy(out, &ds.dsBm, sizeof ds.dsBm);
  return int32_t(sizeof(BITMAP));
}

// Only the testing library (BALU_PLATFORM_TEST_HOOKS) exports the hooks.
#ifdef BALU_PLATFORM_TEST_HOOKS
BALU_PLATFORM_API int64_t PlatformLiveBitmaps(void) { return liveBitmaps.load(); }
#endif
