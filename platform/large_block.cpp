#include "platform/large_block.h"

#include <sys/mman.h>

#include <cstdint>

namespace platform {

namespace {

constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kPage = 4096;  // the smallest page of x86-64

}  // namespace

LargeBlock MapLargeBlock(size_t bytes) {
  if (bytes > SIZE_MAX - 2 * kHugePage) return {nullptr, 0};
  if (bytes < kHugeBlockBytes) {
    size_t length = (bytes + kPage - 1) & ~(kPage - 1);
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return {nullptr, 0};
    return {base, length};
  }
  size_t length = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  // Map one huge page more than needed and trim both ends, so that the
  // block starts on a huge-page boundary and no 4 KiB edge is left over.
  size_t spread = length + kHugePage;
  void* raw = mmap(nullptr, spread, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return {nullptr, 0};
  uintptr_t start = uintptr_t(raw);
  uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  if (aligned != start) munmap(raw, aligned - start);
  uintptr_t end = aligned + length;
  if (start + spread != end) munmap(reinterpret_cast<void*>(end), start + spread - end);
  void* base = reinterpret_cast<void*>(aligned);
  // Only advice: without huge pages the block is still good memory.
  madvise(base, length, MADV_HUGEPAGE);
  return {base, length};
}

void UnmapLargeBlock(LargeBlock block) {
  if (block.base) munmap(block.base, block.length);
}

LargeBlock TakeCachedBlock(LargeBlockCache* cache, size_t bytes) {
  std::lock_guard<std::mutex> guard(cache->lock);
  size_t best = cache->count;
  for (size_t i = 0; i < cache->count; ++i) {
    size_t length = cache->slots[i].length;
    if (length < bytes || length / 2 > bytes) continue;
    if (best == cache->count || length < cache->slots[best].length) best = i;
  }
  if (best == cache->count) return {nullptr, 0};
  LargeBlock block = cache->slots[best];
  for (size_t i = best + 1; i < cache->count; ++i) cache->slots[i - 1] = cache->slots[i];
  --cache->count;
  cache->bytes -= block.length;
  return block;
}

void CacheBlock(LargeBlockCache* cache, LargeBlock block) {
  if (!block.base) return;
  if (block.length > kCachedBytes) {
    UnmapLargeBlock(block);
    return;
  }
  LargeBlock evicted[kCachedBlocks];
  size_t evictedCount = 0;
  {
    std::lock_guard<std::mutex> guard(cache->lock);
    size_t drop = 0;
    while (cache->count - drop == kCachedBlocks ||
           cache->bytes + block.length > kCachedBytes) {
      cache->bytes -= cache->slots[drop].length;
      evicted[evictedCount++] = cache->slots[drop++];
    }
    for (size_t i = drop; i < cache->count; ++i) cache->slots[i - drop] = cache->slots[i];
    cache->count -= drop;
    cache->slots[cache->count++] = block;
    cache->bytes += block.length;
  }
  // Unmapping takes a while for big blocks; not under the lock.
  for (size_t i = 0; i < evictedCount; ++i) UnmapLargeBlock(evicted[i]);
}

void EmptyCache(LargeBlockCache* cache) {
  LargeBlock blocks[kCachedBlocks];
  size_t count;
  {
    std::lock_guard<std::mutex> guard(cache->lock);
    count = cache->count;
    for (size_t i = 0; i < count; ++i) blocks[i] = cache->slots[i];
    cache->count = 0;
    cache->bytes = 0;
  }
  for (size_t i = 0; i < count; ++i) UnmapLargeBlock(blocks[i]);
}

}  // namespace platform
