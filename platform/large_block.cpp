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

}  // namespace platform
