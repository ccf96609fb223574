// The platform stand-in as a host meets it, through the two exported
// functions and the platform's own exports: calls and deletes on many
// threads at once, fork while other threads are inside calls, memory given
// back once a bitmap is deleted, a deleted bitmap's pixels gone, the cost of
// growing the row buffer of an image of unstated length, and guarded pages
// in the input.
#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bitmap/bitmap.h"
#include "platform/test_hooks.h"
#include "platform/win32.h"
#include "tests/support/pages.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"

extern "C" uint16_t GetImageInfo(uint8_t* input, size_t inputLength, uint32_t* size, uint32_t* dpi);
extern "C" uint16_t ConvertBufToBmp(void* result, uint8_t* input, size_t inputLength);

namespace {

using test::TiffBuilder;
using Bytes = std::vector<uint8_t>;

// A white Group 4 page of width x rows: every row is one V0 code (a set
// bit), which on a white reference line ends the row at once. Without a
// stated length (ImageLength 0) the rows are counted: every bit of the
// strip is a row, so rows should be a multiple of 8.
Bytes WhitePage(uint32_t width, uint32_t rows, bool stateLength = true) {
  TiffBuilder b;
  b.Long(test::ImageWidth, {width}).Long(test::ImageLength, {stateLength ? rows : 0});
  b.Short(test::BitsPerSample, {1}).Short(test::Compression, {4}).Short(test::Photometric, {0});
  b.Strips({Bytes((rows + 7) / 8, 0xFF)});
  return b.Build();
}

size_t BitmapBytes(uint32_t width, uint32_t rows) { return size_t((width * 24 + 31) / 32 * 4) * rows; }

// Converts a copy of file and deletes the bitmap; the result code, or 1
// when the bitmap is not the size expected.
int ConvertAndDelete(const Bytes& file, uint32_t width, uint32_t rows) {
  Bytes copy(file);
  BitmapResult r;
  std::memset(&r, 0, sizeof r);
  uint16_t code = ConvertBufToBmp(&r, copy.data(), copy.size());
  if (code != 0) return code;
  bool right = r.width == width && r.height == rows;
  return DeleteObject(r.handle) == TRUE && right ? 0 : 1;
}

bool UnderSanitizer() { return std::getenv("BALU_SANITIZER") != nullptr; }

long StatusKb(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') value = std::atol(line + n + 1);
  std::fclose(f);
  return value;
}

// Waits for a child that ends itself within its alarm; true when it exited
// with status 0. A child that hangs is killed by its alarm, never waited on
// for ever.
bool ChildSucceeded(pid_t child, int* status) {
  *status = 0;
  if (waitpid(child, status, 0) != child) return false;
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

const BITMAPINFO& OnePixel() {
  static const BITMAPINFO info = [] {
    BITMAPINFO i;
    std::memset(&i, 0, sizeof i);
    i.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    i.bmiHeader.biWidth = 1;
    i.bmiHeader.biHeight = -1;
    i.bmiHeader.biPlanes = 1;
    i.bmiHeader.biBitCount = 24;
    i.bmiHeader.biCompression = BI_RGB;
    return i;
  }();
  return info;
}

class PlatformHost : public test::LeakCheckedTest {};

// Threads convert and delete bitmaps of about 1 MB while the main thread
// converts a 210 MB and a 105 MB one and then deletes them, the larger
// first.
TEST_F(PlatformHost, ThreadsConvertAndDeleteBitmapsOfMixedSizes) {
  const Bytes small = WhitePage(600, 600);
  const Bytes huge = WhitePage(8400, 8334), large = WhitePage(8400, 4167);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 7; ++t)
    threads.emplace_back([&] {
      while (!stop.load() || calls.load() < 70) {
        if (ConvertAndDelete(small, 600, 600) != 0) failures.fetch_add(1);
        calls.fetch_add(1);
      }
    });
  int mainFailures = 0;
  for (int round = 0; round < 12; ++round) {
    Bytes hugeCopy(huge), largeCopy(large);
    BitmapResult first, second;
    if (ConvertBufToBmp(&first, hugeCopy.data(), hugeCopy.size()) != 0) first.handle = nullptr;
    if (ConvertBufToBmp(&second, largeCopy.data(), largeCopy.size()) != 0) second.handle = nullptr;
    if (!first.handle || first.height != 8334 || DeleteObject(first.handle) != TRUE) ++mainFailures;
    if (!second.handle || second.height != 4167 || DeleteObject(second.handle) != TRUE) ++mainFailures;
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, mainFailures);
  EXPECT_EQ(0, failures.load()) << "of " << calls.load() << " small conversions";
}

// Children forked while other threads are inside calls can call both
// functions. Each child has an alarm, so that one that hangs dies instead
// of hanging the test.
TEST_F(PlatformHost, ForkWhileOtherThreadsConvert) {
  const Bytes files[] = {WhitePage(600, 600), WhitePage(1728, 2200), WhitePage(64, 16, false)};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (unsigned i = unsigned(t); !stop.load(); ++i) {
        const Bytes& f = files[i % 3];
        Bytes copy(f);
        uint32_t size[2], dpi;
        GetImageInfo(copy.data(), copy.size(), size, &dpi);
        BitmapResult r;
        if (ConvertBufToBmp(&r, copy.data(), copy.size()) == 0) DeleteObject(r.handle);
      }
    });
  // A bitmap asked about as fast as it goes: the handle table's lock is
  // taken most of the time.
  threads.emplace_back([&] {
    void* bits;
    HBITMAP h = CreateDIBSection(nullptr, &OnePixel(), DIB_RGB_COLORS, &bits, nullptr, 0);
    DIBSECTION ds;
    while (!stop.load()) GetObject(h, sizeof ds, &ds);
    DeleteObject(h);
  });
  int hung = 0, failed = 0;
  for (int n = 0; n < 60; ++n) {
    usleep(useconds_t(500 + 137 * (n % 11)));
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      alarm(5);
      Bytes copy(files[2]);
      uint32_t size[2] = {0, 0}, dpi = 0;
      bool ok = GetImageInfo(copy.data(), copy.size(), size, &dpi) == 0 && size[0] == 64 && size[1] == 16;
      ok = ok && ConvertAndDelete(files[1], 1728, 2200) == 0 && ConvertAndDelete(files[2], 64, 16) == 0;
      void* bits;
      HBITMAP h = CreateDIBSection(nullptr, &OnePixel(), DIB_RGB_COLORS, &bits, nullptr, 0);
      ok = ok && h && DeleteObject(h) == TRUE;
      _exit(ok ? 0 : 1);
    }
    int status;
    if (!ChildSucceeded(child, &status)) {
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        ++hung;
      else
        ++failed;
    }
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, hung) << "children hung in a call";
  EXPECT_EQ(0, failed) << "children whose calls failed";
}

// Under an address-space limit that lets each conversion succeed alone but
// not both bitmaps at once, the large one followed by the small one
// succeeds: nothing of the first is kept when it is deleted.
TEST_F(PlatformHost, NothingKeptUnderAnAddressSpaceLimit) {
  if (UnderSanitizer()) GTEST_SKIP() << "the sanitizer run-times reserve address space of their own";
  const Bytes large = WhitePage(6000, 6000), small = WhitePage(6000, 2800);
  pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    alarm(60);
    // The large bitmap, its row buffer and half the small bitmap.
    size_t headroom = BitmapBytes(6000, 6000) + 750u * 6000 + BitmapBytes(6000, 2800) / 2;
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = rlim_t(StatusKb("VmSize")) * 1024 + headroom;
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
    int codes[3] = {ConvertAndDelete(large, 6000, 6000), ConvertAndDelete(small, 6000, 2800),
                    ConvertAndDelete(large, 6000, 6000)};
    for (int i = 0; i < 3; ++i)
      if (codes[i] != 0) {
        std::fprintf(stderr, "conversion %d: %d\n", i, codes[i]);
        _exit(1 + i);
      }
    _exit(0);
  }
  int status;
  EXPECT_TRUE(ChildSucceeded(child, &status)) << "exit status " << WEXITSTATUS(status);
}

// Once the bitmap of a big conversion is deleted, resident memory is back
// near where it was before the call.
TEST_F(PlatformHost, MemoryGivenBackOnceTheBitmapIsDeleted) {
  if (UnderSanitizer()) GTEST_SKIP() << "the sanitizer run-times hold freed memory in quarantine";
  const Bytes file = WhitePage(6000, 6000);
  Bytes copy(file);
  long before = StatusKb("VmRSS");
  BitmapResult r;
  ASSERT_EQ(0, ConvertBufToBmp(&r, copy.data(), copy.size()));
  long live = StatusKb("VmRSS");
  ASSERT_EQ(TRUE, DeleteObject(r.handle));
  long after = StatusKb("VmRSS");
  EXPECT_GT(live - before, long(BitmapBytes(6000, 6000) / 1024 / 2)) << "the bitmap's pages were never touched";
  EXPECT_LT(after - before, 16 * 1024) << "KiB kept after the bitmap was deleted";
}

// A host that writes to a bitmap's pixels after deleting it faults, as on
// Windows, instead of changing memory that is no longer the bitmap's.
TEST_F(PlatformHost, WriteAfterDeleteFaults) {
  for (uint32_t rows : {4u, 2200u}) {
    SCOPED_TRACE(rows);
    const Bytes file = WhitePage(1727, rows);
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      alarm(20);
      Bytes copy(file);
      BitmapResult r;
      if (ConvertBufToBmp(&r, copy.data(), copy.size()) != 0) _exit(1);
      DIBSECTION ds;
      if (GetObject(r.handle, sizeof ds, &ds) != int32_t(sizeof ds)) _exit(2);
      volatile uint8_t* pixels = static_cast<uint8_t*>(ds.dsBm.bmBits);
      DeleteObject(r.handle);
      pixels[BitmapBytes(1727, rows) - 1] = 0x55;  // the last padding byte
      pixels[0] = 0x55;
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status)) << "the write did not fault (exit status " << WEXITSTATUS(status) << ")";
    if (WIFSIGNALED(status) && !UnderSanitizer()) {
      EXPECT_EQ(SIGSEGV, WTERMSIG(status));
    }
  }
}

// Growing the row buffer of an image of unstated length keeps fewer bytes
// over all its re-allocations than the final buffer holds twice: twice the
// rows cost about twice as much, not four times. (Growth by a fixed number
// of rows moves rows squared / 400 rows.)
TEST_F(PlatformHost, GrowthForUnstatedLengthIsLinear) {
  const uint32_t width = 8000, bytesPerRow = 1000;
  uint64_t moved[2];
  for (int i = 0; i < 2; ++i) {
    uint32_t rows = 6000u << i;
    SCOPED_TRACE(rows);
    Bytes file = WhitePage(width, rows, false);
    BitmapResult r;
    PlatformResetAllocationCount();
    ASSERT_EQ(0, ConvertBufToBmp(&r, file.data(), file.size()));
    moved[i] = PlatformReallocatedBytes();
    EXPECT_EQ(rows, r.height);
    DIBSECTION ds;
    ASSERT_EQ(int32_t(sizeof ds), GetObject(r.handle, sizeof ds, &ds));
    EXPECT_EQ(LONG(rows), ds.dsBm.bmHeight);
    EXPECT_EQ(TRUE, DeleteObject(r.handle));
    // The counted length is written back, as with any growth.
    uint32_t size[2] = {0, 0}, dpi;
    ASSERT_EQ(0, GetImageInfo(file.data(), file.size(), size, &dpi));
    EXPECT_EQ(rows, size[1]);
    EXPECT_GT(moved[i], 0u) << "the row buffer never grew";
    EXPECT_LE(moved[i], 2ull * rows * bytesPerRow);
  }
  EXPECT_LE(moved[1], moved[0] * 5 / 2);
}

// Guard regions (madvise MADV_GUARD_INSTALL, Linux 6.13 and later): pages
// inside a mapping that fault on any access. Installs one over n pages at
// page; false when this kernel has no guard regions, or does not report
// them in /proc/self/pagemap (bit 58), so that the platform cannot see them.
bool InstallGuard(uint8_t* page, size_t n) {
  constexpr int kGuardInstall = 102;
  if (madvise(page, n * test::Pages::Size(), kGuardInstall) != 0) return false;
  FILE* f = std::fopen("/proc/self/pagemap", "rb");
  if (!f) return false;
  uint64_t entry = 0;
  bool read = std::fseek(f, long(reinterpret_cast<uintptr_t>(page) / test::Pages::Size() * 8), SEEK_SET) == 0 &&
              std::fread(&entry, sizeof entry, 1, f) == 1;
  std::fclose(f);
  return read && (entry >> 58 & 1);
}

// VirtualQuery answers a guarded run as a region of its own that cannot be
// accessed, and the pages around it up to the run.
TEST(PlatformGuard, VirtualQuerySeesGuardedPages) {
  const size_t page = test::Pages::Size();
  test::Pages pages(8);
  if (!InstallGuard(pages.At(3), 2)) GTEST_SKIP() << "the kernel does not report guard regions";
  struct {
    size_t page;
    DWORD protect;
    size_t regionPages;  // to the region's end; after the guard, at least
  } const cases[] = {{0, PAGE_READWRITE, 3}, {2, PAGE_READWRITE, 1}, {3, PAGE_NOACCESS, 2},
                     {4, PAGE_NOACCESS, 1},  {5, PAGE_READWRITE, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    MEMORY_BASIC_INFORMATION info;
    ASSERT_EQ(sizeof info, VirtualQuery(pages.At(c.page) + 17, &info, sizeof info));
    EXPECT_EQ(pages.At(c.page), info.BaseAddress);
    EXPECT_EQ(DWORD(MEM_COMMIT), info.State);
    EXPECT_EQ(c.protect, info.Protect);
    // The mapping after the guard may run on into a neighbouring one.
    if (c.page < 5)
      EXPECT_EQ(c.regionPages * page, info.RegionSize);
    else
      EXPECT_LE(c.regionPages * page, info.RegionSize);
  }
}

// A guard region inside the input range makes the range unusable to
// GetImageInfo, which probes all of it, as a PAGE_GUARD page does on
// Windows; the pages before it are still usable.
TEST_F(PlatformHost, GuardRegionInTheInputIsRefused) {
  const Bytes file = WhitePage(64, 9);
  const size_t page = test::Pages::Size();
  test::Pages pages(4);
  std::memcpy(pages.At(0), file.data(), file.size());
  uint32_t size[2] = {0, 0}, dpi = 0;
  ASSERT_EQ(0, GetImageInfo(pages.At(0), 4 * page, size, &dpi));
  if (!InstallGuard(pages.At(2), 1)) GTEST_SKIP() << "the kernel does not report guard regions";
  EXPECT_EQ(test::kNotTiff, GetImageInfo(pages.At(0), 4 * page, size, &dpi));
  EXPECT_EQ(0, GetImageInfo(pages.At(0), 2 * page, size, &dpi));
  EXPECT_EQ(64u, size[0]);
}

}  // namespace
