// Failures inside a call: processor faults, stack overflows and allocation
// failures end the call with a code, release everything it took, leave the
// thread's previous translator in force and leave the host's own fault
// handler working outside calls.
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <alloca.h>
#include <cstring>
#include <functional>
#include <vector>

#include "bitmap/bitmap.h"
#include "platform/test_hooks.h"
#include "platform/win32.h"
#include "tests/support/pages.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"

#include "include/balu_tif.h"

namespace {

using test::kInternal;
using test::kNoMemory;
using test::kOk;
using test::Pages;
using test::TiffBuilder;

// ---------------------------------------------------------------- the host's handler

// Installed before main, so before the first call puts the module's handler
// in front of it: the host's handler is the one the module must chain to.
sigjmp_buf hostJump;
volatile sig_atomic_t hostArmed = 0;
volatile sig_atomic_t hostRuns = 0;

void HostHandler(int, siginfo_t*, void*) {
  hostRuns = hostRuns + 1;
  if (hostArmed) siglongjmp(hostJump, 1);
  signal(SIGSEGV, SIG_DFL);  // not expected: let the fault kill the test
}

struct InstallHostHandler {
  InstallHostHandler() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = HostHandler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
  }
} installHostHandler;

volatile int* volatile nullPointer = nullptr;
volatile int sink;
// Faults on purpose, which the undefined-behaviour sanitizer must not stop.
__attribute__((noinline, no_sanitize("undefined"))) void ReadNull() { sink = *nullPointer; }

// Runs fault with the host's handler armed; true when the handler ran and
// returned here.
bool HostCaught(void (*fault)()) {
  void (*volatile call)() = fault;
  sig_atomic_t before = hostRuns;
  hostArmed = 1;
  bool jumped = sigsetjmp(hostJump, 1) != 0;
  if (!jumped) call();
  hostArmed = 0;
  return jumped && hostRuns == before + 1;
}

// ---------------------------------------------------------------- inputs

std::vector<uint8_t> SmallImage() {
  TiffBuilder b;
  b.Short(test::ImageWidth, {7}).Short(test::ImageLength, {5}).Short(test::BitsPerSample, {8});
  b.Short(test::Photometric, {1}).Strips({std::vector<uint8_t>(35, 1)});
  return b.Build();
}

// The small image with its directory moved so that the entry count is the
// last two bytes of the first page and the entries start the second page.
std::vector<uint8_t> EntriesOnSecondPage() {
  std::vector<uint8_t> file = SmallImage();
  uint32_t dir = file[4] | file[5] << 8 | file[6] << 16 | uint32_t(file[7]) << 24;
  uint32_t moved = uint32_t(Pages::Size() - 2);
  std::vector<uint8_t> out(file.begin(), file.begin() + dir);  // header and strip
  out.resize(moved, 0);
  out.insert(out.end(), file.begin() + dir, file.end());
  for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t(moved >> (8 * i));
  return out;
}

// Input whose second page faults when read: no access at all (SIGSEGV), or
// a shared mapping of a file that ends with the first page (SIGBUS).
class FaultingInput {
 public:
  explicit FaultingInput(bool busError) : bytes(EntriesOnSecondPage()) {
    const size_t page = Pages::Size();
    if (busError) {
      fd = memfd_create("input", 0);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(0, ftruncate(fd, off_t(page)));
      void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      EXPECT_NE(MAP_FAILED, map);
      base = static_cast<uint8_t*>(map);
    } else {
      pages = new Pages(2);
      base = pages->At(0);
    }
    std::memcpy(base, bytes.data(), page);
    if (pages) pages->Protect(1, 1, PROT_NONE);
  }
  ~FaultingInput() {
    if (pages) {
      delete pages;
    } else {
      munmap(base, 2 * Pages::Size());
      close(fd);
    }
  }
  uint8_t* data() const { return base; }
  size_t size() const { return bytes.size(); }

 private:
  std::vector<uint8_t> bytes;
  Pages* pages = nullptr;
  int fd = -1;
  uint8_t* base = nullptr;
};

class FaultTest : public test::LeakCheckedTest {
 protected:
  void TearDown() override {
    PlatformFailAllocation(0);
    test::LeakCheckedTest::TearDown();
  }
};

// ---------------------------------------------------------------- faults

TEST_F(FaultTest, FaultInsideACallIsInternalEveryTime) {
  std::vector<uint8_t> normal = SmallImage();
  uint32_t size[2], dpi;
  ASSERT_EQ(kOk, GetImageInfo(normal.data(), normal.size(), size, &dpi));
  for (bool busError : {false, true}) {
    SCOPED_TRACE(busError ? "SIGBUS" : "SIGSEGV");
    FaultingInput input(busError);
    sig_atomic_t hostBefore = hostRuns;
    for (int round = 0; round < 10; ++round) {
      BitmapResult result;
      std::memset(&result, 0xAB, sizeof result);
      ASSERT_EQ(kInternal, ConvertBufToBmp(&result, input.data(), input.size())) << round;
      BitmapResult zero{};
      EXPECT_EQ(0, std::memcmp(&result, &zero, sizeof result));
    }
    // GetImageInfo probes the whole input, so only the mapping past the
    // file's end gets through to the read.
    if (busError) {
      EXPECT_EQ(kInternal, GetImageInfo(input.data(), input.size(), size, &dpi));
      EXPECT_EQ(0u, size[0]);
    }
    EXPECT_EQ(hostBefore, hostRuns) << "a fault inside a call reached the host";
    EXPECT_EQ(kOk, GetImageInfo(normal.data(), normal.size(), size, &dpi));
    EXPECT_EQ(7u, size[0]);
  }
}

TEST_F(FaultTest, HostHandlerStillRunsOutsideCalls) {
  std::vector<uint8_t> file = SmallImage();
  uint32_t size[2], dpi;
  ASSERT_EQ(kOk, GetImageInfo(file.data(), file.size(), size, &dpi));
  struct sigaction current;
  sigaction(SIGSEGV, nullptr, &current);
  ASSERT_NE(reinterpret_cast<void*>(HostHandler), reinterpret_cast<void*>(current.sa_sigaction))
      << "the module's handler should be installed in front of the host's";

  EXPECT_TRUE(HostCaught(ReadNull));
  FaultingInput input(false);
  BitmapResult result;
  EXPECT_EQ(kInternal, ConvertBufToBmp(&result, input.data(), input.size()));
  EXPECT_TRUE(HostCaught(ReadNull));
  EXPECT_TRUE(HostCaught([] { raise(SIGSEGV); }));  // a sent signal too
}

// ---------------------------------------------------------------- translator

void Sentinel(unsigned int, EXCEPTION_POINTERS*) { throw 1; }

TEST_F(FaultTest, PreviousTranslatorIsInForceAfterEveryCall) {
  std::vector<uint8_t> good = SmallImage();
  std::vector<uint8_t> notTiff(good);
  notTiff[0] = 'X';
  FaultingInput faulting(false);
  struct Case {
    const char* name;
    std::function<uint16_t()> call;
    uint16_t code;
  } cases[] = {
      {"success", [&] { uint32_t s[2]; return GetImageInfo(good.data(), good.size(), s, nullptr); }, kOk},
      {"failure", [&] { uint32_t s[2]; return GetImageInfo(notTiff.data(), notTiff.size(), s, nullptr); },
       test::kNotTiff},
      {"early return", [&] { return GetImageInfo(nullptr, 0, nullptr, nullptr); }, kOk},
      {"fault", [&] { BitmapResult r; return ConvertBufToBmp(&r, faulting.data(), faulting.size()); },
       kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (_se_translator_function before : {static_cast<_se_translator_function>(nullptr), &Sentinel}) {
      _set_se_translator(before);
      EXPECT_EQ(c.code, c.call());
      EXPECT_EQ(before, _set_se_translator(nullptr));
    }
  }
}

// ---------------------------------------------------------------- stack overflow

struct StackBounds {
  uintptr_t low = 0, high = 0;
};

StackBounds ThisThreadsStack() {
  pthread_attr_t attr;
  StackBounds b;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* base;
    size_t size;
    pthread_attr_getstack(&attr, &base, &size);
    b.low = reinterpret_cast<uintptr_t>(base);
    b.high = b.low + size;
    pthread_attr_destroy(&attr);
  }
  return b;
}

// Uses up the stack until about `left` bytes remain, then runs call there.
__attribute__((noinline)) uint16_t CallNearStackEnd(size_t left, const std::function<uint16_t()>& call) {
  StackBounds stack = ThisThreadsStack();
  uint8_t here;
  uintptr_t sp = reinterpret_cast<uintptr_t>(&here);
  size_t take = sp - stack.low > left + 4096 ? sp - stack.low - left - 4096 : 0;
  volatile uint8_t* used = static_cast<volatile uint8_t*>(alloca(take));
  for (size_t i = take; i >= 4096; i -= 4096) used[i - 1] = 0;  // from the top down
  uint16_t code = call();
  used[0] = used[0];  // keeps the block alive over the call
  return code;
}

struct OverflowRun {
  std::vector<uint8_t> file;
  std::vector<uint16_t> codes;
  std::vector<bool> translatorRestored;
  int64_t liveBlocks = 0;
};

void* OverflowThread(void* argument) {
  OverflowRun* run = static_cast<OverflowRun*>(argument);
  std::vector<uint8_t> copy(run->file);
  auto info = [&] {
    uint32_t size[2], dpi;
    return GetImageInfo(copy.data(), copy.size(), size, &dpi);
  };
  auto convert = [&] {
    BitmapResult r;
    uint16_t code = ConvertBufToBmp(&r, copy.data(), copy.size());
    if (code == kOk) DeleteObject(r.handle);
    return code;
  };
  struct Step {
    size_t left;
    std::function<uint16_t()> call;
  } steps[] = {
      {16 * 1024, info},  // the thread's first call, with little stack
      {8 * 1024, info},   {40 * 1024, info}, {24 * 1024, convert}, {96 * 1024, info},
  };
  for (const Step& s : steps) {
    run->codes.push_back(CallNearStackEnd(s.left, s.call));
    run->translatorRestored.push_back(_set_se_translator(nullptr) == nullptr);
  }
  run->codes.push_back(info());
  run->liveBlocks = PlatformLiveHeapBlocks();
  return nullptr;
}

// Reads memory that an address sanitizer may have marked as a stack's.
__attribute__((no_sanitize("address"))) size_t CountOtherThan(const uint8_t* p, size_t n, uint8_t value) {
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) count += p[i] != value;
  return count;
}

TEST_F(FaultTest, StackOverflowInsideACallIsInternalEveryTime) {
  OverflowRun run;
  run.file = SmallImage();
  // The thread's stack as the thread library lays one out, one guard page
  // at its end, and below that other writable memory (another thread's
  // stack, say), which must come through untouched.
  const size_t page = Pages::Size(), stackPages = 128, belowPages = 64;
  Pages memory(belowPages + 1 + stackPages);
  std::memset(memory.At(0), 0x5C, belowPages * page);
  memory.Protect(belowPages, 1, PROT_NONE);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, memory.At(belowPages + 1), stackPages * page);
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, &attr, OverflowThread, &run));
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(0u, CountOtherThan(memory.At(0), belowPages * page, 0x5C))
      << "bytes written below the stack's guard page";
  // Less than the 64 KiB a call reserves overflows; more does not.
  EXPECT_EQ((std::vector<uint16_t>{kInternal, kInternal, kInternal, kInternal, kOk, kOk}), run.codes);
  EXPECT_EQ(std::vector<bool>(5, true), run.translatorRestored);
  EXPECT_EQ(0, run.liveBlocks);
}

// ---------------------------------------------------------------- allocation failures

// Every allocation of a call made to fail in turn: each gives ERR_NO_MEMORY
// and leaves nothing behind, until the call needs no more and gives its
// normal result.
TEST_F(FaultTest, EachAllocationFailureIsNoMemory) {
  // Enough skippable failing directories to grow the visited set.
  TiffBuilder chain;
  for (int i = 0; i < 20; ++i) {
    chain.Long(test::NewSubfileType, {1}).Short(test::Compression, {7});
    chain.NewDirectory();
  }
  chain.Short(test::ImageWidth, {3}).Short(test::ImageLength, {2}).Strips({{1}});
  // Every kept array and both arrays read in place.
  TiffBuilder arrays;
  arrays.Short(test::ImageWidth, {4}).Short(test::ImageLength, {4});
  arrays.Short(test::BitsPerSample, {5, 6, 5}).Short(test::Photometric, {2}).Short(test::SamplesPerPixel, {3});
  arrays.Strips({std::vector<uint8_t>(16, 0), std::vector<uint8_t>(16, 0)}).Short(test::RowsPerStrip, {2});
  arrays.Short(test::GrayResponseCurve, {1, 2, 3, 4}).Short(test::ColorMap, std::initializer_list<uint32_t>{1, 2, 3, 4, 5, 6});
  arrays.Short(test::SampleFormat, {1, 1, 1}).Long(test::StripRowCounts, {2, 2});

  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool convert;
  } cases[] = {
      {"small", SmallImage(), false},
      {"small, converted", SmallImage(), true},
      {"chain", chain.Build(), false},
      {"arrays", arrays.Build(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = [&] {
      std::vector<uint8_t> copy(c.file);
      if (!c.convert) {
        uint32_t size[2], dpi;
        return GetImageInfo(copy.data(), copy.size(), size, &dpi);
      }
      BitmapResult r;
      uint16_t code = ConvertBufToBmp(&r, copy.data(), copy.size());
      if (code == kOk) DeleteObject(r.handle);
      return code;
    };
    const uint16_t normal = call();
    int64_t blocks = PlatformLiveHeapBlocks(), bitmaps = PlatformLiveBitmaps();
    uint64_t nth = 1;
    for (;; ++nth) {
      PlatformFailAllocation(nth);
      uint16_t code = call();
      PlatformFailAllocation(0);
      ASSERT_EQ(blocks, PlatformLiveHeapBlocks()) << "allocation " << nth;
      ASSERT_EQ(bitmaps, PlatformLiveBitmaps()) << "allocation " << nth;
      if (code != kNoMemory) {
        EXPECT_EQ(normal, code) << "allocation " << nth;
        break;
      }
      ASSERT_LT(nth, 1000u);
    }
    EXPECT_GT(nth, 1u) << "no allocation was made to fail";
  }
}

}  // namespace
