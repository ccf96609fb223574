// Large blocks of the platform layer: heap blocks and DIB pixels of 256 KiB
// and more are mapped on their own and, once freed, kept (and cleared in
// the background) for the next request of about their size. What a caller sees must not change: pixels
// and zero-filled heap blocks read as zero however dirty the block's last
// user left it, contents survive re-allocation, the counters balance, the
// fault hook still fails the allocation, and no block is handed out twice.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/test_hooks.h"
#include "platform/win32.h"

namespace {

bool AllBytes(const void* block, size_t n, uint8_t value) {
  const uint8_t* p = static_cast<const uint8_t*>(block);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != value) return false;
  return true;
}

// ---------------------------------------------------------------- DIB sections

struct Dib {
  HBITMAP handle = nullptr;
  uint8_t* bits = nullptr;
  size_t bytes = 0;
};

Dib CreateDib(LONG width, LONG height) {
  BITMAPINFO info;
  std::memset(&info, 0, sizeof info);
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  Dib dib;
  void* bits = nullptr;
  dib.handle = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  dib.bits = static_cast<uint8_t*>(bits);
  dib.bytes = size_t((width * 24 + 31) / 32 * 4) * size_t(height);
  return dib;
}

class LargeDibTest : public ::testing::Test {
 protected:
  void SetUp() override { before = PlatformLiveBitmaps(); }
  void TearDown() override {
    PlatformFailAllocation(0);
    EXPECT_EQ(before, PlatformLiveBitmaps());
  }
  int64_t before = 0;
};

// Sizes on both sides of the mapped and huge-page thresholds, with row
// padding (widths not a multiple of 4) and without.
TEST_F(LargeDibTest, ReusedPixelsReadAsZero) {
  const struct {
    LONG width, height;
  } sizes[] = {{301, 300}, {1001, 100}, {1000, 1400}, {2000, 1500}, {1727, 2200}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    Dib first = CreateDib(s.width, s.height);
    ASSERT_NE(nullptr, first.handle);
    ASSERT_TRUE(AllBytes(first.bits, first.bytes, 0));
    std::memset(first.bits, 0xC3, first.bytes);
    ASSERT_EQ(TRUE, DeleteObject(first.handle));

    Dib second = CreateDib(s.width, s.height);
    ASSERT_NE(nullptr, second.handle);
    EXPECT_EQ(first.bits, second.bits) << "the freed pixels were not reused";
    EXPECT_TRUE(AllBytes(second.bits, second.bytes, 0));
    DIBSECTION ds;
    ASSERT_EQ(int32_t(sizeof ds), GetObject(second.handle, sizeof ds, &ds));
    EXPECT_EQ(second.bits, ds.dsBm.bmBits);
    EXPECT_EQ(s.height, ds.dsBm.bmHeight);
    EXPECT_EQ(TRUE, DeleteObject(second.handle));
    EXPECT_EQ(FALSE, DeleteObject(second.handle));
  }
}

// A freed block is cleared in the background while it waits: once the
// clearing is done, its memory (still mapped, in the cache) reads as zero
// before anyone asks for it again.
TEST_F(LargeDibTest, FreedPixelsAreClearedInTheBackground) {
  Dib dib = CreateDib(2000, 1500);
  ASSERT_NE(nullptr, dib.handle);
  std::memset(dib.bits, 0x5A, dib.bytes);
  ASSERT_EQ(TRUE, DeleteObject(dib.handle));
  ASSERT_TRUE(PlatformWaitForClearedBlocks());
  EXPECT_TRUE(AllBytes(dib.bits, dib.bytes, 0));
}

// Taking a block back at once races the clearing, which works from the end
// of the block in pieces: whatever it has not reached yet, the request
// clears itself.
TEST_F(LargeDibTest, PixelsTakenBackWhileBeingClearedReadAsZero) {
  const LONG heights[] = {2200, 1700, 2200, 1200, 2200};
  for (int round = 0; round < 25; ++round) {
    Dib dib = CreateDib(1727, heights[round % 5]);
    ASSERT_NE(nullptr, dib.handle);
    ASSERT_TRUE(AllBytes(dib.bits, dib.bytes, 0)) << "round " << round;
    std::memset(dib.bits, 0xE7, dib.bytes);
    ASSERT_EQ(TRUE, DeleteObject(dib.handle));
    // Varied pauses let the clearing get anywhere from nowhere to done.
    if (round % 7 == 3)
      PlatformWaitForClearedBlocks();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(60 * (round % 8)));
  }
}

// A forked child has no clearing thread until it frees a block itself; its
// requests clear for themselves, and its own thread then serves it.
TEST_F(LargeDibTest, ForkedChildStillGetsZeroedPixels) {
  Dib dib = CreateDib(2000, 1500);
  ASSERT_NE(nullptr, dib.handle);
  std::memset(dib.bits, 0x3C, dib.bytes);
  ASSERT_EQ(TRUE, DeleteObject(dib.handle));
  pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    int failures = 0;
    for (int round = 0; round < 3; ++round) {
      Dib again = CreateDib(2000, 1500);
      if (!again.handle || !AllBytes(again.bits, again.bytes, 0)) ++failures;
      if (again.handle) {
        std::memset(again.bits, 0x3C, again.bytes);
        DeleteObject(again.handle);
      }
    }
    if (!PlatformWaitForClearedBlocks()) ++failures;
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// A freed block is not handed to a request of less than half its size: it
// would keep a bigger request from it.
TEST_F(LargeDibTest, NoBlockForARequestUnderHalfItsSize) {
  Dib big = CreateDib(2000, 2000);     // 12 MB
  Dib middle = CreateDib(2000, 1000);  // 6 MB
  ASSERT_NE(nullptr, big.handle);
  ASSERT_NE(nullptr, middle.handle);
  std::memset(big.bits, 1, big.bytes);
  std::memset(middle.bits, 2, middle.bytes);
  ASSERT_EQ(TRUE, DeleteObject(big.handle));
  ASSERT_EQ(TRUE, DeleteObject(middle.handle));

  Dib small = CreateDib(2000, 300);  // 1.8 MB: neither
  Dib fits = CreateDib(2000, 900);   // 5.4 MB: not the 12 MB block
  ASSERT_NE(nullptr, small.handle);
  ASSERT_NE(nullptr, fits.handle);
  EXPECT_NE(big.bits, small.bits);
  EXPECT_NE(middle.bits, small.bits);
  EXPECT_NE(big.bits, fits.bits);
  EXPECT_TRUE(AllBytes(small.bits, small.bytes, 0));
  EXPECT_TRUE(AllBytes(fits.bits, fits.bytes, 0));
  EXPECT_EQ(TRUE, DeleteObject(small.handle));
  EXPECT_EQ(TRUE, DeleteObject(fits.handle));
}

// The fault hook fails a creation that would have reused a block; the block
// is still there for the next one.
TEST_F(LargeDibTest, InjectedFailureStillFails) {
  Dib first = CreateDib(1500, 1500);
  ASSERT_NE(nullptr, first.handle);
  ASSERT_EQ(TRUE, DeleteObject(first.handle));
  PlatformFailAllocation(1);
  Dib failed = CreateDib(1500, 1500);
  PlatformFailAllocation(0);
  EXPECT_EQ(nullptr, failed.handle);
  EXPECT_EQ(nullptr, failed.bits);
  Dib again = CreateDib(1500, 1500);
  ASSERT_NE(nullptr, again.handle);
  EXPECT_EQ(first.bits, again.bits);
  EXPECT_EQ(TRUE, DeleteObject(again.handle));
}

// ---------------------------------------------------------------- heap blocks

class LargeHeapTest : public ::testing::Test {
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

TEST_F(LargeHeapTest, ReusedZeroFilledBlocksReadAsZero) {
  for (size_t bytes : {size_t(300) << 10, size_t(3) << 20, size_t(9) << 20, (size_t(12) << 20) + 5}) {
    SCOPED_TRACE(bytes);
    uint8_t* first = static_cast<uint8_t*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, bytes));
    ASSERT_NE(nullptr, first);
    ASSERT_TRUE(AllBytes(first, bytes, 0));
    std::memset(first, 0x6B, bytes);
    ASSERT_EQ(TRUE, HeapFree(heap, 0, first));
    EXPECT_EQ(before, PlatformLiveHeapBlocks());

    uint8_t* second = static_cast<uint8_t*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, bytes));
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(first, second) << "the freed block was not reused";
    EXPECT_TRUE(AllBytes(second, bytes, 0));
    EXPECT_EQ(before + 1, PlatformLiveHeapBlocks());
    ASSERT_EQ(TRUE, HeapFree(heap, 0, second));
  }
}

// Growth keeps the contents and zero-fills the new part, within the block's
// mapping or moved to a bigger one; a shrink keeps the prefix; a growth
// within the mapping after a shrink does not bring old bytes back.
TEST_F(LargeHeapTest, ReallocKeepsContents) {
  const size_t start = size_t(5) << 20;
  uint8_t* block = static_cast<uint8_t*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, start));
  ASSERT_NE(nullptr, block);
  for (size_t i = 0; i < start; ++i) block[i] = uint8_t(i * 7);
  auto keeps = [](const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (b[i] != uint8_t(i * 7)) return false;
    return true;
  };
  block = static_cast<uint8_t*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, block, start + 1000));
  ASSERT_NE(nullptr, block);
  EXPECT_TRUE(keeps(block, start));
  EXPECT_TRUE(AllBytes(block + start, 1000, 0));
  block = static_cast<uint8_t*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, block, size_t(20) << 20));
  ASSERT_NE(nullptr, block);
  EXPECT_TRUE(keeps(block, start));
  EXPECT_TRUE(AllBytes(block + start, (size_t(20) << 20) - start, 0));
  block = static_cast<uint8_t*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, block, 100));
  ASSERT_NE(nullptr, block);
  EXPECT_TRUE(keeps(block, 100));
  block = static_cast<uint8_t*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, block, start));
  ASSERT_NE(nullptr, block);
  EXPECT_TRUE(keeps(block, 100));
  EXPECT_TRUE(AllBytes(block + 100, start - 100, 0));
  EXPECT_EQ(before + 1, PlatformLiveHeapBlocks());

  // A failed growth leaves the block as it was.
  PlatformFailAllocation(1);
  EXPECT_EQ(nullptr, HeapReAlloc(heap, HEAP_ZERO_MEMORY, block, size_t(64) << 20));
  PlatformFailAllocation(0);
  EXPECT_TRUE(keeps(block, 100));
  EXPECT_EQ(TRUE, HeapFree(heap, 0, block));
}

// Freed heap blocks are cleared in the background too.
TEST_F(LargeHeapTest, FreedBlocksAreClearedInTheBackground) {
  const size_t bytes = size_t(6) << 20;
  uint8_t* block = static_cast<uint8_t*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, bytes));
  ASSERT_NE(nullptr, block);
  std::memset(block, 0x77, bytes);
  ASSERT_EQ(TRUE, HeapFree(heap, 0, block));
  ASSERT_TRUE(PlatformWaitForClearedBlocks());
  EXPECT_TRUE(AllBytes(block, bytes, 0));
  uint8_t* again = static_cast<uint8_t*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, bytes));
  EXPECT_EQ(block, again);
  EXPECT_TRUE(AllBytes(again, bytes, 0));
  EXPECT_EQ(TRUE, HeapFree(heap, 0, again));
}

// Blocks live at the same time are distinct, however many of them the
// cache had to give.
TEST_F(LargeHeapTest, LiveBlocksAreDistinct) {
  const size_t bytes = size_t(2) << 20;
  void* freed[2];
  for (void*& b : freed) {
    b = HeapAlloc(heap, 0, bytes);
    ASSERT_NE(nullptr, b);
  }
  for (void* b : freed) ASSERT_EQ(TRUE, HeapFree(heap, 0, b));
  std::vector<uint8_t*> live;
  for (int i = 0; i < 4; ++i) {
    uint8_t* b = static_cast<uint8_t*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, bytes));
    ASSERT_NE(nullptr, b);
    for (uint8_t* other : live) EXPECT_NE(other, b) << "block " << i << " handed out twice";
    live.push_back(b);
  }
  for (uint8_t* b : live) EXPECT_EQ(TRUE, HeapFree(heap, 0, b));
}

// Live large blocks and cached ones alike go with the heap.
TEST_F(LargeHeapTest, DestroyReleasesLiveAndCachedBlocks) {
  std::vector<void*> blocks;
  for (int i = 0; i < 6; ++i) {
    void* b = HeapAlloc(heap, HEAP_ZERO_MEMORY, (size_t(1) << 20) * size_t(i + 1));
    ASSERT_NE(nullptr, b);
    blocks.push_back(b);
  }
  for (int i = 0; i < 3; ++i) ASSERT_EQ(TRUE, HeapFree(heap, 0, blocks[size_t(i)]));
  EXPECT_EQ(before + 3, PlatformLiveHeapBlocks());
  EXPECT_EQ(TRUE, HeapDestroy(heap));
  heap = nullptr;
  EXPECT_EQ(before, PlatformLiveHeapBlocks());
}

// Threads allocating and freeing at once never share a block: each fills
// its block with its own value and finds it unchanged before freeing it.
TEST(LargeBlocks, ThreadsNeverShareABlock) {
  HANDLE heap = HeapCreate(0, 1, 0);
  ASSERT_NE(nullptr, heap);
  int64_t blocks = PlatformLiveHeapBlocks(), bitmaps = PlatformLiveBitmaps();
  std::vector<std::thread> threads;
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      uint8_t mark = uint8_t(t + 1);
      for (int round = 0; round < 20; ++round) {
        size_t bytes = (size_t(1) << 20) * size_t(1 + (t + round) % 5);
        uint8_t* block = static_cast<uint8_t*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, bytes));
        Dib dib = CreateDib(1000, LONG(300 + 100 * ((t + round) % 4)));
        if (!block || !dib.handle || !AllBytes(block, bytes, 0) || !AllBytes(dib.bits, dib.bytes, 0)) {
          ++failures[size_t(t)];
        } else {
          std::memset(block, mark, bytes);
          std::memset(dib.bits, mark, dib.bytes);
          std::this_thread::yield();
          if (!AllBytes(block, bytes, mark) || !AllBytes(dib.bits, dib.bytes, mark)) ++failures[size_t(t)];
        }
        if (block) HeapFree(heap, 0, block);
        if (dib.handle) DeleteObject(dib.handle);
      }
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(0, failures[size_t(t)]) << "thread " << t;
  EXPECT_EQ(blocks, PlatformLiveHeapBlocks());
  EXPECT_EQ(bitmaps, PlatformLiveBitmaps());
  HeapDestroy(heap);
}

}  // namespace
