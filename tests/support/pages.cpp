/*
 * Maps a run of anonymous pages and lets a test protect, unmap or fill them. The given flags
 * record which pages were handed back, so that the destructor does not unmap them a second time.
 */
#include "tests/support/pages.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace test {

size_t Pages::Size() { return size_t(sysconf(_SC_PAGESIZE)); }

Pages::Pages(size_t pageCount) : count(pageCount), given(pageCount, false) {
  void* p = mmap(nullptr, count * Size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
  base = static_cast<uint8_t*>(p);
}

Pages::~Pages() {
  // Pages go one by one because Unmap may have left holes, and a range in a hole may by now belong
  // to someone else.
  for (size_t i = 0; i < count; ++i)
    if (!given[i]) munmap(At(i), Size());
}

void Pages::Protect(size_t first, size_t n, int prot) {
  if (mprotect(At(first), n * Size(), prot) != 0) throw std::runtime_error("mprotect failed");
}

bool Pages::Unmap(size_t page) {
  if (munmap(At(page), Size()) != 0) return false;
  // The page counts as given away even when the check below finds it mapped again, because that
  // mapping is not this object's.
  given[page] = true;
  // msync fails with ENOMEM on memory that is not mapped.
  return msync(At(page), Size(), MS_ASYNC) != 0 && errno == ENOMEM;
}

uint8_t* Pages::PlaceAtEnd(const std::vector<uint8_t>& bytes) {
  if (bytes.size() > count * Size()) throw std::length_error("does not fit");
  // Ending the bytes at End() makes a read one past them leave the mapping's own pages.
  uint8_t* at = End() - bytes.size();
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  return at;
}

__attribute__((no_sanitize("address"))) size_t CountOtherThan(const uint8_t* p, size_t n, uint8_t value) {
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) count += p[i] != value;
  return count;
}

}  // namespace test
