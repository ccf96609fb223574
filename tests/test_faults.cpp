// Failures inside a call: processor faults, stack overflows and allocation
// failures end the call with a code, release everything it took, leave the
// thread's previous translator in force and leave the host's own fault
// handler working outside calls.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <alloca.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bitmap/bitmap.h"
#include "codecs/compression_table.h"
#include "platform/test_hooks.h"
#include "platform/win32.h"
#include "tests/support/faulting_input.h"
#include "tests/support/host_handler.h"
#include "tests/support/builds.h"
#include "tests/support/pages.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"

#include "include/balu_tif.h"

namespace {

using test::EntriesOnSecondPage;
using test::FaultingInput;
using test::HostHandler;
using test::hostDeep;
using test::hostRuns;
using test::kInternal;
using test::kNoMemory;
using test::kOk;
using test::Pages;
using test::SmallImage;
using test::TiffBuilder;

// ---------------------------------------------------------------- the host's handler

// Installed before main, so before the first call puts the module's handler
// in front of it: the host's handler is the one the module must chain to.
const bool hostHandlerInstalled = test::InstallHostHandler();

volatile int* volatile nullPointer = nullptr;
volatile int sink;
// Faults on purpose, which the undefined-behaviour sanitizer must not stop.
__attribute__((noinline, no_sanitize("undefined"))) void ReadNull() { sink = *nullPointer; }

// Runs fault with the host's handler armed; true when the handler ran and
// returned here.
bool HostCaught(void (*fault)()) {
  sig_atomic_t before = hostRuns;
  return test::RunArmed(fault) && hostRuns == before + 1;
}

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
  EXPECT_EQ(0u, test::CountOtherThan(memory.At(0), belowPages * page, 0x5C))
      << "bytes written below the stack's guard page";
  // With less left than a call may use, the call is refused (or, where
  // that is not known, overflows); with more it runs.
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
    chain.Long(test::NewSubfileType, {1}).Short(test::Compression, {6});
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

// ---------------------------------------------------------------- caller memory that faults after its probe

// Two pages: the first ordinary, the second passes the write probe (the
// mapping is writable) but faults when touched: a shared mapping of a file
// that ends with the first page (SIGBUS), or a guard page (SIGSEGV; only
// kernels with MADV_GUARD_INSTALL have them).
enum class Trap { kPastFileEnd, kGuardPage };
constexpr int kGuardInstall = 102;  // MADV_GUARD_INSTALL

class TrapPages {
 public:
  explicit TrapPages(Trap trap) {
    const size_t page = Pages::Size();
    if (trap == Trap::kPastFileEnd) {
      fd = memfd_create("trap", 0);
      if (fd < 0 || ftruncate(fd, off_t(page)) != 0) return;
      void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) base = static_cast<uint8_t*>(map);
    } else {
      void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (map == MAP_FAILED) return;
      base = static_cast<uint8_t*>(map);
      if (madvise(base + page, page, kGuardInstall) != 0) {
        munmap(base, 2 * page);
        base = nullptr;
      }
    }
  }
  ~TrapPages() {
    if (base) munmap(base, 2 * Pages::Size());
    if (fd >= 0) close(fd);
  }
  bool ok() const { return base != nullptr; }
  uint8_t* Trapping() const { return base + Pages::Size(); }

 private:
  uint8_t* base = nullptr;
  int fd = -1;
};

const char* TrapName(Trap trap) { return trap == Trap::kPastFileEnd ? "past the file's end" : "guard page"; }

// Each output written first thing after its probe, the write faulting.
TEST_F(FaultTest, OutputThatFaultsWhenWrittenIsInternal) {
  std::vector<uint8_t> file = SmallImage();
  for (Trap trap : {Trap::kPastFileEnd, Trap::kGuardPage}) {
    TrapPages pages(trap);
    if (!pages.ok()) {
      std::printf("note: no %s on this kernel\n", TrapName(trap));
      continue;
    }
    SCOPED_TRACE(TrapName(trap));
    uint8_t* at = pages.Trapping();
    std::vector<uint8_t> copy(file);
    uint32_t size[2], dpi;
    // Where the memory query sees guard pages the probe refuses the record
    // before anything is written; elsewhere the write faults.
    MEMORY_BASIC_INFORMATION info{};
    const bool probeSeesTrap = VirtualQuery(at, &info, sizeof info) == sizeof info &&
                               (info.Protect & PAGE_NOACCESS);
    const int recordCode = probeSeesTrap ? test::kNotTiff : kInternal;
    EXPECT_EQ(recordCode, ConvertBufToBmp(at, copy.data(), copy.size())) << "record";
    // The record's handle on the ordinary page, the rest on the trap.
    EXPECT_EQ(recordCode, ConvertBufToBmp(at - 8, copy.data(), copy.size())) << "record across pages";
    EXPECT_EQ(kInternal, GetImageInfo(copy.data(), copy.size(), reinterpret_cast<uint32_t*>(at), &dpi)) << "size";
    EXPECT_EQ(kInternal, GetImageInfo(copy.data(), copy.size(), size, reinterpret_cast<uint32_t*>(at))) << "dpi";
    EXPECT_EQ(0, PlatformLiveBitmaps());
  }
  uint32_t size[2], dpi;
  EXPECT_EQ(kOk, GetImageInfo(file.data(), file.size(), size, &dpi));  // the process lives on
}

// A fax page of unstated length, modified Huffman, 8 pixels wide: measuring
// it decodes every row, so GetImageInfo takes a while after its probes.
std::vector<uint8_t> LongFaxPage(uint32_t rows) {
  TiffBuilder b;
  b.Short(test::ImageWidth, {8}).Short(test::ImageLength, {0}).Short(test::Compression, {2});
  b.Short(test::Photometric, {0}).Strips({std::vector<uint8_t>(rows, 0x98)});  // white 8, per row
  return b.Build();
}

// An 8-bit grey image whose conversion takes a while after its bitmap is
// created.
std::vector<uint8_t> LargeGreyImage() {
  TiffBuilder b;
  // Large enough that its conversion leaves a watching thread time to act
  // even on a loaded machine.
  b.Long(test::ImageWidth, {3000}).Long(test::ImageLength, {8000}).Short(test::BitsPerSample, {8});
  b.Short(test::Photometric, {1}).Strips({std::vector<uint8_t>(3000 * 8000, 7)});
  return b.Build();
}

// The outputs written last, after the decoding, made unwritable while the
// call decodes: a watching thread takes the page away as soon as the call
// has taken its memory (the bitmap, or the rows of the counted length).
TEST_F(FaultTest, OutputThatFaultsWhenFilledIsInternal) {
  const size_t page = Pages::Size();
  std::vector<uint8_t> fax = LongFaxPage(400000), grey = LargeGreyImage();
  struct Case {
    const char* name;
    size_t offset;  // of the output from the start of the page taken away
    bool convert, dpiOnly;
  } cases[] = {
      {"record", 0, true, false},
      {"record whose handle is on the page before", page - 8, true, false},
      {"size", 0, false, false},
      {"dpi", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int faulted = 0;
    // A loaded machine may run the watcher late; a late watcher only costs
    // another attempt.
    for (int attempt = 0; attempt < 25 && faulted == 0; ++attempt) {
      Pages memory(3);
      uint8_t* output = memory.At(1) - page + c.offset;  // on page 0 or across pages 0 and 1
      if (c.offset == 0) output = memory.At(1);
      std::vector<uint8_t> input = c.convert ? grey : fax;
      int64_t blocks = PlatformLiveHeapBlocks(), bitmaps = PlatformLiveBitmaps();
      std::atomic<bool> done{false}, taken{false};
      std::thread watcher([&] {
        // The bitmap, or the decoder, the strip arrays and the row buffer.
        while (!done.load()) {
          bool started = c.convert ? PlatformLiveBitmaps() > bitmaps : PlatformLiveHeapBlocks() >= blocks + 4;
          if (started) {
            memory.Protect(1, 1, PROT_NONE);
            taken = true;
            return;
          }
        }
      });
      uint16_t code;
      uint32_t spare[2];
      if (c.convert) {
        code = ConvertBufToBmp(output, input.data(), input.size());
      } else {
        uint32_t* out = reinterpret_cast<uint32_t*>(output);
        code = c.dpiOnly ? GetImageInfo(input.data(), input.size(), spare, out)
                         : GetImageInfo(input.data(), input.size(), out, nullptr);
      }
      done = true;
      watcher.join();
      memory.Protect(1, 1, PROT_READ | PROT_WRITE);
      BitmapResult* record = reinterpret_cast<BitmapResult*>(output);
      if (code == kOk) {  // the watcher came too late
        if (c.convert) DeleteObject(record->handle);
        continue;
      }
      ASSERT_TRUE(taken.load());
      ASSERT_EQ(kInternal, code);
      ++faulted;
      EXPECT_EQ(blocks, PlatformLiveHeapBlocks());
      EXPECT_EQ(bitmaps, PlatformLiveBitmaps());
      // A record that faulted part-way holds no handle of the deleted bitmap.
      if (c.convert) {
        EXPECT_EQ(nullptr, record->handle);
      }
    }
    EXPECT_GT(faulted, 0) << "the page was never taken away in time";
  }
}

// Another thread changes the protection of the output's page while calls
// run, in rounds: each call ends with a code, leaves nothing behind, and a
// call that succeeds has handed over a bitmap the caller can delete.
TEST_F(FaultTest, OutputWhoseProtectionChangesDuringCalls) {
  std::vector<uint8_t> file = SmallImage(), fax = LongFaxPage(200);
  struct Case {
    const char* name;
    int which;  // 0 record, 1 size, 2 dpi, 3 the input (the counted length written back)
  } cases[] = {{"record", 0}, {"size", 1}, {"dpi", 2}, {"written-back length", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pages memory(2);
    std::vector<uint8_t> source = c.which == 3 ? fax : file;
    uint8_t* input = c.which == 3 ? memory.At(0) : nullptr;
    std::atomic<int> state{0};  // 0 run, 1 pause asked, 2 paused, 3 stop
    std::thread toggler([&] {
      uint32_t spin = 1;
      int page = c.which == 3 ? 0 : 1;
      for (;;) {
        int s = state.load();
        if (s == 3) break;
        if (s == 1) {
          memory.Protect(page, 1, PROT_READ | PROT_WRITE);
          state = 2;
          continue;
        }
        if (s == 2) continue;
        // Writable for a random while from the start of a round, then
        // taken away briefly.
        spin = spin * 1103515245u + 12345u;
        for (volatile uint32_t i = 0; i < (spin >> 20); ++i) {
        }
        memory.Protect(page, 1, PROT_NONE);
        for (volatile uint32_t i = 0; i < (spin >> 26); ++i) {
        }
        memory.Protect(page, 1, PROT_READ | PROT_WRITE);
      }
    });
    // Success; the input refused by its probe; a fault, or an output refused
    // by its probe (both ERR_INTERNAL).
    int outcomes[3] = {0, 0, 0};
    auto pause = [&] {
      state = 1;
      while (state.load() != 2) {
      }
    };
    pause();
    for (int round = 0; round < 1500; ++round) {
      if (input) std::memcpy(input, source.data(), source.size());  // paused: the page is writable
      std::vector<uint8_t> copy(source);
      state = 0;
      uint8_t* data = input ? input : copy.data();
      BitmapResult* record = reinterpret_cast<BitmapResult*>(memory.At(1));
      uint32_t* out = reinterpret_cast<uint32_t*>(memory.At(1));
      uint32_t local[2];
      uint16_t code;
      switch (c.which) {
        case 0: code = ConvertBufToBmp(record, data, source.size()); break;
        case 1: code = GetImageInfo(data, source.size(), out, nullptr); break;
        case 2: code = GetImageInfo(data, source.size(), local, out); break;
        default: code = GetImageInfo(data, source.size(), local, nullptr); break;
      }
      pause();
      if (code == kOk) {
        ++outcomes[0];
        if (c.which == 0) {
          EXPECT_NE(0, DeleteObject(record->handle));
        }
      } else if (code == test::kNotTiff) {
        ++outcomes[1];
      } else {
        ASSERT_EQ(kInternal, code) << round;
        ++outcomes[2];
      }
      ASSERT_EQ(0, PlatformLiveBitmaps()) << round;
    }
    state = 3;
    toggler.join();
    std::printf("note: %s: %d succeeded, %d refused, %d ended by a fault or a failed probe\n", c.name,
                outcomes[0], outcomes[1], outcomes[2]);
  }
}

// ---------------------------------------------------------------- the host's signal handlers

bool SameAltStack(const stack_t& a, const stack_t& b) {
  if ((a.ss_flags & SS_DISABLE) || (b.ss_flags & SS_DISABLE)) return (a.ss_flags & SS_DISABLE) == (b.ss_flags & SS_DISABLE);
  return a.ss_sp == b.ss_sp && a.ss_size == b.ss_size;
}

// The host's handler (installed without SA_ONSTACK) uses 96 KB of stack;
// after calls of every kind it runs as it did before them, and the thread
// has the alternate-stack setting the host gave it: none, or its own.
TEST_F(FaultTest, DeepHostHandlerWorksAfterCallsAsBefore) {
  std::vector<uint8_t> file = SmallImage();
  for (bool hostStack : {false, true}) {
    SCOPED_TRACE(hostStack ? "the host's alternate stack" : "no alternate stack");
    struct Result {
      bool before = false, after = false, sameStack = false;
      std::vector<uint16_t> codes;
    } r;
    std::thread thread([&] {
      // The setting under test, whatever a sanitizer's run-time gave the
      // thread.
      std::vector<uint8_t> own(256 * 1024);
      stack_t s{};
      s.ss_sp = own.data();
      s.ss_size = own.size();
      s.ss_flags = hostStack ? 0 : SS_DISABLE;
      sigaltstack(&s, nullptr);
      stack_t before, after;
      sigaltstack(nullptr, &before);
      hostDeep = 1;
      r.before = HostCaught(ReadNull);
      hostDeep = 0;
      FaultingInput input(false);
      std::vector<uint8_t> copy(file);
      uint32_t size[2], dpi;
      BitmapResult result;
      r.codes.push_back(GetImageInfo(copy.data(), copy.size(), size, &dpi));
      r.codes.push_back(ConvertBufToBmp(&result, input.data(), input.size()));
      // Close enough to the stack's end that the call takes an alternate stack.
      r.codes.push_back(CallNearStackEnd(100 * 1024, [&] { return GetImageInfo(copy.data(), copy.size(), size, &dpi); }));
      sigaltstack(nullptr, &after);
      r.sameStack = SameAltStack(before, after);
      hostDeep = 1;
      r.after = HostCaught(ReadNull);
      hostDeep = 0;
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    });
    thread.join();
    EXPECT_TRUE(r.before);
    EXPECT_TRUE(r.after);
    EXPECT_TRUE(r.sameStack);
    EXPECT_EQ((std::vector<uint16_t>{kOk, kInternal, kOk}), r.codes);
  }
}

// A host timer whose handler probes memory under its own fault recovery
// interrupts calls: the fault is the host's, its handler takes it, every
// call's result is what it is without the timer, and the signal mask is
// what it was.
volatile sig_atomic_t alarmRuns = 0, alarmCaught = 0, alarmDuringCall = 0, inCall = 0, inAlarm = 0;

void AlarmHandler(int) {
  if (inAlarm) return;  // a timer signal on top of its own handler (SA_NODEFER)
  inAlarm = 1;
  alarmRuns = alarmRuns + 1;
  if (inCall) alarmDuringCall = alarmDuringCall + 1;
  if (HostCaught(ReadNull)) alarmCaught = alarmCaught + 1;
  inAlarm = 0;
}

std::vector<uint8_t> PackBitsGrey(uint32_t width, uint32_t height) {
  std::vector<uint8_t> strip;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; x += 128) {
      uint32_t n = width - x < 128 ? width - x : 128;
      strip.push_back(uint8_t(n - 1));
      for (uint32_t i = 0; i < n; ++i) strip.push_back(uint8_t(x + i + y));
    }
  TiffBuilder b;
  b.Long(test::ImageWidth, {width}).Long(test::ImageLength, {height}).Short(test::BitsPerSample, {8});
  b.Short(test::Compression, {32773}).Short(test::Photometric, {1}).Strips({strip});
  return b.Build();
}

TEST_F(FaultTest, HostSignalHandlerFaultingDuringCallsIsTheHosts) {
  // The module as a host loads it, whose code is not the host's.
  void* module = dlopen((std::string(BALU_BINARY_DIR) + "/balu_tif.flt").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, module) << dlerror();
  typedef uint16_t (*ConvertFn)(void*, uint8_t*, size_t);
  ConvertFn loaded = reinterpret_cast<ConvertFn>(dlsym(module, "ConvertBufToBmp"));
  ASSERT_NE(nullptr, loaded);
  // A handler that blocks its signal, so that its context's mask is not the
  // call's, even with the decoder linked into the host; and one with
  // SA_NODEFER, whose mask is the call's, with the module loaded, whose code
  // is not the host's.
  struct Variant {
    const char* name;
    ConvertFn convert;
    int flags;
    long interval;  // ns between timer signals
  } variants[] = {{"decoder linked in", &ConvertBufToBmp, 0, 37000},
                  {"module loaded, SA_NODEFER", loaded, SA_NODEFER, 97000}};
  std::vector<uint8_t> image = PackBitsGrey(512, 256);
  FaultingInput faulting(false);
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    auto call = [&](int i) -> uint16_t {
      BitmapResult r;
      inCall = 1;
      uint16_t code = i % 5 == 4 ? v.convert(&r, faulting.data(), faulting.size())
                                 : v.convert(&r, image.data(), image.size());
      inCall = 0;
      if (code == kOk) DeleteObject(r.handle);
      return code;
    };
    const int kCalls = 300;
    std::vector<uint16_t> expected, got;
    for (int i = 0; i < kCalls; ++i) expected.push_back(call(i));

    alarmRuns = alarmCaught = alarmDuringCall = 0;
    struct sigaction action, previous;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = AlarmHandler;
    action.sa_flags = v.flags;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &previous);
    sigevent event;
    std::memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGALRM;
    event._sigev_un._tid = pid_t(syscall(SYS_gettid));
    timer_t timer;
    ASSERT_EQ(0, timer_create(CLOCK_MONOTONIC, &event, &timer));
    // A sanitizer's run-time makes each recovery of the host's slow (it
    // reads the stack's bounds on every siglongjmp): a slower timer there.
    long interval = std::getenv("BALU_SANITIZER") ? 20000000 : v.interval;
    itimerspec every{{0, interval}, {0, interval}};
    sigset_t maskBefore, maskAfter;
    pthread_sigmask(SIG_BLOCK, nullptr, &maskBefore);
    sig_atomic_t hostBefore = hostRuns;
    timer_settime(timer, 0, &every, nullptr);
    for (int i = 0; i < kCalls; ++i) got.push_back(call(i));
    itimerspec stop{};
    timer_settime(timer, 0, &stop, nullptr);
    timer_delete(timer);
    pthread_sigmask(SIG_BLOCK, nullptr, &maskAfter);
    sigaction(SIGALRM, &previous, nullptr);

    EXPECT_EQ(expected, got);
    EXPECT_GT(alarmDuringCall, 0) << "the timer never interrupted a call";
    EXPECT_EQ(alarmRuns, alarmCaught) << "a fault of the host's handler did not reach the host";
    EXPECT_EQ(hostBefore + alarmRuns, hostRuns);
    EXPECT_EQ(0, std::memcmp(&maskBefore, &maskAfter, sizeof(unsigned long))) << "the signal mask changed";
    EXPECT_FALSE(sigismember(&maskAfter, SIGALRM));
    std::printf("note: %s: %d timer signals, %d during calls\n", v.name, int(alarmRuns), int(alarmDuringCall));
  }
  dlclose(module);
}

// ---------------------------------------------------------------- faults near a small stack

struct SmallStackRun {
  uint8_t* input;
  size_t length;
  std::vector<uint16_t> codes;
  int64_t liveBlocks = 0;
};

void* SmallStackThread(void* argument) {
  SmallStackRun* run = static_cast<SmallStackRun*>(argument);
  for (int i = 0; i < 200; ++i) {
    BitmapResult r;
    run->codes.push_back(ConvertBufToBmp(&r, run->input, run->length));
  }
  run->liveBlocks = PlatformLiveHeapBlocks();
  return nullptr;
}

// A thread's 256 KiB stack lies just above the input, whose directory
// entries are on a no-access page right below the stack: an ordinary read
// fault next to the stack, not an overflow, so it unwinds and frees what
// the call took.
TEST_F(FaultTest, ReadFaultNextToASmallStackUnwinds) {
  const size_t page = Pages::Size(), stackPages = 256 * 1024 / page;
  std::vector<uint8_t> file = EntriesOnSecondPage();
  Pages memory(2 + stackPages);
  std::memcpy(memory.At(0), file.data(), page);
  memory.Protect(1, 1, PROT_NONE);
  SmallStackRun run{memory.At(0), file.size(), {}, 0};
  int64_t blocks = PlatformLiveHeapBlocks();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, memory.At(2), stackPages * page);
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, &attr, SmallStackThread, &run));
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(std::vector<uint16_t>(200, kInternal), run.codes);
  EXPECT_EQ(blocks, run.liveBlocks);
}

// ---------------------------------------------------------------- blocks being filled

// Offset of the values of the first entry with this tag (little-endian).
uint32_t ValueOffset(const std::vector<uint8_t>& file, uint16_t tag, bool big) {
  auto u = [&](size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(file[at + size_t(i)]) << (big ? 8 * (bytes - 1 - i) : 8 * i);
    return v;
  };
  // BigTIFF: 8-byte entry counts and fields, 20-byte entries.
  const bool bigTiff = u(2, 2) == 43;
  const int countBytes = bigTiff ? 8 : 2, fieldBytes = bigTiff ? 8 : 4;
  const size_t entryBytes = bigTiff ? 20 : 12, fieldAt = bigTiff ? 12 : 8;
  const size_t dir = size_t(bigTiff ? u(8, 8) : u(4, 4));
  for (size_t i = 0, n = size_t(u(dir, countBytes)); i < n; ++i) {
    const size_t entry = dir + size_t(countBytes) + entryBytes * i;
    if (u(entry, 2) == tag) return uint32_t(u(entry + fieldAt, fieldBytes));
  }
  return 0;
}

// The file as tiffcp with these options writes it; empty when it fails.
std::vector<uint8_t> TiffcpInto(const std::vector<uint8_t>& in, const std::string& options) {
  test::ScratchDir dir;
  const std::string src = dir.path + "/in.tif", dst = dir.path + "/out.tif";
  if (dir.path.empty() || !test::WriteBytes(src, in)) return {};
  const std::string command = "tiffcp " + options + " " + src + " " + dst + " 2>/dev/null";
  return std::system(command.c_str()) == 0 ? test::ReadFile(dst) : std::vector<uint8_t>();
}

// LZW codes of 9 bits: Clear, then literal bytes, a Clear every 250 codes
// so that the width never grows; EndOfInformation at the end.
std::vector<uint8_t> LzwLiterals(size_t count) {
  std::vector<uint8_t> out;
  uint64_t bits = 0;
  int held = 0;
  auto put = [&](uint32_t code) {
    bits = bits << 9 | code;
    held += 9;
    while (held >= 8) {
      out.push_back(uint8_t(bits >> (held - 8)));
      held -= 8;
    }
  };
  for (size_t i = 0; i < count; ++i) {
    if (i % 250 == 0) put(256);
    put(uint32_t(i & 0x7F));
  }
  put(257);
  if (held) out.push_back(uint8_t(bits << (8 - held)));
  return out;
}

// Every block a call fills from the caller's buffer, with its source running
// into a no-access page part-way through: the call ends with ERR_INTERNAL
// and nothing it took is left.
TEST_F(FaultTest, BlockBeingFilledWhenItsSourceFaultsIsFreed) {
  const size_t page = Pages::Size();
  const uint32_t kValues = 3000;
  struct Case {
    std::string name;
    std::vector<uint8_t> file;
    uint32_t faultAt;  // file offset inside the data being read: the no-access
                       // page starts there and lies wholly inside that data
    uint32_t dataEnd;  // one past the data's last byte
  };
  std::vector<Case> cases;
  auto values = [&](uint32_t v) { return std::vector<uint32_t>(kValues, v); };
  for (bool big : {false, true}) {
    // LONG8 arrays in BigTIFF files, which only the extended build reads.
    for (test::FieldType type : {test::SHORT, test::LONG, test::LONG8}) {
      if (type == test::LONG8 && !kExtendedBuild) continue;
      const uint32_t width = type == test::SHORT ? 2 : type == test::LONG ? 4 : 8;
      std::string suffix = std::string(type == test::SHORT ? " SHORT" : type == test::LONG ? " LONG" : " LONG8 BigTIFF") +
                           (big ? " MM" : " II");
      struct ArrayCase {
        const char* name;
        uint16_t tag;
      } arrays[] = {{"StripOffsets", test::StripOffsets}, {"StripByteCounts", test::StripByteCounts},
                    {"StripRowCounts", test::StripRowCounts}, {"GrayResponseCurve", test::GrayResponseCurve},
                    {"ColorMap", test::ColorMap}, {"BitsPerSample", test::BitsPerSample},
                    {"SampleFormat", test::SampleFormat}};
      for (const ArrayCase& a : arrays) {
        TiffBuilder b = type == test::LONG8 ? TiffBuilder::Big(big) : TiffBuilder(big);
        uint32_t data = b.AddData({1});
        b.Short(test::ImageWidth, {1}).Long(test::ImageLength, {kValues}).Short(test::RowsPerStrip, {1});
        if (a.tag == test::BitsPerSample) {
          std::vector<uint32_t> bits = values(8);
          bits[1] = 16;  // differing values: the list is kept
          b.Tag(test::BitsPerSample, type, bits);
        } else {
          b.Short(test::BitsPerSample, {8});
        }
        b.Short(test::Photometric, {1});
        // The array under test last in the data, the others before it.
        for (uint16_t tag : {test::StripOffsets, test::StripByteCounts, test::StripRowCounts})
          if (tag != a.tag) b.Tag(tag, test::LONG, values(tag == test::StripOffsets ? data : 1));
        if (a.tag == test::GrayResponseCurve || a.tag == test::ColorMap || a.tag == test::SampleFormat ||
            a.tag == test::StripOffsets || a.tag == test::StripByteCounts || a.tag == test::StripRowCounts)
          b.Tag(a.tag, type, values(a.tag == test::StripOffsets ? data : 1));
        std::vector<uint8_t> file = b.Build();
        uint32_t at = ValueOffset(file, a.tag, big);
        cases.push_back({a.name + suffix, file, at + 100, at + kValues * width});
      }
    }
  }
  // The strips, one decoder each, and the bitmap filled from rows read in place.
  {
    TiffBuilder b;  // uncompressed strips not back to back: copied into the row buffer
    uint32_t first = b.AddData(std::vector<uint8_t>(6000, 1));
    b.AddData(std::vector<uint8_t>(16, 0));
    uint32_t second = b.AddData(std::vector<uint8_t>(6000, 2));
    b.Short(test::ImageWidth, {100}).Short(test::ImageLength, {120}).Short(test::BitsPerSample, {8});
    b.Short(test::Photometric, {1}).Short(test::RowsPerStrip, {60});
    b.Long(test::StripOffsets, {first, second}).Long(test::StripByteCounts, {6000, 6000});
    std::vector<uint8_t> file = b.Build();
    cases.push_back({"uncompressed strip copied", file, second + 1000, second + 6000});
  }
  {
    TiffBuilder b;  // uncompressed rows converted where they lie
    b.Short(test::ImageWidth, {100}).Short(test::ImageLength, {120}).Short(test::BitsPerSample, {8});
    b.Short(test::Photometric, {1}).Strips({std::vector<uint8_t>(12000, 3)});
    std::vector<uint8_t> file = b.Build();
    uint32_t at = ValueOffset(file, test::StripOffsets, false);
    cases.push_back({"rows read in place", file, at + 6000, at + 12000});
  }
  if (kExtendedBuild) {
    // The same on its side: read in place while bands of rows are turned.
    TiffBuilder b;
    b.Short(test::ImageWidth, {100}).Short(test::ImageLength, {120}).Short(test::BitsPerSample, {8});
    b.Short(test::Photometric, {1}).Short(test::Orientation, {6}).Strips({std::vector<uint8_t>(12000, 3)});
    std::vector<uint8_t> file = b.Build();
    uint32_t at = ValueOffset(file, test::StripOffsets, false);
    cases.push_back({"rows read in place, turned", file, at + 6000, at + 12000});
  }
  {
    std::vector<uint8_t> file = PackBitsGrey(128, 100);
    uint32_t at = ValueOffset(file, test::StripOffsets, false);
    cases.push_back({"PackBits strip", file, at + 6000, at + 100 * 129});
  }
  {
    TiffBuilder b;
    b.Short(test::ImageWidth, {250}).Short(test::ImageLength, {60}).Short(test::BitsPerSample, {8});
    std::vector<uint8_t> codes = LzwLiterals(250 * 60);
    b.Short(test::Compression, {5}).Short(test::Photometric, {1}).Strips({codes});
    std::vector<uint8_t> file = b.Build();
    uint32_t at = ValueOffset(file, test::StripOffsets, false);
    cases.push_back({"LZW strip", file, at + 8000, at + uint32_t(codes.size())});
  }
  {
    TiffBuilder b;
    b.Short(test::ImageWidth, {8}).Short(test::ImageLength, {12000}).Short(test::Compression, {2});
    b.Short(test::Photometric, {0}).Strips({std::vector<uint8_t>(12000, 0x98)});
    std::vector<uint8_t> file = b.Build();
    uint32_t at = ValueOffset(file, test::StripOffsets, false);
    cases.push_back({"fax strip", file, at + 6000, at + 12000});
  }
  {
    // Bytes that do not compress: a long stream of literals. Only the
    // extended build reads it.
    std::vector<uint8_t> pixels(250 * 60);
    uint32_t seed = 1;
    for (uint8_t& p : pixels) p = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
    uLongf size = compressBound(uLong(pixels.size()));
    std::vector<uint8_t> stream(size);
    ASSERT_EQ(Z_OK, compress2(stream.data(), &size, pixels.data(), uLong(pixels.size()), 6));
    stream.resize(size);
    TiffBuilder b;
    b.Short(test::ImageWidth, {250}).Short(test::ImageLength, {60}).Short(test::BitsPerSample, {8});
    b.Short(test::Compression, {kCompressionDeflate}).Short(test::Photometric, {1}).Strips({stream});
    std::vector<uint8_t> file = b.Build();
    uint32_t at = ValueOffset(file, test::StripOffsets, false);
    const std::vector<Case> deflate = {{"Deflate strip", file, at + 8000, at + uint32_t(stream.size())}};
    for (const Case& c : test::ByBuild(std::vector<Case>{}, deflate)) cases.push_back(c);
  }
  if (kExtendedBuild) {
    // A JPEG strip as libtiff writes it (JPEGTables, then the strip's
    // abbreviated datastream) of noise at the best quality, whose coded data
    // runs on well past the fault. Only the extended build reads it.
    TiffBuilder b;
    std::vector<uint8_t> pixels(250 * 60);
    uint32_t seed = 7;
    for (uint8_t& p : pixels) p = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
    b.Short(test::ImageWidth, {250}).Short(test::ImageLength, {60}).Short(test::BitsPerSample, {8});
    b.Short(test::Photometric, {1}).Strips({pixels});
    std::vector<uint8_t> file = TiffcpInto(b.Build(), "-c jpeg:100 -r 64");
    ASSERT_FALSE(file.empty()) << "tiffcp failed";
    const uint32_t at = ValueOffset(file, test::StripOffsets, false);
    const uint32_t count = ValueOffset(file, test::StripByteCounts, false);
    ASSERT_GT(count, 8000u);
    cases.push_back({"JPEG strip", file, at + 6000, at + count});
  }
  {
    // Tiles and separate planes, which only the extended build reads: the
    // fault in the last tile's codes, with a block and the decoder's block
    // geometry in force, and in a plane read straight from the buffer.
    const uint32_t tile = 96, side = 150;
    TiffBuilder tiled;
    std::vector<uint32_t> offsets, counts;
    for (int i = 0; i < 4; ++i) {
      std::vector<uint8_t> codes = LzwLiterals(tile * tile);
      offsets.push_back(tiled.AddData(codes));
      counts.push_back(uint32_t(codes.size()));
    }
    tiled.Short(test::ImageWidth, {side}).Short(test::ImageLength, {side}).Short(test::BitsPerSample, {8});
    tiled.Short(test::Compression, {5}).Short(test::Photometric, {1});
    tiled.Short(kTagTileWidth, {tile}).Short(kTagTileLength, {tile});
    tiled.Tag(kTagTileOffsets, test::LONG, offsets).Tag(kTagTileByteCounts, test::LONG, counts);
    TiffBuilder planar;
    std::vector<uint32_t> planeAt;
    for (uint8_t v = 1; v <= 3; ++v) planeAt.push_back(planar.AddData(std::vector<uint8_t>(12000, v)));
    planar.Short(test::ImageWidth, {100}).Short(test::ImageLength, {120}).Short(test::BitsPerSample, {8, 8, 8});
    planar.Short(test::Photometric, {2}).Short(test::SamplesPerPixel, {3}).Short(test::PlanarConfig, {2});
    planar.Tag(test::StripOffsets, test::LONG, planeAt).Long(test::StripByteCounts, {12000, 12000, 12000});
    const std::vector<Case> layouts = {
        {"LZW tile", tiled.Build(), offsets[3] + 2000, offsets[3] + counts[3]},
        {"uncompressed plane", planar.Build(), planeAt[2] + 4000, planeAt[2] + 12000},
    };
    for (const Case& c : test::ByBuild(std::vector<Case>{}, layouts)) cases.push_back(c);
  }

  if (kExtendedBuild) {
    TiffBuilder b = TiffBuilder::Big(true);  // a BigTIFF file's LZW strip
    b.Short(test::ImageWidth, {250}).Short(test::ImageLength, {60}).Short(test::BitsPerSample, {8});
    std::vector<uint8_t> codes = LzwLiterals(250 * 60);
    b.Short(test::Compression, {5}).Short(test::Photometric, {1}).Strips({codes}, true, test::LONG8);
    std::vector<uint8_t> file = b.Build();
    uint32_t at = ValueOffset(file, test::StripOffsets, true);
    cases.push_back({"LZW strip of a BigTIFF file", file, at + 8000, at + uint32_t(codes.size())});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Normally the call reads past the offset and succeeds or fails with a
    // code of the file's; with the page gone it is a fault.
    std::vector<uint8_t> copy(c.file);
    BitmapResult result;
    uint16_t normal = ConvertBufToBmp(&result, copy.data(), copy.size());
    if (normal == kOk) DeleteObject(result.handle);
    ASSERT_NE(kInternal, normal);
    size_t pad = (page - c.faultAt % page) % page;
    size_t pages = (pad + c.file.size()) / page + 1;
    Pages memory(pages);
    std::memcpy(memory.At(0) + pad, c.file.data(), c.file.size());
    size_t trap = (pad + c.faultAt) / page;
    ASSERT_LE(c.faultAt + page, c.dataEnd);
    memory.Protect(trap, 1, PROT_NONE);
    int64_t blocks = PlatformLiveHeapBlocks();
    EXPECT_EQ(kInternal, ConvertBufToBmp(&result, memory.At(0) + pad, c.file.size()));
    EXPECT_EQ(blocks, PlatformLiveHeapBlocks());
    EXPECT_EQ(0, PlatformLiveBitmaps());
  }
}

}  // namespace
