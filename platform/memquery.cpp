// VirtualQuery, and the write probe's question about exactly the bytes of a
// range, from the kernel's map of the process. Linux 6.11 and later answer a
// single-address question with the PROCMAP_QUERY ioctl on /proc/self/maps;
// older kernels fall back to reading the map as text. Guard regions (madvise
// MADV_GUARD_INSTALL, Linux's counterpart of PAGE_GUARD) lie inside a mapping
// and do not show in its map; where the kernel reports them through the
// PAGEMAP_SCAN ioctl (Linux 6.14 and later), a guarded page is reported as
// not accessible.
//
// Every query opens the files it needs and closes them before it returns, so
// the process has the same descriptors after a call as before it, and none
// of ours is ever inherited by a child or closed by number. A fork waits for
// the queries of other threads to close theirs.
//
// Finding guard regions costs a walk of the page table of every page asked
// about. mincore walks it about three times faster than PAGEMAP_SCAN and
// needs no descriptor; current kernels report a guard page of an anonymous
// mapping as not resident, so such pages that mincore finds resident hold no
// guard region and only the rest is scanned. Whether this kernel does so is
// tried once, on a page of our own. (For a mapping of a file, mincore asks
// the page cache, which may hold a guarded page: those are always scanned.)
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/memquery.h"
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
constexpr int kGuardInstall = 102;  // MADV_GUARD_INSTALL
constexpr int kGuardRemove = 103;   // MADV_GUARD_REMOVE
constexpr int kUnopened = -2;       // a descriptor not asked for yet

uintptr_t PageDown(uintptr_t at) { return at & ~(kPageSize - 1); }
uintptr_t PageUp(uintptr_t at) { return (at + kPageSize - 1) & ~(kPageSize - 1); }

struct Region {
  uintptr_t start, end;
  bool read, write, exec, found;
  bool anonymous;  // backed by no file (no device, no inode)
};

DWORD ProtectFrom(bool r, bool w, bool x) {
  if (x) return w ? PAGE_EXECUTE_READWRITE : (r ? PAGE_EXECUTE_READ : PAGE_EXECUTE);
  if (w) return PAGE_READWRITE;
  if (r) return PAGE_READONLY;
  return PAGE_NOACCESS;
}

// ---------------------------------------------------------------- fork fence

// A child forked while another thread holds a descriptor of a query would
// inherit it, and no thread of the child would close it. So a fork waits
// until no other thread holds one, and a query waits while a fork is being
// prepared. A thread that forks from inside its own query (a signal handler
// on top of it) keeps its descriptors in the child, where the query goes on
// and closes them; nested queries on one thread never wait.
std::atomic<int> holders{0};  // queries holding descriptors, all threads
std::atomic<int> forking{0};  // forks being prepared
__thread __attribute__((tls_model("initial-exec"))) int heldHere;  // this thread's part of holders

void EnterQuery() {
  for (;;) {
    if (heldHere == 0 && forking.load() != 0) {
      sched_yield();
      continue;
    }
    holders.fetch_add(1);
    if (heldHere > 0 || forking.load() == 0) break;
    holders.fetch_sub(1);
  }
  ++heldHere;
}

void LeaveQuery() {
  --heldHere;
  holders.fetch_sub(1);
}

void PrepareFork() {
  forking.fetch_add(1);
  while (holders.load() > heldHere) sched_yield();
}
void ResumeInParent() { forking.fetch_sub(1); }
void ResumeInChild() {
  // Only the forking thread lives on.
  holders.store(heldHere);
  forking.store(0);
}
struct ForkHandlers {
  ForkHandlers() { pthread_atfork(PrepareFork, ResumeInParent, ResumeInChild); }
} forkHandlers;

// The files of /proc/self that one query needs, opened when first needed
// and closed when the query ends.
class ProcFiles {
 public:
  ProcFiles() { EnterQuery(); }
  ~ProcFiles() {
    if (maps >= 0) close(maps);
    if (pagemap >= 0) close(pagemap);
    LeaveQuery();
  }
  ProcFiles(const ProcFiles&) = delete;
  ProcFiles& operator=(const ProcFiles&) = delete;

  int Maps() { return Open(&maps, "/proc/self/maps"); }
  int Pagemap() { return Open(&pagemap, "/proc/self/pagemap"); }

 private:
  static int Open(int* fd, const char* path) {
    if (*fd == kUnopened) *fd = open(path, O_RDONLY | O_CLOEXEC);
    return *fd;
  }
  int maps = kUnopened;
  int pagemap = kUnopened;
};

// ---------------------------------------------------------------- guard regions

// The first guarded run of pages in [start, end): 1 when there is one, 0
// when there is none, -1 (errno set) when the kernel refused the scan (a
// kernel without PAGEMAP_SCAN, or whose scan does not know guard regions).
int ScanForGuards(int pagemapFd, uintptr_t start, uintptr_t end, uintptr_t* runStart,
                  uintptr_t* runEnd) {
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

// What mincore tells about guard regions on this kernel.
enum Residency {
  kUntried,
  kGuardsNotResident,  // a guard page is reported as not resident
  kResidencyBlind,     // it may be reported as resident: scan everything
  kNoGuardRegions,     // the kernel cannot make guard regions at all
};
std::atomic<int> residency{kUntried};

Residency TryResidency() {
  void* map = mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return kUntried;
  *static_cast<volatile char*>(map) = 1;  // resident before the guard replaces it
  Residency found;
  // Removing guards from a page that has none succeeds wherever the kernel
  // knows guard regions (installing can fail for other reasons: a host's
  // mlockall, for one).
  if (madvise(map, kPageSize, kGuardRemove) != 0) {
    found = errno == EINVAL ? kNoGuardRegions : kResidencyBlind;
  } else if (madvise(map, kPageSize, kGuardInstall) != 0) {
    found = kResidencyBlind;
  } else {
    unsigned char resident = 1;
    found = mincore(map, kPageSize, &resident) == 0 && !(resident & 1) ? kGuardsNotResident
                                                                         : kResidencyBlind;
  }
  munmap(map, kPageSize);
  return found;
}

Residency KnownResidency() {
  int known = residency.load(std::memory_order_relaxed);
  if (known != kUntried) return Residency(known);
  Residency found = TryResidency();
  if (found == kUntried) return kResidencyBlind;  // no page to try it on: this time, scan
  residency.store(found, std::memory_order_relaxed);
  return found;
}

// The first page of [start, end) (page-aligned, inside one mapping) that
// mincore does not find resident; end when all of them are, start when
// mincore cannot answer.
uintptr_t FirstNotResident(uintptr_t start, uintptr_t end) {
  unsigned char resident[2048];  // one byte a page: 8 MiB a call
  for (uintptr_t at = start; at < end;) {
    size_t pages = std::min<uintptr_t>(sizeof resident, (end - at) / kPageSize);
    if (mincore(reinterpret_cast<void*>(at), pages * kPageSize, resident) != 0) return start;
    // Eight pages at a time while all of them are resident; a word that
    // holds a page that is not is searched byte by byte.
    constexpr uint64_t kResidentBits = 0x0101010101010101u;
    size_t i = 0;
    for (uint64_t word; i + 8 <= pages; i += 8) {
      std::memcpy(&word, resident + i, sizeof word);
      if ((word & kResidentBits) != kResidentBits) break;
    }
    for (; i < pages; i++)
      if (!(resident[i] & 1)) return at + i * kPageSize;
    at += pages * kPageSize;
  }
  return end;
}

// The first guarded run of pages in [start, end), page-aligned and inside
// the mapping region: true when there is one. Guard regions that this kernel
// does not report count as none, as they always have. mincore answers for
// the pages of a file from the page cache, where a guarded page may well be
// resident, so only an anonymous mapping's resident pages are passed over.
bool FindGuardRun(ProcFiles* files, const Region& region, uintptr_t start, uintptr_t end,
                  uintptr_t* runStart, uintptr_t* runEnd) {
  const Residency known = KnownResidency();
  if (known == kNoGuardRegions) return false;
  if (known == kGuardsNotResident && region.anonymous) start = FirstNotResident(start, end);
  if (start >= end) return false;
  int pagemapFd = files->Pagemap();
  return pagemapFd >= 0 && ScanForGuards(pagemapFd, start, end, runStart, runEnd) == 1;
}

// ---------------------------------------------------------------- the map

// The mapping covering address, or the first one above it (found false when
// there is none above it either). Returns false when the map is unreadable.
bool QueryIoctl(int mapsFd, uintptr_t address, Region* region) {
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
  region->anonymous = q.inode == 0 && q.devMajor == 0 && q.devMinor == 0;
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
    unsigned long start, end, inode = 1;
    unsigned devMajor = 1, devMinor = 1;
    char perms[5] = {0};
    if (std::sscanf(line, "%lx-%lx %4s %*x %x:%x %lu", &start, &end, perms, &devMajor, &devMinor,
                    &inode) >= 3 &&
        end > address) {
      region->found = true;
      region->start = start;
      region->end = end;
      region->read = perms[0] == 'r';
      region->write = perms[1] == 'w';
      region->exec = perms[2] == 'x';
      region->anonymous = inode == 0 && devMajor == 0 && devMinor == 0;
      break;
    }
    line = next;
  }
  std::free(text);
  return true;
}

// The mapping covering address or the first above it, by the ioctl where
// the kernel has it, else from the map's text.
bool Query(ProcFiles* files, uintptr_t address, Region* region) {
  int mapsFd = files->Maps();
  if (mapsFd >= 0 && QueryIoctl(mapsFd, address, region)) return true;
  return QueryText(address, region);
}

}  // namespace

BALU_PLATFORM_API SIZE_T VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info,
                                      SIZE_T length) {
  if (!info || length < sizeof(MEMORY_BASIC_INFORMATION)) return 0;
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  if (at >= kUserTop) return 0;
  uintptr_t page = PageDown(at);

  ProcFiles files;
  Region region{};
  if (!Query(&files, page, &region)) return 0;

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
    if (info->Protect != PAGE_NOACCESS &&
        FindGuardRun(&files, region, page, region.end, &guardStart, &guardEnd)) {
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

BALU_PLATFORM_API BOOL PlatformRangeWritable(const void* address, SIZE_T length) {
  if (length == 0) return TRUE;
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  if (at >= kUserTop || length > kUserTop - at) return FALSE;  // nothing is mapped up there
  const uintptr_t end = at + length;
  at = PageDown(at);

  ProcFiles files;
  for (;;) {
    Region region{};
    if (!Query(&files, at, &region)) return FALSE;
    if (!region.found || region.start > at || !region.write) return FALSE;
    // Only the pages of the range are asked about: the mapping may be a
    // host's whole heap.
    const uintptr_t pagesEnd = std::min<uintptr_t>(region.end, PageUp(end));
    uintptr_t guardStart, guardEnd;
    if (FindGuardRun(&files, region, at, pagesEnd, &guardStart, &guardEnd)) return FALSE;
    if (region.end >= end) return TRUE;
    at = region.end;
  }
}
