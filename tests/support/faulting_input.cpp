/*
 * Builds an image whose directory crosses from one page into the next and copies just the first
 * page of it into a two-page area. In the bus-error form the second page lies past the end of a
 * one-page memfd; otherwise it is a page of a Pages object with its access taken away. A non-null
 * pages pointer tells the destructor which form to undo.
 */
#include "tests/support/faulting_input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "tests/support/tiff_builder.h"

namespace test {

std::vector<uint8_t> SmallImage() {
  TiffBuilder b;
  b.Short(ImageWidth, {7}).Short(ImageLength, {5}).Short(BitsPerSample, {8});
  b.Short(Photometric, {1}).Strips({std::vector<uint8_t>(35, 1)});
  return b.Build();
}

std::vector<uint8_t> EntriesOnSecondPage() {
  std::vector<uint8_t> file = SmallImage();
  uint32_t dir = file[4] | file[5] << 8 | file[6] << 16 | uint32_t(file[7]) << 24;
  uint32_t moved = uint32_t(Pages::Size() - 2);
  std::vector<uint8_t> out(file.begin(), file.begin() + dir);  // header and strip
  out.resize(moved, 0);
  out.insert(out.end(), file.begin() + dir, file.end());
  // The header's little-endian directory offset is redirected: with 4096-byte pages moved is 4094,
  // stored as FE 0F 00 00.
  for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t(moved >> (8 * i));
  return out;
}

FaultingInput::FaultingInput(bool busError) : bytes(EntriesOnSecondPage()) {
  const size_t page = Pages::Size();
  if (busError) {
    fd = memfd_create("input", 0);
    if (fd < 0 || ftruncate(fd, off_t(page)) != 0) throw std::runtime_error("memfd failed");
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) throw std::runtime_error("mmap failed");
    base = static_cast<uint8_t*>(map);
  } else {
    pages = new Pages(2);
    base = pages->At(0);
  }
  // The copy stops at the page boundary, since writing to the memfd's second page would itself
  // raise SIGBUS.
  std::memcpy(base, bytes.data(), page);
  if (pages) pages->Protect(1, 1, PROT_NONE);
}

FaultingInput::~FaultingInput() {
  if (pages) {
    delete pages;
  } else {
    munmap(base, 2 * Pages::Size());
    close(fd);
  }
}

}  // namespace test
