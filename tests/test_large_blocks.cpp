// Large blocks of the platform layer: heap blocks and DIB pixels of some
// megabytes, on both sides of the sizes where the C library maps a block on
// its own and where huge pages are advised. Pixels and zero-filled heap
// blocks read as zero however dirty the previous block of that size was
// left, contents survive re-allocation, the counters balance, the fault
// hook fails the allocation, and no block is handed out twice.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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
TEST_F(LargeDibTest, NewPixelsReadAsZero) {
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
    EXPECT_TRUE(AllBytes(second.bits, second.bytes, 0));
    DIBSECTION ds;
    ASSERT_EQ(int32_t(sizeof ds), GetObject(second.handle, sizeof ds, &ds));
    EXPECT_EQ(second.bits, ds.dsBm.bmBits);
    EXPECT_EQ(s.height, ds.dsBm.bmHeight);
    EXPECT_EQ(TRUE, DeleteObject(second.handle));
    EXPECT_EQ(FALSE, DeleteObject(second.handle));
  }
}

// The fault hook fails a large creation; the next one succeeds.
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
  EXPECT_TRUE(AllBytes(again.bits, again.bytes, 0));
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

TEST_F(LargeHeapTest, ZeroFilledBlocksReadAsZero) {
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
    EXPECT_TRUE(AllBytes(second, bytes, 0));
    EXPECT_EQ(before + 1, PlatformLiveHeapBlocks());
    ASSERT_EQ(TRUE, HeapFree(heap, 0, second));
  }
}

// Growth keeps the contents and zero-fills the new part, in place or moved;
// a shrink keeps the prefix; a growth after a shrink does not bring old
// bytes back.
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

// Blocks live at the same time are distinct.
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

// Live large blocks go with the heap.
TEST_F(LargeHeapTest, DestroyReleasesLiveBlocks) {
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
