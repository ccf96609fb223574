// Large blocks for the heap and the DIB sections: mapped on their own, those
// of some megabytes aligned to 2 MiB and advised for transparent huge pages,
// so that a fresh one costs a handful of page faults instead of one per
// 4 KiB page; and a small cache of freed blocks, so that converting page
// after page reuses memory that is already mapped. (malloc would return a
// freed block of this size to the system, mapped or at the top of its heap,
// and fault in fresh pages for the next.)
#pragma once

#include <cstddef>

namespace platform {

// Blocks of this size or more are mapped as large blocks; smaller ones are
// left to malloc, which reuses them well by itself.
constexpr size_t kLargeBlockBytes = size_t(256) << 10;
// From this size on a block is mapped in huge pages; below it the rounding
// up to a whole huge page would waste too much.
constexpr size_t kHugeBlockBytes = size_t(4) << 20;

struct LargeBlock {
  void* base;     // null: no block
  size_t length;  // bytes mapped: whole 2 MiB pages for huge blocks, else 4 KiB pages
};

// A fresh zero-filled block of at least bytes; base null on failure.
LargeBlock MapLargeBlock(size_t bytes);
void UnmapLargeBlock(LargeBlock block);

// Freed blocks kept for reuse: at most kCachedBlocks of them and
// kCachedBytes in all, oldest first. A freed block holds what its last user
// left in it; a background thread clears cached blocks while they wait, as
// an operating system clears freed pages, so that a zero-filled request
// seldom pays for the clearing itself. All caches share one lock.
constexpr size_t kCachedBlocks = 4;
constexpr size_t kCachedBytes = size_t(256) << 20;

struct CachedBlock {
  LargeBlock block;
  size_t dirtyBytes;  // from the start of the block, bytes not known to be zero
  bool clearing;      // the background thread is clearing part of it
  bool wanted;        // a request waits for it: the thread leaves the rest to it
};

struct LargeBlockCache {
  CachedBlock slots[kCachedBlocks] = {};
  size_t count = 0;
  size_t bytes = 0;                   // sum of the slots' lengths
  LargeBlockCache* next = nullptr;    // caches the background thread serves
  bool listed = false;
};

// The smallest cached block of at least bytes, removed from the cache; base
// null when none fits. A block more than twice the size asked for is not
// taken: it would keep a bigger request from its memory. With zero set its
// first bytes read as zero, otherwise they are what its last user left.
LargeBlock TakeCachedBlock(LargeBlockCache* cache, size_t bytes, bool zero);
// Keeps a freed block, unmapping the oldest ones to stay within bounds (or
// the block itself, when it alone is beyond them).
void CacheBlock(LargeBlockCache* cache, LargeBlock block);
// Unmaps every cached block; the cache may then be destroyed.
void EmptyCache(LargeBlockCache* cache);
// Waits until the background thread has cleared every cached block; false
// when there is no such thread.
bool WaitForClearedCaches();

}  // namespace platform
