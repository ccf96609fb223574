// Inputs that make a call fault part-way: a small image whose directory
// entries lie on a second page that faults when read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/support/pages.h"

namespace test {

// An 8-bit grey image of 7 x 5 pixels.
std::vector<uint8_t> SmallImage();
// The small image with its directory moved so that the entry count is the
// last two bytes of the first page and the entries start the second page.
std::vector<uint8_t> EntriesOnSecondPage();

// EntriesOnSecondPage in memory whose second page faults when read: no
// access at all (SIGSEGV), or a shared mapping of a file that ends with the
// first page (SIGBUS).
class FaultingInput {
 public:
  explicit FaultingInput(bool busError);
  ~FaultingInput();
  FaultingInput(const FaultingInput&) = delete;
  FaultingInput& operator=(const FaultingInput&) = delete;
  uint8_t* data() const { return base; }
  size_t size() const { return bytes.size(); }

 private:
  std::vector<uint8_t> bytes;
  Pages* pages = nullptr;
  int fd = -1;
  uint8_t* base = nullptr;
};

}  // namespace test
