// Private heaps: every block carries a small header that links it into its
// heap, so that destroying the heap releases every block at once. Large
// blocks are mapped on their own and, once freed, kept in the heap's cache
// for its next large blocks (platform/large_block.h).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/alloc_fail.h"
#include "platform/large_block.h"
#include "platform/test_hooks.h"
#include "platform/win32.h"

namespace {

struct Heap;

struct alignas(16) BlockHeader {
  Heap* heap;
  BlockHeader* prev;
  BlockHeader* next;
  size_t size;  // bytes the caller asked for
  size_t mapped;  // bytes of the large block holding header and block; 0: from malloc
};

struct Heap {
  std::mutex lock;
  BlockHeader* first = nullptr;
  platform::LargeBlockCache cache;  // freed large blocks of this heap
};

std::atomic<int64_t> liveBlocks{0};
std::atomic<bool> failNextCreate{false};
thread_local uint64_t failAt = 0;
thread_local uint64_t attempts = 0;

BlockHeader* HeaderOf(void* block) { return static_cast<BlockHeader*>(block) - 1; }

void Link(Heap* heap, BlockHeader* header) {
  header->heap = heap;
  header->prev = nullptr;
  header->next = heap->first;
  if (heap->first) heap->first->prev = header;
  heap->first = header;
}

void Unlink(Heap* heap, BlockHeader* header) {
  if (header->prev)
    header->prev->next = header->next;
  else
    heap->first = header->next;
  if (header->next) header->next->prev = header->prev;
}

bool SizeFits(SIZE_T bytes) { return bytes <= SIZE_MAX / 2 - sizeof(BlockHeader); }

// Header and block, neither linked nor counted; null on failure. A large
// block from the cache holds what its last user left, so a zero-filled
// one is cleared (mostly by the cache, between requests): on memory
// already mapped that is much cheaper than the page faults of fresh memory.
BlockHeader* NewBlock(Heap* heap, size_t bytes, bool zero) {
  size_t total = sizeof(BlockHeader) + bytes;
  BlockHeader* header;
  size_t mapped = 0;
  if (total < platform::kLargeBlockBytes) {
    header = static_cast<BlockHeader*>(zero ? std::calloc(1, total) : std::malloc(total));
  } else {
    platform::LargeBlock block = platform::TakeCachedBlock(&heap->cache, total, zero);
    if (!block.base) block = platform::MapLargeBlock(total);
    header = static_cast<BlockHeader*>(block.base);
    mapped = block.length;
  }
  if (!header) return nullptr;
  header->size = bytes;
  header->mapped = mapped;
  return header;
}

// Back to the cache when large, or to malloc; nothing to unlink or count.
void DisposeBlock(Heap* heap, BlockHeader* header) {
  if (header->mapped)
    platform::CacheBlock(&heap->cache, platform::LargeBlock{header, header->mapped});
  else
    std::free(header);
}

}  // namespace

namespace platform {
bool AllocationShouldFail() {
  ++attempts;
  if (failAt == 0) return false;
  if (--failAt == 0) return true;
  return false;
}
}  // namespace platform

BALU_PLATFORM_API HANDLE HeapCreate(DWORD, SIZE_T, SIZE_T) {
  if (failNextCreate.exchange(false)) return nullptr;
  return new (std::nothrow) Heap;
}

BALU_PLATFORM_API BOOL HeapDestroy(HANDLE handle) {
  Heap* heap = static_cast<Heap*>(handle);
  if (!heap) return FALSE;
  int64_t released = 0;
  for (BlockHeader* h = heap->first; h;) {
    BlockHeader* next = h->next;
    if (h->mapped)
      platform::UnmapLargeBlock(platform::LargeBlock{h, h->mapped});
    else
      std::free(h);
    ++released;
    h = next;
  }
  liveBlocks -= released;
  platform::EmptyCache(&heap->cache);
  delete heap;
  return TRUE;
}

BALU_PLATFORM_API void* HeapAlloc(HANDLE handle, DWORD flags, SIZE_T bytes) {
  Heap* heap = static_cast<Heap*>(handle);
  if (!heap || !SizeFits(bytes) || platform::AllocationShouldFail()) return nullptr;
  BlockHeader* header = NewBlock(heap, bytes, flags & HEAP_ZERO_MEMORY);
  if (!header) return nullptr;
  {
    std::lock_guard<std::mutex> guard(heap->lock);
    Link(heap, header);
  }
  ++liveBlocks;
  return header + 1;
}

BALU_PLATFORM_API void* HeapReAlloc(HANDLE handle, DWORD flags, void* block, SIZE_T bytes) {
  Heap* heap = static_cast<Heap*>(handle);
  if (!heap || !block || !SizeFits(bytes) || platform::AllocationShouldFail()) return nullptr;
  std::lock_guard<std::mutex> guard(heap->lock);
  BlockHeader* old = HeaderOf(block);
  if (old->heap != heap) return nullptr;  // another heap's block: refused
  size_t oldSize = old->size;
  Unlink(heap, old);
  BlockHeader* header;
  if (!old->mapped) {
    header = static_cast<BlockHeader*>(std::realloc(old, sizeof(BlockHeader) + bytes));
  } else if (bytes <= old->mapped - sizeof(BlockHeader)) {
    header = old;  // the large block has room: resized in place
  } else {
    header = NewBlock(heap, bytes, false);
    if (header) {
      std::memcpy(header + 1, old + 1, oldSize < bytes ? oldSize : bytes);
      DisposeBlock(heap, old);
    }
  }
  if (!header) {
    Link(heap, old);  // the old block stays valid and recorded
    return nullptr;
  }
  header->size = bytes;
  Link(heap, header);
  if ((flags & HEAP_ZERO_MEMORY) && bytes > oldSize)
    std::memset(reinterpret_cast<uint8_t*>(header + 1) + oldSize, 0, bytes - oldSize);
  return header + 1;
}

BALU_PLATFORM_API BOOL HeapFree(HANDLE handle, DWORD, void* block) {
  Heap* heap = static_cast<Heap*>(handle);
  if (!heap) return FALSE;
  if (!block) return TRUE;
  BlockHeader* header = HeaderOf(block);
  {
    std::lock_guard<std::mutex> guard(heap->lock);
    // Unlinking another heap's block would break both lists; refusing it
    // leaves the block live, where the counters show it.
    if (header->heap != heap) return FALSE;
    Unlink(heap, header);
  }
  DisposeBlock(heap, header);
  --liveBlocks;
  return TRUE;
}

BALU_PLATFORM_API int64_t PlatformLiveHeapBlocks(void) { return liveBlocks.load(); }
BALU_PLATFORM_API void PlatformFailAllocation(uint64_t nth) { failAt = nth; }
BALU_PLATFORM_API uint64_t PlatformAllocationCount(void) { return attempts; }
BALU_PLATFORM_API void PlatformResetAllocationCount(void) { attempts = 0; }
BALU_PLATFORM_API void PlatformFailNextHeapCreate(void) { failNextCreate = true; }
