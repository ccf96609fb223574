// The Linux stand-ins for the Win32 pieces: private heaps and the allocation
// hook, VirtualQuery, DIB sections, and the translation of each kind of
// processor fault into a call of the thread's translator.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/guarded_call.h"
#include "platform/test_hooks.h"
#include "platform/win32.h"
#include "tests/support/pages.h"

namespace {

// ---------------------------------------------------------------- heaps

class HeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before = PlatformLiveHeapBlocks();
    heap = HeapCreate(0, 1, 0);
    ASSERT_NE(nullptr, heap);
  }
  void TearDown() override {
    PlatformFailAllocation(0);
    if (heap) HeapDestroy(heap);
    EXPECT_EQ(before, PlatformLiveHeapBlocks());
  }
  HANDLE heap = nullptr;
  int64_t before = 0;
};

bool AllBytes(const void* block, size_t n, uint8_t value) {
  const uint8_t* p = static_cast<const uint8_t*>(block);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != value) return false;
  return true;
}

TEST_F(HeapTest, ZeroFillOnRequestAndReallocKeepsContents) {
  uint8_t* block = static_cast<uint8_t*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 4000));
  ASSERT_NE(nullptr, block);
  EXPECT_TRUE(AllBytes(block, 4000, 0));
  std::memset(block, 0x5A, 4000);

  // Growth keeps the old bytes and zero-fills the new ones; a shrink keeps
  // the prefix.
  block = static_cast<uint8_t*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, block, 100000));
  ASSERT_NE(nullptr, block);
  EXPECT_TRUE(AllBytes(block, 4000, 0x5A));
  EXPECT_TRUE(AllBytes(block + 4000, 96000, 0));
  block = static_cast<uint8_t*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, block, 10));
  ASSERT_NE(nullptr, block);
  EXPECT_TRUE(AllBytes(block, 10, 0x5A));

  void* empty = HeapAlloc(heap, HEAP_ZERO_MEMORY, 0);
  EXPECT_NE(nullptr, empty);
  EXPECT_EQ(TRUE, HeapFree(heap, 0, empty));
  EXPECT_EQ(TRUE, HeapFree(heap, 0, nullptr));
  EXPECT_EQ(TRUE, HeapFree(heap, 0, block));
}

TEST_F(HeapTest, FailedReallocLeavesTheOldBlockIntact) {
  uint8_t* block = static_cast<uint8_t*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 64));
  ASSERT_NE(nullptr, block);
  std::memset(block, 7, 64);
  PlatformFailAllocation(1);
  EXPECT_EQ(nullptr, HeapReAlloc(heap, HEAP_ZERO_MEMORY, block, 1 << 20));
  EXPECT_TRUE(AllBytes(block, 64, 7));
  // Sizes no allocator can give fail the same way.
  EXPECT_EQ(nullptr, HeapReAlloc(heap, 0, block, SIZE_MAX - 8));
  EXPECT_EQ(nullptr, HeapAlloc(heap, 0, SIZE_MAX));
  EXPECT_TRUE(AllBytes(block, 64, 7));
  EXPECT_EQ(TRUE, HeapFree(heap, 0, block));
}

TEST_F(HeapTest, DestroyReleasesEveryBlock) {
  for (int i = 0; i < 100; ++i) ASSERT_NE(nullptr, HeapAlloc(heap, 0, size_t(i) * 37));
  EXPECT_EQ(before + 100, PlatformLiveHeapBlocks());
  EXPECT_EQ(TRUE, HeapDestroy(heap));
  heap = nullptr;
  EXPECT_EQ(before, PlatformLiveHeapBlocks());
}

TEST_F(HeapTest, FailNextHeapCreate) {
  PlatformFailNextHeapCreate();
  EXPECT_EQ(nullptr, HeapCreate(0, 1, 0));
  HANDLE again = HeapCreate(0, 1, 0);  // only the next one fails
  ASSERT_NE(nullptr, again);
  HeapDestroy(again);
}

TEST_F(HeapTest, FailNthAllocationCountsOnThisThreadOnly) {
  PlatformResetAllocationCount();
  PlatformFailAllocation(3);
  // Another thread's allocations neither fail nor count.
  std::thread other([this] {
    for (int i = 0; i < 5; ++i) {
      void* b = HeapAlloc(heap, 0, 8);
      EXPECT_NE(nullptr, b);
      HeapFree(heap, 0, b);
    }
  });
  other.join();
  std::vector<void*> got;
  for (int i = 0; i < 5; ++i) got.push_back(HeapAlloc(heap, 0, 8));
  EXPECT_NE(nullptr, got[0]);
  EXPECT_NE(nullptr, got[1]);
  EXPECT_EQ(nullptr, got[2]);
  EXPECT_NE(nullptr, got[3]);
  EXPECT_NE(nullptr, got[4]);
  EXPECT_EQ(5u, PlatformAllocationCount());
  for (void* b : got) HeapFree(heap, 0, b);
}

// ---------------------------------------------------------------- VirtualQuery

MEMORY_BASIC_INFORMATION Query(const void* address) {
  MEMORY_BASIC_INFORMATION info;
  std::memset(&info, 0xCC, sizeof info);
  EXPECT_EQ(sizeof info, VirtualQuery(address, &info, sizeof info));
  return info;
}

TEST(VirtualQuery, AnswersBaseSizeStateAndProtection) {
  const size_t page = test::Pages::Size();
  test::Pages pages(6);
  pages.Protect(2, 1, PROT_READ);
  pages.Protect(3, 1, PROT_NONE);
  pages.Protect(4, 1, PROT_READ | PROT_WRITE | PROT_EXEC);
  // A hole after the last region, asked about before anything else can be
  // mapped there (the first query of the process may allocate).
  Query(pages.At(0));
  if (pages.Unmap(5)) {
    MEMORY_BASIC_INFORMATION hole = Query(pages.At(5) + 5);
    EXPECT_EQ(pages.At(5), hole.BaseAddress);
    EXPECT_EQ(DWORD(MEM_FREE), hole.State);
    EXPECT_GE(hole.RegionSize, page);
  }

  struct Case {
    size_t page, offset;
    DWORD state, protect;
    size_t regionPages;  // from the queried page to the region's end
  } cases[] = {
      {0, 123, MEM_COMMIT, PAGE_READWRITE, 2},
      {1, 0, MEM_COMMIT, PAGE_READWRITE, 1},
      {2, page - 1, MEM_COMMIT, PAGE_READONLY, 1},
      {3, 9, MEM_COMMIT, PAGE_NOACCESS, 1},
      {4, 0, MEM_COMMIT, PAGE_EXECUTE_READWRITE, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    MEMORY_BASIC_INFORMATION info = Query(pages.At(c.page) + c.offset);
    EXPECT_EQ(pages.At(c.page), info.BaseAddress);
    EXPECT_EQ(c.state, info.State);
    EXPECT_EQ(c.protect, info.Protect);
    EXPECT_EQ(c.regionPages * page, info.RegionSize);
  }
}

TEST(VirtualQuery, RefusesBadArguments) {
  MEMORY_BASIC_INFORMATION info{};
  EXPECT_EQ(0u, VirtualQuery(&info, nullptr, sizeof info));
  EXPECT_EQ(0u, VirtualQuery(&info, &info, sizeof info - 1));
  EXPECT_EQ(0u, VirtualQuery(reinterpret_cast<void*>(uintptr_t(1) << 63), &info, sizeof info));
}

// A child process asks about its own memory, not its parent's.
TEST(VirtualQuery, AfterForkDescribesTheChild) {
  Query(&errno);  // the map is open before the fork
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    void* fresh = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    MEMORY_BASIC_INFORMATION info;
    bool ok = fresh != MAP_FAILED && VirtualQuery(fresh, &info, sizeof info) == sizeof info &&
              info.State == MEM_COMMIT && info.Protect == PAGE_READONLY;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---------------------------------------------------------------- DIB sections

struct DibRequest {
  LONG width, height;
  WORD bits = 24;
  DWORD compression = BI_RGB;
};

HBITMAP Create(const DibRequest& r, void** bits) {
  BITMAPINFO info;
  std::memset(&info, 0, sizeof info);
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = r.width;
  info.bmiHeader.biHeight = r.height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = r.bits;
  info.bmiHeader.biCompression = r.compression;
  return CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, bits, nullptr, 0);
}

class DibTest : public ::testing::Test {
 protected:
  void SetUp() override { before = PlatformLiveBitmaps(); }
  void TearDown() override {
    PlatformFailAllocation(0);
    EXPECT_EQ(before, PlatformLiveBitmaps());
  }
  int64_t before = 0;
};

TEST_F(DibTest, LayoutAndObjectRecords) {
  struct Case {
    LONG width, height;
    LONG stride;
  } cases[] = {{1, -1, 4}, {2, -3, 8}, {3, 5, 12}, {4, -2, 12}, {5, -7, 16}, {1001, -2, 3004}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    void* bits = nullptr;
    HBITMAP h = Create({c.width, c.height}, &bits);
    ASSERT_NE(nullptr, h);
    ASSERT_NE(nullptr, bits);
    LONG rows = c.height < 0 ? -c.height : c.height;
    EXPECT_TRUE(AllBytes(bits, size_t(c.stride) * rows, 0));

    DIBSECTION ds;
    std::memset(&ds, 0xCC, sizeof ds);
    ASSERT_EQ(int32_t(sizeof ds), GetObject(h, sizeof ds, &ds));
    EXPECT_EQ(0, ds.dsBm.bmType);
    EXPECT_EQ(c.width, ds.dsBm.bmWidth);
    EXPECT_EQ(rows, ds.dsBm.bmHeight);
    EXPECT_EQ(c.stride, ds.dsBm.bmWidthBytes);
    EXPECT_EQ(1, ds.dsBm.bmPlanes);
    EXPECT_EQ(24, ds.dsBm.bmBitsPixel);
    EXPECT_EQ(bits, ds.dsBm.bmBits);
    EXPECT_EQ(DWORD(sizeof(BITMAPINFOHEADER)), ds.dsBmih.biSize);
    EXPECT_EQ(c.height, ds.dsBmih.biHeight);
    EXPECT_EQ(DWORD(c.stride * rows), ds.dsBmih.biSizeImage);
    EXPECT_EQ(nullptr, ds.dshSection);
    EXPECT_EQ(0u, ds.dsOffset);

    // Between the two record sizes only BITMAP is written.
    uint8_t raw[sizeof(DIBSECTION)];
    std::memset(raw, 0xEE, sizeof raw);
    EXPECT_EQ(int32_t(sizeof(BITMAP)), GetObject(h, sizeof(DIBSECTION) - 1, raw));
    EXPECT_EQ(0, std::memcmp(raw, &ds.dsBm, sizeof(BITMAP)));
    EXPECT_TRUE(AllBytes(raw + sizeof(BITMAP), sizeof raw - sizeof(BITMAP), 0xEE));
    EXPECT_EQ(0, GetObject(h, sizeof(BITMAP) - 1, raw));

    EXPECT_EQ(TRUE, DeleteObject(h));
    EXPECT_EQ(FALSE, DeleteObject(h));
    EXPECT_EQ(0, GetObject(h, sizeof ds, &ds));
  }
}

TEST_F(DibTest, UnknownHandlesAreRefusedNotFollowed) {
  int local = 0;
  void* unknown[] = {nullptr, &local, reinterpret_cast<void*>(uintptr_t(0x10)),
                     reinterpret_cast<void*>(~uintptr_t(0))};
  for (void* h : unknown) {
    DIBSECTION ds;
    EXPECT_EQ(FALSE, DeleteObject(h));
    EXPECT_EQ(0, GetObject(h, sizeof ds, &ds));
  }
}

TEST_F(DibTest, CreationFailsCleanly) {
  const DibRequest refused[] = {
      {0, -1},          {-4, -1}, {4, 0}, {4, INT32_MIN}, {4, -1, 32}, {4, -1, 24, 1},
      {0x7FFFFFFF, -2},  // stride alone is past 32 bits
      {0x10000, -0x10000},  // stride x rows is
  };
  for (const DibRequest& r : refused) {
    void* bits = &bits;
    EXPECT_EQ(nullptr, Create(r, &bits)) << r.width << "x" << r.height;
    EXPECT_EQ(nullptr, bits);
  }
  PlatformFailAllocation(1);
  void* bits = &bits;
  EXPECT_EQ(nullptr, Create({4, -4}, &bits));
  EXPECT_EQ(nullptr, bits);
}

// ---------------------------------------------------------------- faults

struct Translated {
  unsigned int code;
};

void ThrowCode(unsigned int code, EXCEPTION_POINTERS* info) {
  EXPECT_NE(nullptr, info);
  EXPECT_EQ(code, info->ExceptionRecord->ExceptionCode);
  throw Translated{code};
}

// Leaf functions without cleanups: the unwinder passes straight through
// them to the caller's call site, so the test itself needs no special flags.
volatile int* volatile nullPointer = nullptr;
volatile int zero = 0;
volatile int sink = 0;
volatile uint8_t* volatile busPointer = nullptr;

// Faults on purpose, which the undefined-behaviour sanitizer must not stop.
#define FAULTS __attribute__((noinline, no_sanitize("undefined")))
FAULTS void ReadNull() { sink = *nullPointer; }
FAULTS void DivideByZero() { sink = 1000 / zero; }
FAULTS void IllegalInstruction() { __builtin_trap(); }
FAULTS void ReadPastFileEnd() { sink = *busPointer; }

// Calls fault inside a guarded call (faults are translated only there),
// through a pointer the compiler cannot see through, so that the call keeps
// its place in the try block (a direct call of a function known not to
// throw would not get one). Returns the translated code, 0 if none.
__attribute__((noinline)) unsigned int Catch(void (*fault)()) {
  struct Run {
    void (*fault)();
    unsigned int code;
  } run{fault, 0};
  PlatformRunGuarded(
      [](void* context) {
        Run* r = static_cast<Run*>(context);
        void (*volatile call)() = r->fault;
        try {
          call();
        } catch (const Translated& t) {
          r->code = t.code;
        }
      },
      &run);
  return run.code;
}

TEST(FaultTranslation, EachFaultReachesTheTranslatorEveryTime) {
  // A shared mapping of a file shorter than the mapping: the second page
  // raises SIGBUS.
  int fd = memfd_create("short", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, 4096));
  void* map = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(MAP_FAILED, map);
  busPointer = static_cast<uint8_t*>(map) + 4096;

  struct Case {
    const char* name;
    void (*fault)();
    DWORD code;
  } cases[] = {
      {"SIGSEGV", ReadNull, EXCEPTION_ACCESS_VIOLATION},
      {"SIGFPE", DivideByZero, EXCEPTION_INT_DIVIDE_BY_ZERO},
      {"SIGILL", IllegalInstruction, EXCEPTION_ILLEGAL_INSTRUCTION},
      {"SIGBUS", ReadPastFileEnd, EXCEPTION_IN_PAGE_ERROR},
  };
  _se_translator_function previous = _set_se_translator(ThrowCode);
  for (const Case& c : cases)
    for (int round = 0; round < 3; ++round)
      EXPECT_EQ(c.code, Catch(c.fault)) << c.name << " round " << round;
  EXPECT_EQ(&ThrowCode, _set_se_translator(previous));
  munmap(map, 8192);
  close(fd);
}

TEST(FaultTranslation, TranslatorIsPerThread) {
  _se_translator_function previous = _set_se_translator(ThrowCode);
  std::thread other([] {
    EXPECT_EQ(nullptr, _set_se_translator(nullptr));
    // A fault on this thread goes to its own translator.
    _set_se_translator(ThrowCode);
    EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, Catch(ReadNull));
    _set_se_translator(nullptr);
  });
  other.join();
  EXPECT_EQ(&ThrowCode, _set_se_translator(previous));
}

}  // namespace
