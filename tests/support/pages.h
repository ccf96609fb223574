// Whole pages of memory whose protection a test sets page by page, for the
// argument probe and for faults inside a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test {

class Pages {
 public:
  static size_t Size();  // bytes in a page

  explicit Pages(size_t count);  // read-write, zero
  ~Pages();
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  uint8_t* At(size_t page) const { return base + page * Size(); }
  uint8_t* End() const { return base + count * Size(); }
  // PROT_* bits for pages [first, first + n).
  void Protect(size_t first, size_t n, int prot);
  // Unmaps one page, leaving a hole; false when the page is still mapped
  // afterwards (an address sanitizer's allocator may take it back at once),
  // and a test of the hole cannot be made.
  bool Unmap(size_t page);
  // Copies bytes so that they end exactly at End(); returns where they start.
  uint8_t* PlaceAtEnd(const std::vector<uint8_t>& bytes);

 private:
  uint8_t* base;
  size_t count;
  std::vector<bool> given;  // pages unmapped by Unmap: no longer ours
};

// Bytes of [p, p + n) that differ from value; the memory may be what an
// address sanitizer has marked as a stack's (a canary below one).
size_t CountOtherThan(const uint8_t* p, size_t n, uint8_t value);

}  // namespace test
