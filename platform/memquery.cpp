// VirtualQuery from the kernel's map of the process. Linux 6.11 and later
// answer a single-address question with the PROCMAP_QUERY ioctl on
// /proc/self/maps; older kernels fall back to reading the map as text.
// Guard regions (madvise MADV_GUARD_INSTALL, Linux's counterpart of
// PAGE_GUARD) lie inside a mapping and do not show in its map; where the
// kernel reports them through the PAGEMAP_SCAN ioctl (Linux 6.14 and
// later), a guarded page is reported as not accessible.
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

// Kernel interface of PAGEMAP_SCAN (include/uapi/linux/fs.h), likewise.
struct PageRegion {
  uint64_t start;
  uint64_t end;
  uint64_t categories;
};
struct PagemapScan {
  uint64_t size;
  uint64_t flags;
  uint64_t start;
  uint64_t end;
  uint64_t walkEnd;
  uint64_t vec;
  uint64_t vecLen;
  uint64_t maxPages;
  uint64_t categoryInverted;
  uint64_t categoryMask;
  uint64_t categoryAnyofMask;
  uint64_t returnMask;
};
constexpr unsigned long kPagemapScan = _IOWR('f', 16, PagemapScan);
constexpr uint64_t kPageIsGuard = uint64_t(1) << 8;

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
int pagemapFd = -1;
bool ioctlWorks = true;
bool scanWorks = false;  // guard regions can be asked about
std::mutex openLock;     // held while the files are opened
bool opened = false;

// The first guarded run of pages in [start, end): 1 when there is one, 0
// when there is none, -1 (errno set) when the kernel refused the scan.
int ScanForGuards(uintptr_t start, uintptr_t end, uintptr_t* runStart, uintptr_t* runEnd) {
  PageRegion run;
  PagemapScan scan;
  std::memset(&scan, 0, sizeof scan);
  scan.size = sizeof scan;
  scan.start = start;
  scan.end = end;
  scan.vec = reinterpret_cast<uintptr_t>(&run);
  scan.vecLen = 1;
  scan.categoryMask = kPageIsGuard;
  scan.returnMask = kPageIsGuard;
  int found = ioctl(pagemapFd, kPagemapScan, &scan);
  if (found <= 0) return found < 0 ? -1 : 0;
  *runStart = run.start;
  *runEnd = run.end;
  return 1;
}

void OpenFiles() {
  mapsFd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  pagemapFd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  // A kernel without PAGEMAP_SCAN, or whose scan does not know guard
  // regions, refuses a scan of any page; ours is one of this library's.
  uintptr_t page = reinterpret_cast<uintptr_t>(&pagemapFd) & ~(kPageSize - 1);
  uintptr_t start, end;
  scanWorks = pagemapFd >= 0 && ScanForGuards(page, page + kPageSize, &start, &end) >= 0;
}

void EnsureOpen() {
  if (__atomic_load_n(&opened, __ATOMIC_ACQUIRE)) return;
  std::lock_guard<std::mutex> guard(openLock);
  if (opened) return;
  OpenFiles();
  __atomic_store_n(&opened, true, __ATOMIC_RELEASE);
}

// Files of /proc/self opened before a fork still describe the parent, so a
// child opens its own. Only the forking thread exists in the child, and it
// holds the lock.
void LockForFork() { openLock.lock(); }
void UnlockInParent() { openLock.unlock(); }
void ReopenInChild() {
  if (opened) {
    if (mapsFd >= 0) close(mapsFd);
    if (pagemapFd >= 0) close(pagemapFd);
    OpenFiles();
  }
  openLock.unlock();
}
struct ForkHandlers {
  ForkHandlers() { pthread_atfork(LockForFork, UnlockInParent, ReopenInChild); }
} forkHandlers;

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

  EnsureOpen();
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
    // A guarded run faults on any access; the rest of the mapping is
    // answered up to the next such run.
    uintptr_t guardStart, guardEnd;
    if (scanWorks && info->Protect != PAGE_NOACCESS &&
        ScanForGuards(page, region.end, &guardStart, &guardEnd) == 1) {
      if (guardStart <= page) {
        info->RegionSize = guardEnd - page;
        info->Protect = PAGE_NOACCESS;
      } else {
        info->RegionSize = guardStart - page;
      }
    }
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
