// Bitmap handles as a host meets them: a handle deleted once never reaches
// another bitmap, however its memory or its place in the table is reused;
// the table's memory follows the live bitmaps; and a host whose buffer
// faults inside GetObject, and whose own handler jumps out of the fault,
// finds every later call working.
#include <malloc.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

#include "bitmap/bitmap.h"
#include "platform/test_hooks.h"
#include "platform/win32.h"
#include "tests/support/pages.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"

extern "C" uint16_t ConvertBufToBmp(void* result, uint8_t* input, size_t inputLength);

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kUntouched = 0xEE;

HBITMAP Create(LONG width, LONG rows, uint8_t** bits) {
  BITMAPINFO info;
  std::memset(&info, 0, sizeof info);
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -rows;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* pixels = nullptr;
  HBITMAP h = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
  if (bits) *bits = static_cast<uint8_t*>(pixels);
  return h;
}

size_t Stride(LONG width) { return size_t(width * 3 + 3) / 4 * 4; }

// Whether h answers GetObject as a width x rows bitmap whose pixel bytes
// all hold fill.
bool Holds(HBITMAP h, LONG width, LONG rows, uint8_t fill) {
  DIBSECTION ds;
  if (GetObject(h, sizeof ds, &ds) != int32_t(sizeof ds)) return false;
  if (ds.dsBm.bmWidth != width || ds.dsBm.bmHeight != rows) return false;
  const uint8_t* bits = static_cast<const uint8_t*>(ds.dsBm.bmBits);
  for (size_t i = 0; i < Stride(width) * size_t(rows); ++i)
    if (bits[i] != fill) return false;
  return true;
}

// Whether h is refused by GetObject (every record size, and the size
// query) with nothing written.
bool RefusedByGetObject(HGDIOBJ h) {
  uint8_t raw[sizeof(DIBSECTION)];
  std::memset(raw, kUntouched, sizeof raw);
  if (GetObject(h, sizeof raw, raw) != 0 || GetObject(h, sizeof(BITMAP), raw) != 0 ||
      GetObject(h, 0, nullptr) != 0)
    return false;
  for (uint8_t b : raw)
    if (b != kUntouched) return false;
  return true;
}

class HandleTest : public test::LeakCheckedTest {};

// A stale handle is deleted again after its bitmap's memory, or the table
// that held it, has gone to new bitmaps: with other bitmaps live around it
// or none (the table then freed and made again), right after its delete or
// many bitmaps later. It is refused, and the new bitmap keeps its record
// and pixels. Values next to the live handle's are refused as well.
TEST_F(HandleTest, OnlyALiveHandleReachesItsBitmap) {
  struct Case {
    int others;  // bitmaps live through the whole case
    int cycles;  // bitmaps created and deleted between the delete and the reuse
  } cases[] = {{0, 0}, {3, 0}, {0, 1000}, {5, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.others << " others, " << c.cycles << " cycles");
    std::vector<HBITMAP> others;
    for (int i = 0; i < c.others; ++i) others.push_back(Create(7, 2, nullptr));

    HBITMAP stale = Create(4, 4, nullptr);
    ASSERT_NE(nullptr, stale);
    ASSERT_EQ(TRUE, DeleteObject(stale));
    for (int i = 0; i < c.cycles; ++i) ASSERT_EQ(TRUE, DeleteObject(Create(4, 4, nullptr)));

    uint8_t* bits = nullptr;
    HBITMAP fresh = Create(4, 4, &bits);
    ASSERT_NE(nullptr, fresh);
    std::memset(bits, 0x5A, Stride(4) * 4);
    EXPECT_NE(stale, fresh);
    EXPECT_EQ(FALSE, DeleteObject(stale));
    EXPECT_TRUE(RefusedByGetObject(stale));
    EXPECT_TRUE(Holds(fresh, 4, 4, 0x5A));

    const uintptr_t live = reinterpret_cast<uintptr_t>(fresh);
    const uintptr_t near[] = {live + 1, live - 1, live ^ (uintptr_t(1) << 62), live ^ (uintptr_t(1) << 63),
                              live & (uintptr_t(3) << 62)};
    for (uintptr_t value : near) {
      void* h = reinterpret_cast<void*>(value);
      EXPECT_TRUE(RefusedByGetObject(h)) << std::hex << value;
      EXPECT_EQ(FALSE, DeleteObject(h)) << std::hex << value;
    }
    EXPECT_TRUE(Holds(fresh, 4, 4, 0x5A));
    EXPECT_EQ(TRUE, DeleteObject(fresh));
    for (HBITMAP h : others) {
      EXPECT_TRUE(Holds(h, 7, 2, 0));
      EXPECT_EQ(TRUE, DeleteObject(h));
    }
  }
}

// An 8-bit grey image of width x rows, uncompressed, every sample distinct.
Bytes GreyRamp(uint32_t width, uint32_t rows) {
  Bytes samples(size_t(width) * rows);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i * 7 + 3);
  test::TiffBuilder b;
  b.Long(test::ImageWidth, {width}).Long(test::ImageLength, {rows});
  b.Short(test::BitsPerSample, {8}).Short(test::Compression, {1}).Short(test::Photometric, {1});
  b.Strips({samples});
  return b.Build();
}

// The host's own bug: a converted bitmap deleted twice, the second time
// after the next conversion. The next bitmap, another owner's, survives.
TEST_F(HandleTest, DoubleDeleteAfterTheNextConversionLeavesItAlone) {
  const Bytes file = GreyRamp(5, 3);
  test::Image expected;
  ASSERT_EQ(test::kOk, test::Convert(file, &expected));

  Bytes copy(file);
  BitmapResult first, second;
  ASSERT_EQ(test::kOk, ConvertBufToBmp(&first, copy.data(), copy.size()));
  ASSERT_EQ(TRUE, DeleteObject(first.handle));
  ASSERT_EQ(test::kOk, ConvertBufToBmp(&second, copy.data(), copy.size()));
  EXPECT_EQ(FALSE, DeleteObject(first.handle));
  EXPECT_TRUE(RefusedByGetObject(first.handle));
  test::Image image;
  test::TakeBitmap(second, &image);
  EXPECT_EQ(expected.pixels, image.pixels);
}

// Threads create and delete at once, each deleting its bitmaps a second
// time after making a new one: a stale delete never takes another
// thread's bitmap, and every live bitmap keeps its own record and pixels.
TEST_F(HandleTest, ThreadsNeverReachEachOthersBitmaps) {
  constexpr int kThreads = 8, kRounds = 3000, kKept = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &failures] {
      const LONG width = 1 + t;  // each thread's bitmaps are told apart by width
      const uint8_t fill = uint8_t(0x10 + t);
      HBITMAP kept[kKept] = {};
      for (int round = 0; round < kRounds; ++round) {
        HBITMAP& slot = kept[round % kKept];
        HBITMAP stale = slot;
        if (stale && DeleteObject(stale) != TRUE) ++failures;
        uint8_t* bits = nullptr;
        slot = Create(width, 2, &bits);
        if (!slot) {
          ++failures;
          continue;
        }
        std::memset(bits, fill, Stride(width) * 2);
        if (stale && (DeleteObject(stale) != FALSE || !RefusedByGetObject(stale))) ++failures;
        for (HBITMAP h : kept)
          if (h && !Holds(h, width, 2, fill)) ++failures;
      }
      for (HBITMAP h : kept)
        if (h && DeleteObject(h) != TRUE) ++failures;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
}

bool UnderSanitizer() { return std::getenv("BALU_SANITIZER") != nullptr; }

// Bytes the C library's allocator counts as handed out, mapped blocks
// included. Freed small blocks that wait in a thread's cache still count
// until the thread ends.
int64_t HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  return int64_t(info.uordblks + info.hblkhd);
}

// The handle table grows with the live bitmaps, shrinks when most are
// deleted (a few survivors spread over the table do not hold it at its
// largest) and keeps nothing once the last is gone. No bitmap is made
// before the first count. The bitmaps live on a thread of their own, whose
// cache is given back when it ends, so the last count is exact; a thread
// before it sets up what a first thread sets up in the allocator. Under a
// sanitizer, whose run-time keeps its own heap accounts, only the calls
// are checked.
TEST_F(HandleTest, TableMemoryFollowsTheLiveBitmaps) {
  constexpr size_t kMany = 4096;
  constexpr size_t kSurvivors[] = {0, kMany / 3, 2 * kMany / 3, kMany - 1};
  // Per live bitmap, its record and its share of the table at the table's
  // lowest fill: a quarter of the page the smallest bitmap maps.
  constexpr int64_t kMostPerBitmap = 1024;
  // What a thread's first allocation sets up for it (its cache), and the
  // few bytes of std::thread's own that are freed on another thread than
  // the one that allocated them: less than any table storage.
  constexpr int64_t kThreadCache = 4096, kThreadState = 256;
  std::vector<HBITMAP> handles(kMany, nullptr);
  std::thread([] {
    void* (*volatile allocate)(size_t) = std::malloc;
    std::free(allocate(1));
  }).join();

  const int64_t before = HeapInUse();
  int64_t full = 0, few = 0;
  std::thread([&] {
    for (HBITMAP& h : handles) ASSERT_NE(nullptr, h = Create(1, 1, nullptr));
    full = HeapInUse() - before;
    for (size_t i = 0; i < kMany; ++i)
      if (std::find(std::begin(kSurvivors), std::end(kSurvivors), i) == std::end(kSurvivors)) {
        ASSERT_EQ(TRUE, DeleteObject(handles[i]));
        handles[i] = nullptr;
      }
    few = HeapInUse() - before;
    for (HBITMAP h : handles)
      if (h) {
        EXPECT_TRUE(Holds(h, 1, 1, 0));
        EXPECT_EQ(TRUE, DeleteObject(h));
      }
  }).join();
  const int64_t none = HeapInUse() - before;

  if (UnderSanitizer()) return;
  EXPECT_LE(full, int64_t(kMany) * kMostPerBitmap + kThreadCache);
  EXPECT_LE(few, int64_t(std::size(kSurvivors)) * kMostPerBitmap + kThreadCache)
      << "bytes kept for the survivors";
  EXPECT_LE(std::abs(none), kThreadState) << "bytes kept with no bitmap left";
}

// The host's SIGSEGV handler, installed before its first call as a host
// installs it: it jumps back to the host's recovery point when one is set.
sigjmp_buf hostRecovery;
volatile sig_atomic_t hostRecoveryArmed = 0;

void HostFaultHandler(int sig, siginfo_t*, void*) {
  if (hostRecoveryArmed) {
    hostRecoveryArmed = 0;
    siglongjmp(hostRecovery, 1);
  }
  signal(sig, SIG_DFL);
}

// Runs call with the host's recovery point set; true when it faulted and
// the host's handler brought it back.
template <typename Call>
bool FaultsAndRecovers(Call call) {
  if (sigsetjmp(hostRecovery, 1) != 0) return true;
  hostRecoveryArmed = 1;
  call();
  hostRecoveryArmed = 0;
  return false;
}

// Child exit codes of the faulting-buffer case.
enum : int { kChildOk = 0, kNoHostHandler, kFirstConversion, kNoFault, kDelete, kConversion };

// A host passes GetObject (or CreateDIBSection) memory that faults and
// recovers in its own handler with siglongjmp; afterwards DeleteObject and
// a conversion complete. Each case runs in a child with a watchdog, so that
// a call that blocks for ever fails the case instead of hanging the suite.
TEST_F(HandleTest, HostRecoveringFromAFaultingBufferFindsNothingHeld) {
  constexpr unsigned kWatchdogSeconds = 10;
  enum Where { kGetDibSection, kGetBitmap, kCreateBitsOut, kCreateInfo };
  const struct {
    Where where;
    const char* name;
  } cases[] = {{kGetDibSection, "GetObject of a DIBSECTION"}, {kGetBitmap, "GetObject of a BITMAP"},
               {kCreateBitsOut, "CreateDIBSection's bits"}, {kCreateInfo, "CreateDIBSection's info"}};
  const Bytes file = GreyRamp(5, 3);
  const int64_t liveBefore = PlatformLiveBitmaps();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      alarm(kWatchdogSeconds);
      struct sigaction action;
      std::memset(&action, 0, sizeof action);
      action.sa_sigaction = HostFaultHandler;
      action.sa_flags = SA_SIGINFO;
      sigemptyset(&action.sa_mask);
      if (sigaction(SIGSEGV, &action, nullptr) != 0) _exit(kNoHostHandler);

      Bytes copy(file);
      BitmapResult r;
      if (ConvertBufToBmp(&r, copy.data(), copy.size()) != 0) _exit(kFirstConversion);
      test::Pages pages(1);
      pages.Protect(0, 1, PROT_NONE);
      void* faulting = pages.At(0);
      bool recovered = FaultsAndRecovers([&] {
        switch (c.where) {
          case kGetDibSection: GetObject(r.handle, sizeof(DIBSECTION), faulting); break;
          case kGetBitmap: GetObject(r.handle, sizeof(BITMAP), faulting); break;
          case kCreateBitsOut: {
            BITMAPINFO info;
            std::memset(&info, 0, sizeof info);
            info.bmiHeader = {sizeof(BITMAPINFOHEADER), 1, -1, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
            CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, static_cast<void**>(faulting), nullptr, 0);
            break;
          }
          case kCreateInfo:
            CreateDIBSection(nullptr, static_cast<const BITMAPINFO*>(faulting), DIB_RGB_COLORS, nullptr,
                             nullptr, 0);
            break;
        }
      });
      if (!recovered) _exit(kNoFault);
      if (DeleteObject(r.handle) != TRUE) _exit(kDelete);
      BitmapResult again;
      DIBSECTION ds;
      if (ConvertBufToBmp(&again, copy.data(), copy.size()) != 0 ||
          GetObject(again.handle, sizeof ds, &ds) != int32_t(sizeof ds) || DeleteObject(again.handle) != TRUE)
        _exit(kConversion);
      _exit(PlatformLiveBitmaps() == liveBefore ? kChildOk : kConversion);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    if (WIFSIGNALED(status))
      ADD_FAILURE() << "child killed by signal " << WTERMSIG(status)
                    << (WTERMSIG(status) == SIGALRM ? " (a call blocked)" : "");
    else
      EXPECT_EQ(kChildOk, WEXITSTATUS(status));
  }
}

}  // namespace
