// VirtualQuery from the kernel's map of the process. Linux 6.11 and later
// answer a single-address question with the PROCMAP_QUERY ioctl on
// /proc/self/maps; older kernels fall back to reading the map as text.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/win32.h"

namespace {

// Kernel interface of PROCMAP_QUERY (include/uapi/linux/fs.h), declared here
// because the build machine's headers may predate it.
struct ProcmapQuery {
  uint64_t size;
  uint64_t queryFlags;
  uint64_t queryAddr;
  uint64_t vmaStart;
  uint64_t vmaEnd;
  uint64_t vmaFlags;
  uint64_t vmaPageSize;
  uint64_t vmaOffset;
  uint64_t inode;
  uint32_t devMajor;
  uint32_t devMinor;
  uint32_t vmaNameSize;
  uint32_t buildIdSize;
  uint64_t vmaNameAddr;
  uint64_t buildIdAddr;
};
constexpr unsigned long kProcmapQuery = _IOWR('f', 17, ProcmapQuery);
constexpr uint64_t kVmaReadable = 0x01;
constexpr uint64_t kVmaWritable = 0x02;
constexpr uint64_t kVmaExecutable = 0x04;
constexpr uint64_t kCoveringOrNext = 0x10;

constexpr uintptr_t kPageSize = 4096;
constexpr uintptr_t kUserTop = uintptr_t(1) << 47;

struct Region {
  uintptr_t start, end;
  bool read, write, exec, found;
};

DWORD ProtectFrom(bool r, bool w, bool x) {
  if (x) return w ? PAGE_EXECUTE_READWRITE : (r ? PAGE_EXECUTE_READ : PAGE_EXECUTE);
  if (w) return PAGE_READWRITE;
  if (r) return PAGE_READONLY;
  return PAGE_NOACCESS;
}

int mapsFd = -1;
bool ioctlWorks = true;
std::once_flag openOnce;

// /proc/self/maps opened before a fork still describes the parent, so a
// child opens its own. Only the forking thread exists in the child.
void ReopenInChild() {
  if (mapsFd >= 0) close(mapsFd);
  mapsFd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
}

void OpenMaps() {
  mapsFd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  pthread_atfork(nullptr, nullptr, ReopenInChild);
}

// The mapping covering address, or the first one above it (found false when
// there is none above it either). Returns false when the map is unreadable.
bool QueryIoctl(uintptr_t address, Region* region) {
  ProcmapQuery q;
  std::memset(&q, 0, sizeof q);
  q.size = sizeof q;
  q.queryFlags = kCoveringOrNext;
  q.queryAddr = address;
  if (ioctl(mapsFd, kProcmapQuery, &q) != 0) {
    if (errno == ENOENT) {
      region->found = false;
      return true;
    }
    return false;
  }
  region->found = true;
  region->start = q.vmaStart;
  region->end = q.vmaEnd;
  region->read = q.vmaFlags & kVmaReadable;
  region->write = q.vmaFlags & kVmaWritable;
  region->exec = q.vmaFlags & kVmaExecutable;
  return true;
}

bool QueryText(uintptr_t address, Region* region) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t capacity = 1 << 16, used = 0;
  char* text = static_cast<char*>(std::malloc(capacity + 1));
  bool ok = text != nullptr;
  while (ok) {
    if (used == capacity) {
      char* grown = static_cast<char*>(std::realloc(text, capacity * 2 + 1));
      if (!grown) { ok = false; break; }
      text = grown;
      capacity *= 2;
    }
    ssize_t got = read(fd, text + used, capacity - used);
    if (got < 0) { if (errno == EINTR) continue; ok = false; break; }
    if (got == 0) break;
    used += size_t(got);
  }
  close(fd);
  if (!ok) { std::free(text); return false; }
  text[used] = 0;
  region->found = false;
  for (char* line = text; *line;) {
    char* next = std::strchr(line, '\n');
    if (next) *next++ = 0; else next = line + std::strlen(line);
    unsigned long start, end;
    char perms[5] = {0};
    if (std::sscanf(line, "%lx-%lx %4s", &start, &end, perms) == 3 && end > address) {
      region->found = true;
      region->start = start;
      region->end = end;
      region->read = perms[0] == 'r';
      region->write = perms[1] == 'w';
      region->exec = perms[2] == 'x';
      break;
    }
    line = next;
  }
  std::free(text);
  return true;
}

}  // namespace

BALU_PLATFORM_API SIZE_T VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info,
                                      SIZE_T length) {
  if (!info || length < sizeof(MEMORY_BASIC_INFORMATION)) return 0;
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  if (at >= kUserTop) return 0;
  uintptr_t page = at & ~(kPageSize - 1);

  std::call_once(openOnce, OpenMaps);
  Region region{};
  bool ok = false;
  if (mapsFd >= 0 && __atomic_load_n(&ioctlWorks, __ATOMIC_RELAXED)) {
    ok = QueryIoctl(page, &region);
    if (!ok) __atomic_store_n(&ioctlWorks, false, __ATOMIC_RELAXED);
  }
  if (!ok) ok = QueryText(page, &region);
  if (!ok) return 0;

  std::memset(info, 0, sizeof *info);
  info->BaseAddress = reinterpret_cast<void*>(page);
  if (region.found && region.start <= page) {
    info->AllocationBase = reinterpret_cast<void*>(region.start);
    info->RegionSize = region.end - page;
    info->State = MEM_COMMIT;
    info->Protect = ProtectFrom(region.read, region.write, region.exec);
    info->AllocationProtect = info->Protect;
    info->Type = MEM_PRIVATE;
  } else {
    // A hole in the map: free address space up to the next mapping.
    uintptr_t end = region.found ? region.start : kUserTop;
    info->RegionSize = end - page;
    info->State = MEM_FREE;
    info->Protect = PAGE_NOACCESS;
  }
  return sizeof(MEMORY_BASIC_INFORMATION);
}
