// Private heaps on top of the C library's allocator: every block carries a
// small header that links it into its heap, so that destroying the heap
// releases every block at once. Nothing is kept when a block is freed.
//
// Each heap's lock, and the list of heaps, are taken by the fork handlers,
// so that a child forked while other threads are inside a heap call finds
// every lock free.
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/alloc_fail.h"
#include "platform/test_hooks.h"
#include "platform/win32.h"

namespace {

struct Heap;

struct alignas(16) BlockHeader {
  Heap* heap;
  BlockHeader* prev;
  BlockHeader* next;
  size_t size;  // bytes the caller asked for
};

struct Heap {
  std::mutex lock;
  BlockHeader* first = nullptr;
  Heap* prevHeap = nullptr;  // in the list of heaps, for the fork handlers
  Heap* nextHeap = nullptr;
};

std::mutex heapsLock;  // guards the list of heaps
Heap* heaps = nullptr;

std::atomic<int64_t> liveBlocks{0};
std::atomic<bool> failNextCreate{false};
thread_local uint64_t failAt = 0;
thread_local uint64_t attempts = 0;
thread_local uint64_t reallocatedBytes = 0;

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

// Every heap lock is taken after the list's lock and never the other way
// round, so the handlers cannot deadlock with HeapCreate or HeapDestroy.
void LockAllForFork() {
  heapsLock.lock();
  for (Heap* h = heaps; h; h = h->nextHeap) h->lock.lock();
}

// In the child only the forking thread exists, and it holds every lock.
void UnlockAllAfterFork() {
  for (Heap* h = heaps; h; h = h->nextHeap) h->lock.unlock();
  heapsLock.unlock();
}

struct ForkHandlers {
  ForkHandlers() { pthread_atfork(LockAllForFork, UnlockAllAfterFork, UnlockAllAfterFork); }
} forkHandlers;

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
  Heap* heap = new (std::nothrow) Heap;
  if (!heap) return nullptr;
  std::lock_guard<std::mutex> guard(heapsLock);
  heap->nextHeap = heaps;
  if (heaps) heaps->prevHeap = heap;
  heaps = heap;
  return heap;
}

BALU_PLATFORM_API BOOL HeapDestroy(HANDLE handle) {
  Heap* heap = static_cast<Heap*>(handle);
  if (!heap) return FALSE;
  {
    std::lock_guard<std::mutex> guard(heapsLock);
    if (heap->prevHeap)
      heap->prevHeap->nextHeap = heap->nextHeap;
    else
      heaps = heap->nextHeap;
    if (heap->nextHeap) heap->nextHeap->prevHeap = heap->prevHeap;
  }
  int64_t released = 0;
  for (BlockHeader* h = heap->first; h;) {
    BlockHeader* next = h->next;
    std::free(h);
    ++released;
    h = next;
  }
  liveBlocks -= released;
  delete heap;
  return TRUE;
}

BALU_PLATFORM_API void* HeapAlloc(HANDLE handle, DWORD flags, SIZE_T bytes) {
  Heap* heap = static_cast<Heap*>(handle);
  if (!heap || !SizeFits(bytes) || platform::AllocationShouldFail()) return nullptr;
  size_t total = sizeof(BlockHeader) + bytes;
  BlockHeader* header = static_cast<BlockHeader*>(
      (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, total) : std::malloc(total));
  if (!header) return nullptr;
  header->size = bytes;
  {
    std::lock_guard<std::mutex> guard(heap->lock);
    Link(heap, header);
  }
  ++liveBlocks;
  return header + 1;
}

// The block is out of its heap's list while the allocator resizes it, so
// that other threads' calls on the heap do not wait for the copy.
BALU_PLATFORM_API void* HeapReAlloc(HANDLE handle, DWORD flags, void* block, SIZE_T bytes) {
  Heap* heap = static_cast<Heap*>(handle);
  if (!heap || !block || !SizeFits(bytes) || platform::AllocationShouldFail()) return nullptr;
  BlockHeader* old = HeaderOf(block);
  {
    std::lock_guard<std::mutex> guard(heap->lock);
    if (old->heap != heap) return nullptr;  // another heap's block: refused
    Unlink(heap, old);
  }
  size_t oldSize = old->size;
  BlockHeader* header = static_cast<BlockHeader*>(std::realloc(old, sizeof(BlockHeader) + bytes));
  std::lock_guard<std::mutex> guard(heap->lock);
  if (!header) {
    Link(heap, old);  // the old block stays valid and recorded
    return nullptr;
  }
  header->size = bytes;
  Link(heap, header);
  reallocatedBytes += oldSize < bytes ? oldSize : bytes;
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
  std::free(header);
  --liveBlocks;
  return TRUE;
}

// Only the testing library (BALU_PLATFORM_TEST_HOOKS) exports the hooks.
#ifdef BALU_PLATFORM_TEST_HOOKS
BALU_PLATFORM_API int64_t PlatformLiveHeapBlocks(void) { return liveBlocks.load(); }
BALU_PLATFORM_API void PlatformFailAllocation(uint64_t nth) { failAt = nth; }
BALU_PLATFORM_API uint64_t PlatformAllocationCount(void) { return attempts; }
BALU_PLATFORM_API uint64_t PlatformReallocatedBytes(void) { return reallocatedBytes; }
BALU_PLATFORM_API void PlatformResetAllocationCount(void) {
  attempts = 0;
  reallocatedBytes = 0;
}
BALU_PLATFORM_API void PlatformFailNextHeapCreate(void) { failNextCreate = true; }
#endif
