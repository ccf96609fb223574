// The write probe on Linux asks the platform about the range's own pages;
// its answers must be those of the region-by-region VirtualQuery loop that
// the Windows build runs, for every layout: ranges that cross mappings,
// protections and holes, and guard regions on resident pages (which mincore
// rules out) and on untouched ones (which the page map is asked about), in
// the range, just before it and just after it.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bitmap/bitmap.h"
#include "filter/probe.h"
#include "platform/memquery.h"
#include "platform/win32.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"

extern "C" uint16_t GetImageInfo(uint8_t* input, size_t inputLength, uint32_t* size, uint32_t* dpi);
extern "C" uint16_t ConvertBufToBmp(void* result, uint8_t* input, size_t inputLength);

namespace {

constexpr int kGuardInstall = 102;  // MADV_GUARD_INSTALL
const size_t kPage = size_t(sysconf(_SC_PAGESIZE));

// The design's probe: VirtualQuery region by region, the range bad at the
// first region that is not committed and writable.
bool BadByRegions(const void* address, size_t length) {
  if (length == 0) return false;
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  size_t left = length;
  for (;;) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) == 0) return true;
    if (info.State != MEM_COMMIT || (info.Protect & 0x133)) return true;
    uintptr_t end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    if (end <= at) return true;
    if (end - at >= left) return false;
    left -= end - at;
    at = end;
  }
}

// True when the kernel reports page as a guard region in /proc/self/pagemap
// (bit 58), and the platform can therefore see it.
bool Reported(const uint8_t* page) {
  FILE* f = std::fopen("/proc/self/pagemap", "rb");
  if (!f) return false;
  uint64_t entry = 0;
  bool read = std::fseek(f, long(reinterpret_cast<uintptr_t>(page) / kPage * 8), SEEK_SET) == 0 &&
              std::fread(&entry, sizeof entry, 1, f) == 1;
  std::fclose(f);
  return read && (entry >> 58 & 1);
}

// Sixteen pages, and a hole after them:
//   0-3   resident, read-write        4   guard region over a resident page
//   5     resident, read-write        6   read-write-execute (a mapping of its own)
//   7     read-only                   8-9 resident, read-write
//   10-11 untouched, read-write       12  guard region over an untouched page
//   13-15 untouched, read-write       16  not mapped
class Layout {
 public:
  Layout() {
    void* map = mmap(nullptr, 17 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    base = static_cast<uint8_t*>(map);
    munmap(base + 16 * kPage, kPage);
    std::memset(base, 0x11, 10 * kPage);
    mprotect(At(6), kPage, PROT_READ | PROT_WRITE | PROT_EXEC);
    mprotect(At(7), kPage, PROT_READ);
    guards = madvise(At(4), kPage, kGuardInstall) == 0 && madvise(At(12), kPage, kGuardInstall) == 0;
    guards = guards && Reported(At(4)) && Reported(At(12));
  }
  ~Layout() {
    if (base) munmap(base, 16 * kPage);
  }
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  bool ok() const { return base != nullptr; }
  uint8_t* At(size_t page) const { return base + page * kPage; }
  bool guards = false;  // pages 4 and 12 are guard regions the platform sees

 private:
  uint8_t* base = nullptr;
};

// Each range of the table is judged alike by the platform, by the probe and
// by the region loop, and as the table says.
TEST(ProbePlacement, RangesAreJudgedAsRegionByRegion) {
  Layout layout;
  ASSERT_TRUE(layout.ok());
  if (!layout.guards) std::printf("note: no guard regions seen on this kernel; their cases skipped\n");
  struct Case {
    size_t page, offset, length;
    bool bad;
    bool needsGuards;  // bad only because of a guard region
    const char* what;
  } const cases[] = {
      {0, 0, 1, false, false, "one byte"},
      {0, 100, 4 * kPage - 100, false, false, "resident pages ending where the guard starts"},
      {0, 100, 4 * kPage - 99, true, true, "one byte into the resident guard"},
      {3, kPage - 1, 2, true, true, "across into the resident guard"},
      {4, 17, 1, true, true, "inside the resident guard"},
      {5, 0, 2 * kPage, false, false, "from just after the guard across two writable mappings"},
      {5, 0, 2 * kPage + 1, true, false, "one byte into the read-only page"},
      {6, kPage - 8, 16, true, false, "from the executable page into the read-only one"},
      {7, 0, 1, true, false, "the read-only page"},
      {8, 0, 4 * kPage, false, false, "resident into untouched pages, ending where the guard starts"},
      {8, 100, 4 * kPage, true, true, "resident into untouched pages and into the untouched guard"},
      {12, 0, kPage, true, true, "the untouched guard"},
      {13, 0, 3 * kPage, false, false, "untouched pages after the guard, to the mapping's end"},
      {13, 0, 3 * kPage + 1, true, false, "one byte into the hole"},
      {16, 0, 1, true, false, "the hole"},
      {0, 0, 16 * kPage, true, false, "everything"},
  };
  for (const Case& c : cases) {
    if (c.needsGuards && !layout.guards) continue;
    SCOPED_TRACE(c.what);
    const uint8_t* at = layout.At(c.page) + c.offset;
    EXPECT_EQ(c.bad, BadByRegions(at, c.length));
    EXPECT_EQ(c.bad, IsBadWriteRange(at, c.length));
    EXPECT_EQ(c.bad ? FALSE : TRUE, PlatformRangeWritable(at, c.length));
  }
}

// A resident guard page deep inside a long resident range, past the first
// batch of pages whose residency is asked at once, and at each place within
// a group of eight pages.
TEST(ProbePlacement, GuardDeepInAResidentRange) {
  const size_t pages = 4200;
  void* map = mmap(nullptr, pages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, map);
  uint8_t* base = static_cast<uint8_t*>(map);
  std::memset(base, 1, pages * kPage);
  for (size_t guard : {size_t(2048 + 13), size_t(2055), size_t(4199), size_t(7)}) {
    SCOPED_TRACE(guard);
    uint8_t* at = base + guard * kPage;
    if (madvise(at, kPage, kGuardInstall) != 0 || !Reported(at)) {
      munmap(base, pages * kPage);
      GTEST_SKIP() << "no guard regions seen on this kernel";
    }
    EXPECT_EQ(FALSE, PlatformRangeWritable(base, pages * kPage));
    EXPECT_EQ(FALSE, PlatformRangeWritable(at - 1, 2));
    EXPECT_EQ(TRUE, PlatformRangeWritable(base, guard * kPage));
    EXPECT_EQ(TRUE, PlatformRangeWritable(at + kPage, (pages - guard - 1) * kPage));
    madvise(at, kPage, kGuardInstall + 1);  // MADV_GUARD_REMOVE
    std::memset(at, 1, kPage);
    EXPECT_EQ(TRUE, PlatformRangeWritable(base, pages * kPage));
  }
  munmap(base, pages * kPage);
}

// A guard region in a mapping of a file, whose pages are all in the page
// cache (so that the kernel may call even the guarded one resident),
// shared and private: refused like any other.
TEST(ProbePlacement, GuardInAFileMapping) {
  for (int sharing : {MAP_SHARED, MAP_PRIVATE}) {
    SCOPED_TRACE(sharing == MAP_SHARED ? "shared" : "private");
    const int fd = memfd_create("probe", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, off_t(4 * kPage)));
    void* map = mmap(nullptr, 4 * kPage, PROT_READ | PROT_WRITE, sharing, fd, 0);
    close(fd);
    ASSERT_NE(MAP_FAILED, map);
    uint8_t* base = static_cast<uint8_t*>(map);
    std::memset(base, 1, 4 * kPage);
    if (madvise(base + 2 * kPage, kPage, kGuardInstall) == 0 && Reported(base + 2 * kPage)) {
      EXPECT_EQ(FALSE, PlatformRangeWritable(base, 4 * kPage));
      EXPECT_EQ(FALSE, PlatformRangeWritable(base + 2 * kPage + 9, 1));
      EXPECT_EQ(TRUE, PlatformRangeWritable(base, 2 * kPage));
      EXPECT_TRUE(BadByRegions(base, 4 * kPage));
    } else {
      std::printf("note: no guard regions seen in a file mapping on this kernel\n");
    }
    munmap(base, 4 * kPage);
  }
}

// Ranges that no mapping can hold.
TEST(ProbePlacement, RangesPastTheAddressSpaceAreBad) {
  uint8_t byte = 0;
  EXPECT_EQ(TRUE, PlatformRangeWritable(&byte, 0));
  EXPECT_EQ(FALSE, PlatformRangeWritable(&byte, SIZE_MAX));  // wraps
  EXPECT_EQ(FALSE, PlatformRangeWritable(&byte, size_t(1) << 48));
  EXPECT_EQ(FALSE, PlatformRangeWritable(reinterpret_cast<void*>(uintptr_t(1) << 47), 1));
  EXPECT_EQ(FALSE, PlatformRangeWritable(reinterpret_cast<void*>(~uintptr_t(0) - 4), 2));
  EXPECT_EQ(FALSE, PlatformRangeWritable(nullptr, 1));
}

// VirtualQuery keeps its meaning: a region runs to the mapping's end or to
// the next guard run, resident or not.
TEST(ProbePlacement, VirtualQueryStillAnswersForWholeRegions) {
  Layout layout;
  ASSERT_TRUE(layout.ok());
  if (!layout.guards) GTEST_SKIP() << "no guard regions seen on this kernel";
  struct {
    size_t page;
    DWORD protect;
    size_t regionPages;
  } const cases[] = {{0, PAGE_READWRITE, 4}, {2, PAGE_READWRITE, 2}, {4, PAGE_NOACCESS, 1},
                     {5, PAGE_READWRITE, 1}, {7, PAGE_READONLY, 1},  {8, PAGE_READWRITE, 4},
                     {11, PAGE_READWRITE, 1}, {12, PAGE_NOACCESS, 1}, {13, PAGE_READWRITE, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    MEMORY_BASIC_INFORMATION info;
    ASSERT_EQ(sizeof info, VirtualQuery(layout.At(c.page) + 5, &info, sizeof info));
    EXPECT_EQ(layout.At(c.page), info.BaseAddress);
    EXPECT_EQ(c.protect, info.Protect);
    EXPECT_EQ(c.regionPages * kPage, info.RegionSize);
  }
}

// Through the exported functions: a file at the start of a large populated
// mapping whose far end holds a guard region is accepted, as the pages it
// lies in are sound; the same file with a guard region inside its length
// is refused by GetImageInfo, which probes all of it, and accepted by
// ConvertBufToBmp, which probes its first 8 bytes.
TEST(ProbePlacement, OnlyTheInputsPagesCount) {
  test::TiffBuilder b;
  b.Short(test::ImageWidth, {16}).Short(test::ImageLength, {8}).Short(test::BitsPerSample, {8});
  b.Short(test::Photometric, {1}).Strips({std::vector<uint8_t>(16 * 8, 0x80)});
  const std::vector<uint8_t> file = b.Build();
  const size_t heapBytes = size_t(64) << 20;
  void* map = mmap(nullptr, heapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, map);
  uint8_t* heap = static_cast<uint8_t*>(map);
  std::memset(heap, 0, heapBytes);
  std::memcpy(heap, file.data(), file.size());
  const bool guards = madvise(heap + heapBytes - kPage, kPage, kGuardInstall) == 0 &&
                      madvise(heap + 2 * kPage, kPage, kGuardInstall) == 0 && Reported(heap + 2 * kPage);
  uint32_t size[2] = {0, 0}, dpi = 0;
  EXPECT_EQ(0, GetImageInfo(heap, file.size(), size, &dpi));
  EXPECT_EQ(16u, size[0]);
  EXPECT_EQ(guards ? test::kNotTiff : 0, GetImageInfo(heap, 3 * kPage, size, &dpi));
  BitmapResult record;
  EXPECT_EQ(0, ConvertBufToBmp(&record, heap, 3 * kPage));
  EXPECT_EQ(TRUE, DeleteObject(record.handle));
  munmap(heap, heapBytes);
}

}  // namespace
