#include "filter/probe.h"

#include <cstdint>

#include "platform/memquery.h"
#include "platform/win32.h"

#ifdef _WIN32
namespace {
// Protections under which a committed page cannot be written.
constexpr DWORD kNotWritable = PAGE_NOACCESS | PAGE_READONLY | PAGE_EXECUTE |
                               PAGE_EXECUTE_READ | PAGE_GUARD;  // 0x133
}

bool IsBadWriteRange(const void* address, size_t length) {
  if (length == 0) return false;
  if (!address) return true;
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  size_t left = length;
  for (;;) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) == 0) return true;
    if (info.State != MEM_COMMIT || (info.Protect & kNotWritable)) return true;
    uintptr_t end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    if (end <= at) return true;  // a region that does not move us on
    size_t covered = end - at;
    if (covered >= left) return false;
    left -= covered;
    at = end;
  }
}
#else
// Linux's VirtualQuery answers for a whole region, which costs a walk of its
// page table to the mapping's end; the platform answers the same question
// about the range's own pages instead.
bool IsBadWriteRange(const void* address, size_t length) {
  if (length == 0) return false;
  if (!address) return true;
  return !PlatformRangeWritable(address, length);
}
#endif
