// The cache of freed large blocks, and the thread that clears them while
// they wait. Clearing a 10 MB block costs about as much as writing a whole
// bitmap; done between requests, on a core that is otherwise idle, it is
// off the path of the next conversion. A request that finds its block not
// yet cleared clears what is left itself, so results never depend on the
// thread: without it (it could not be started, or this is a forked child
// that has not started its own yet) every request clears for itself.
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/large_block.h"
#include "platform/test_hooks.h"

namespace platform {

namespace {

// The thread clears a block this much at a time, so that a request waiting
// for the block it wants waits for one piece only.
constexpr size_t kClearingStep = size_t(1) << 20;

enum class Clearer { kNotStarted, kRunning, kUnavailable };

struct Shared {
  std::mutex lock;
  std::condition_variable* dirty = new std::condition_variable;    // a block was cached
  std::condition_variable* cleared = new std::condition_variable;  // a piece was cleared
  LargeBlockCache* caches = nullptr;
  Clearer clearer = Clearer::kNotStarted;
  bool forkHandlers = false;
};

// Never destroyed: blocks are freed late in the process too.
Shared& State() {
  static Shared& shared = *new Shared;
  return shared;
}

void Unlist(Shared& s, LargeBlockCache* cache) {
  for (LargeBlockCache** at = &s.caches; *at; at = &(*at)->next)
    if (*at == cache) {
      *at = cache->next;
      break;
    }
  cache->next = nullptr;
  cache->listed = false;
}

CachedBlock* FindSlot(LargeBlockCache* cache, void* base) {
  for (size_t i = 0; i < cache->count; ++i)
    if (cache->slots[i].block.base == base) return &cache->slots[i];
  return nullptr;
}

bool AnyClearing(const LargeBlockCache* cache) {
  for (size_t i = 0; i < cache->count; ++i)
    if (cache->slots[i].clearing) return true;
  return false;
}

// The next block to clear a piece of, and the cache holding it.
CachedBlock* NextToClear(Shared& s, LargeBlockCache** owner) {
  for (LargeBlockCache* c = s.caches; c; c = c->next)
    for (size_t i = 0; i < c->count; ++i)
      if (c->slots[i].dirtyBytes != 0 && !c->slots[i].clearing && !c->slots[i].wanted) {
        *owner = c;
        return &c->slots[i];
      }
  return nullptr;
}

void RemoveSlot(LargeBlockCache* cache, size_t index) {
  cache->bytes -= cache->slots[index].block.length;
  for (size_t i = index + 1; i < cache->count; ++i) cache->slots[i - 1] = cache->slots[i];
  --cache->count;
}

void* ClearCachedBlocks(void*) {
  Shared& s = State();
  std::unique_lock<std::mutex> guard(s.lock);
  for (;;) {
    LargeBlockCache* owner = nullptr;
    CachedBlock* slot = NextToClear(s, &owner);
    if (!slot) {
      s.dirty->wait(guard);
      continue;
    }
    // While the lock is let go the slots may move; the block is found
    // again by its address. A block being cleared is neither taken nor
    // unmapped, and its cache not emptied, so both are still there.
    slot->clearing = true;
    void* base = slot->block.base;
    size_t end = slot->dirtyBytes;
    size_t start = end > kClearingStep ? end - kClearingStep : 0;
    guard.unlock();
    std::memset(static_cast<uint8_t*>(base) + start, 0, end - start);
    guard.lock();
    slot = FindSlot(owner, base);
    slot->dirtyBytes = start;
    slot->clearing = false;
    s.cleared->notify_all();
  }
  return nullptr;
}

// In a forked child only the forking thread exists: the clearer is gone,
// and a piece it was clearing is still counted dirty, so nothing is lost.
void BeforeFork() { State().lock.lock(); }
void AfterForkInParent() { State().lock.unlock(); }
void AfterForkInChild() {
  Shared& s = State();
  for (LargeBlockCache* c = s.caches; c; c = c->next)
    for (size_t i = 0; i < c->count; ++i) c->slots[i].clearing = false;
  if (s.clearer == Clearer::kRunning) s.clearer = Clearer::kNotStarted;
  // A waiting clearer may have left the condition variables in use.
  s.dirty = new std::condition_variable;
  s.cleared = new std::condition_variable;
  s.lock.unlock();
}

// Called with the lock held.
void StartClearer(Shared& s) {
  if (s.clearer != Clearer::kNotStarted) return;
  if (!s.forkHandlers) {
    if (pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) != 0) {
      s.clearer = Clearer::kUnavailable;
      return;
    }
    s.forkHandlers = true;
  }
  // The thread takes no signals: the host's handlers expect its own threads.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, size_t(64) << 10);
    started = pthread_create(&thread, &attr, ClearCachedBlocks, nullptr) == 0;
    pthread_attr_destroy(&attr);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  s.clearer = started ? Clearer::kRunning : Clearer::kUnavailable;
}

}  // namespace

LargeBlock TakeCachedBlock(LargeBlockCache* cache, size_t bytes, bool zero) {
  Shared& s = State();
  std::unique_lock<std::mutex> guard(s.lock);
  for (;;) {
    size_t best = cache->count;
    for (size_t i = 0; i < cache->count; ++i) {
      size_t length = cache->slots[i].block.length;
      if (length < bytes || length / 2 > bytes) continue;
      if (best == cache->count || length < cache->slots[best].block.length) best = i;
    }
    if (best == cache->count) return {nullptr, 0};
    if (cache->slots[best].clearing) {
      // Only the piece under way is waited for; the rest is cleared here.
      void* base = cache->slots[best].block.base;
      cache->slots[best].wanted = true;
      s.cleared->wait(guard);
      if (CachedBlock* slot = FindSlot(cache, base)) slot->wanted = false;
      continue;
    }
    CachedBlock taken = cache->slots[best];
    RemoveSlot(cache, best);
    guard.unlock();
    if (zero && taken.dirtyBytes != 0)
      std::memset(taken.block.base, 0, taken.dirtyBytes < bytes ? taken.dirtyBytes : bytes);
    return taken.block;
  }
}

void CacheBlock(LargeBlockCache* cache, LargeBlock block) {
  if (!block.base) return;
  if (block.length > kCachedBytes) {
    UnmapLargeBlock(block);
    return;
  }
  Shared& s = State();
  LargeBlock evicted[kCachedBlocks];
  size_t evictedCount = 0;
  {
    std::unique_lock<std::mutex> guard(s.lock);
    while (cache->count == kCachedBlocks || cache->bytes + block.length > kCachedBytes) {
      size_t oldest = 0;
      while (oldest < cache->count && cache->slots[oldest].clearing) ++oldest;
      if (oldest == cache->count) {
        s.cleared->wait(guard);
        continue;
      }
      evicted[evictedCount++] = cache->slots[oldest].block;
      RemoveSlot(cache, oldest);
    }
    // Its last user may have written anywhere in it.
    cache->slots[cache->count++] = CachedBlock{block, block.length, false, false};
    cache->bytes += block.length;
    if (!cache->listed) {
      cache->next = s.caches;
      s.caches = cache;
      cache->listed = true;
    }
    StartClearer(s);
    s.dirty->notify_one();
  }
  // Unmapping takes a while for big blocks; not under the lock.
  for (size_t i = 0; i < evictedCount; ++i) UnmapLargeBlock(evicted[i]);
}

void EmptyCache(LargeBlockCache* cache) {
  Shared& s = State();
  LargeBlock blocks[kCachedBlocks];
  size_t count;
  {
    std::unique_lock<std::mutex> guard(s.lock);
    while (AnyClearing(cache)) s.cleared->wait(guard);
    count = cache->count;
    for (size_t i = 0; i < count; ++i) blocks[i] = cache->slots[i].block;
    cache->count = 0;
    cache->bytes = 0;
    if (cache->listed) Unlist(s, cache);
  }
  for (size_t i = 0; i < count; ++i) UnmapLargeBlock(blocks[i]);
}

bool WaitForClearedCaches() {
  Shared& s = State();
  std::unique_lock<std::mutex> guard(s.lock);
  for (;;) {
    if (s.clearer != Clearer::kRunning) return false;
    bool clean = true;
    for (LargeBlockCache* c = s.caches; c && clean; c = c->next)
      for (size_t i = 0; i < c->count; ++i)
        if (c->slots[i].dirtyBytes != 0) clean = false;
    if (clean) return true;
    s.cleared->wait(guard);
  }
}

}  // namespace platform

BALU_PLATFORM_API bool PlatformWaitForClearedBlocks(void) { return platform::WaitForClearedCaches(); }
