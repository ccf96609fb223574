// balu_memquery_costs: what each kernel interface behind the Linux memory
// query costs on this machine, and what the platform's two questions cost
// on top of them. Ranges lie at the start of one populated 512 MiB mapping
// in small pages (a host's heap); each figure is the median of many calls,
// and the table gives the median of --runs runs and their lowest and
// highest.
//
//   open+close     open and close /proc/self/maps, /proc/self/pagemap (and
//                  /dev/null, for the floor of any open)
//   PROCMAP_QUERY  the ioctl on an open /proc/self/maps, one address
//   PAGEMAP_SCAN   the ioctl asking for guard regions over N bytes
//   mincore        residency of N bytes, 2048 pages a call
//   smaps          reading /proc/self/smaps whole: the only place the kernel
//                  shows that a mapping may hold guard regions ("gu")
// and, for a second populated mapping with a guard region on its last page,
// PAGEMAP_SCAN of the pages before it (does the scan cost the same with
// guard regions in the mapping as without?), and what /proc/self/smaps and
// PROCMAP_QUERY say of that mapping.
//   range probe    PlatformRangeWritable of N bytes (the write probe); also
//                  of 9 MiB of a populated shared mapping of a file (a
//                  memfd), where mincore cannot rule out guard regions
//   VirtualQuery   of the mapping's first page (to the mapping's end)
//
// usage: balu_memquery_costs [--runs N]
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/memquery.h"
#include "platform/win32.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kHeapBytes = size_t(512) << 20;
constexpr size_t kPage = 4096;

// Kernel interfaces (include/uapi/linux/fs.h), as the platform declares them.
struct ProcmapQuery {
  uint64_t size, queryFlags, queryAddr, vmaStart, vmaEnd, vmaFlags, vmaPageSize, vmaOffset, inode;
  uint32_t devMajor, devMinor, vmaNameSize, buildIdSize;
  uint64_t vmaNameAddr, buildIdAddr;
};
struct PageRegion {
  uint64_t start, end, categories;
};
struct PagemapScan {
  uint64_t size, flags, start, end, walkEnd, vec, vecLen, maxPages, categoryInverted, categoryMask,
      categoryAnyofMask, returnMask;
};
constexpr unsigned long kProcmapQuery = _IOWR('f', 17, ProcmapQuery);
constexpr unsigned long kPagemapScan = _IOWR('f', 16, PagemapScan);
constexpr uint64_t kPageIsGuard = uint64_t(1) << 8;

// Median seconds of one call over calls, after a few unmeasured ones.
double Median(const std::function<void()>& call, unsigned calls) {
  std::vector<double> t;
  for (unsigned i = 0; i < calls + 3; ++i) {
    Clock::time_point a = Clock::now();
    call();
    if (i >= 3) t.push_back(std::chrono::duration<double>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void OpenClose(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

void Scan(int fd, uint8_t* start, size_t bytes) {
  PageRegion run;
  PagemapScan scan;
  std::memset(&scan, 0, sizeof scan);
  scan.size = sizeof scan;
  scan.start = reinterpret_cast<uintptr_t>(start);
  scan.end = scan.start + bytes;
  scan.vec = reinterpret_cast<uintptr_t>(&run);
  scan.vecLen = 1;
  scan.categoryMask = kPageIsGuard;
  scan.returnMask = kPageIsGuard;
  ioctl(fd, kPagemapScan, &scan);
}

void Residency(uint8_t* start, size_t bytes) {
  unsigned char resident[2048];
  for (size_t done = 0; done < bytes;) {
    size_t n = std::min(sizeof resident * kPage, bytes - done);
    mincore(start + done, n, resident);
    done += n;
  }
}

// The VmFlags line of /proc/self/smaps for the mapping that starts at start.
std::string SmapsFlags(const void* start) {
  char key[32];
  std::snprintf(key, sizeof key, "%lx-", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(start)));
  FILE* f = std::fopen("/proc/self/smaps", "r");
  if (!f) return "unreadable";
  char line[512];
  bool inside = false;
  std::string flags = "not found";
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, std::strlen(key)) == 0) inside = true;
    if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
      flags = line;
      flags.erase(flags.find_last_not_of(" \n") + 1);
      break;
    }
  }
  std::fclose(f);
  return flags;
}

// A populated mapping of bytes in small pages with a hole on either side, so
// that it stays a mapping of its own, merged with no other.
uint8_t* MapAlone(size_t bytes) {
  void* map = mmap(nullptr, bytes + 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  uint8_t* start = static_cast<uint8_t*>(map) + kPage;
  munmap(map, kPage);
  munmap(start + bytes, kPage);
  madvise(start, bytes, MADV_NOHUGEPAGE);  // small pages, as the C library's heap has them
  std::memset(start, 0x5A, bytes);
  return start;
}

void ReadSmaps() {
  int fd = open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  static char buffer[1 << 16];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = unsigned(std::max(1, std::atoi(argv[++i])));
    } else {
      std::fprintf(stderr, "usage: balu_memquery_costs [--runs N]\n");
      return 2;
    }
  }
  uint8_t* heap = MapAlone(kHeapBytes);
  constexpr size_t kGuardedBytes = size_t(140) << 20;
  uint8_t* guarded = MapAlone(kGuardedBytes);
  if (!heap || !guarded) return 2;
  const bool guardInstalled = madvise(guarded + kGuardedBytes - kPage, kPage, 102) == 0;  // MADV_GUARD_INSTALL
  constexpr size_t kFileBytes = size_t(9) << 20;
  const int memfd = memfd_create("balu_memquery_costs", 0);
  void* fileMap = memfd >= 0 && ftruncate(memfd, off_t(kFileBytes)) == 0
                      ? mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0)
                      : MAP_FAILED;
  if (fileMap == MAP_FAILED) return 2;
  uint8_t* file = static_cast<uint8_t*>(fileMap);
  std::memset(file, 0x5A, kFileBytes);
  const int mapsFd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  const int pagemapFd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);

  struct Row {
    std::string name;
    std::function<void()> call;
    unsigned calls;
    std::vector<double> medians;
  };
  std::vector<Row> rows;
  rows.push_back({"open+close /dev/null", [] { OpenClose("/dev/null"); }, 2000, {}});
  rows.push_back({"open+close /proc/self/maps", [] { OpenClose("/proc/self/maps"); }, 2000, {}});
  rows.push_back({"open+close /proc/self/pagemap", [] { OpenClose("/proc/self/pagemap"); }, 2000, {}});
  rows.push_back({"PROCMAP_QUERY", [&] {
                    ProcmapQuery q;
                    std::memset(&q, 0, sizeof q);
                    q.size = sizeof q;
                    q.queryFlags = 0x10;
                    q.queryAddr = reinterpret_cast<uintptr_t>(heap);
                    ioctl(mapsFd, kProcmapQuery, &q);
                  },
                  2000, {}});
  const struct {
    const char* label;
    size_t bytes;
  } sizes[] = {{"16 KiB", 16 << 10}, {"1 MiB", 1 << 20},     {"9 MiB", 9 << 20},
               {"18 MiB", 18 << 20}, {"140 MiB", 140 << 20}, {"512 MiB", kHeapBytes}};
  for (const auto& s : sizes) {
    const unsigned calls = s.bytes > (64u << 20) ? 30 : 300;
    rows.push_back({std::string("PAGEMAP_SCAN ") + s.label, [&, s] { Scan(pagemapFd, heap, s.bytes); }, calls, {}});
    rows.push_back({std::string("mincore ") + s.label, [&, s] { Residency(heap, s.bytes); }, calls, {}});
    rows.push_back({std::string("range probe ") + s.label,
                    [&, s] { PlatformRangeWritable(heap, s.bytes); }, calls, {}});
  }
  rows.push_back({"PAGEMAP_SCAN 140 MiB, guarded mapping",
                  [&] { Scan(pagemapFd, guarded, kGuardedBytes - kPage); }, 30, {}});
  rows.push_back({"range probe 9 MiB, file mapping", [&] { PlatformRangeWritable(file, kFileBytes); }, 300, {}});
  rows.push_back({"range probe 12 bytes", [&] { PlatformRangeWritable(heap + 100, 12); }, 2000, {}});
  rows.push_back({"VirtualQuery, 512 MiB mapping", [&] {
                    MEMORY_BASIC_INFORMATION info;
                    VirtualQuery(heap, &info, sizeof info);
                  },
                  30, {}});
  rows.push_back({"read /proc/self/smaps", ReadSmaps, 20, {}});

  for (unsigned run = 0; run < runs; ++run)
    for (Row& r : rows) r.medians.push_back(Median(r.call, r.calls));
  std::printf("balu_memquery_costs: %u runs; microseconds per call, median of the runs (lowest..highest)\n",
              runs);
  for (Row& r : rows) {
    std::vector<double> m(r.medians);
    std::sort(m.begin(), m.end());
    std::printf("%-32s %10.2f (%.2f..%.2f)\n", r.name.c_str(), m[m.size() / 2] * 1e6, m.front() * 1e6,
                m.back() * 1e6);
  }
  ProcmapQuery q;
  std::memset(&q, 0, sizeof q);
  q.size = sizeof q;
  q.queryAddr = reinterpret_cast<uintptr_t>(guarded);
  const int queried = ioctl(mapsFd, kProcmapQuery, &q);
  std::printf("mapping with a guard region (%s): smaps %s; PROCMAP_QUERY flags 0x%llx%s\n",
              guardInstalled ? "installed" : "not installed: no guard regions here",
              SmapsFlags(guarded).c_str(), static_cast<unsigned long long>(q.vmaFlags),
              queried == 0 ? "" : " (query failed)");
  std::printf("the heap mapping, never guarded: smaps %s\n", SmapsFlags(heap).c_str());
  // What mincore says of a guarded page that was resident: of the anonymous
  // mapping, and of the file mapping (whose page stays in the page cache).
  unsigned char anonResident = 2, fileResident = 2;
  mincore(guarded + kGuardedBytes - kPage, kPage, &anonResident);
  const bool fileGuard = madvise(file, kPage, 102) == 0;
  mincore(file, kPage, &fileResident);
  std::printf("mincore of a guarded page: anonymous mapping %d, file mapping %d%s\n", anonResident & 1,
              fileResident & 1, fileGuard ? "" : " (no guard installed in the file mapping)");
  close(mapsFd);
  close(pagemapFd);
  munmap(guarded, kGuardedBytes);
  munmap(file, kFileBytes);
  close(memfd);
  munmap(heap, kHeapBytes);
  return 0;
}
