// Calls from threads on stacks the host provided (pthread_attr_setstack),
// with the host's own memory mapped right below: no guard page stops a write
// there, so a call must never touch it. Every call gives its normal result
// or ERR_INTERNAL, the memory below is intact, and nothing is left behind.
#include <pthread.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bitmap/bitmap.h"
#include "include/balu_tif.h"
#include "platform/test_hooks.h"
#include "tests/support/bad_inputs.h"
#include "tests/support/faulting_input.h"
#include "tests/support/pages.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"

namespace {

using test::kInternal;
using test::kOk;
using test::Pages;

constexpr uint8_t kCanary = 0x5C;
constexpr size_t kBelow = 256 * 1024;  // the host's memory under the stack

// A page of LZW and one of PackBits, so that the decoders' frames are on
// the stack too, not only the directory reader's.
std::vector<uint8_t> LzwGrey() {
  std::vector<uint32_t> codes{256};  // Clear, 64 literals, EndOfInformation
  for (uint32_t i = 0; i < 64; ++i) codes.push_back(i);
  codes.push_back(257);
  test::TiffBuilder b;
  b.Short(test::ImageWidth, {8}).Short(test::ImageLength, {8}).Short(test::BitsPerSample, {8});
  b.Short(test::Compression, {5}).Short(test::Photometric, {1}).Strips({test::LzwCodes(codes)});
  return b.Build();
}

std::vector<uint8_t> PackBitsGrey() {
  test::TiffBuilder b;
  b.Short(test::ImageWidth, {8}).Short(test::ImageLength, {2}).Short(test::BitsPerSample, {8});
  b.Short(test::Compression, {32773}).Short(test::Photometric, {1}).Strips({{0xF9, 7, 0xF9, 9}});
  return b.Build();
}

struct StackRun {
  std::vector<std::vector<uint8_t>> files;
  std::vector<uint16_t> codes;
  int64_t liveBlocks = 0;
};

void* Calls(void* argument) {
  StackRun* run = static_cast<StackRun*>(argument);
  for (const std::vector<uint8_t>& file : run->files) {
    std::vector<uint8_t> copy(file);
    uint32_t size[2], dpi;
    run->codes.push_back(GetImageInfo(copy.data(), copy.size(), size, &dpi));
    BitmapResult r;
    uint16_t code = ConvertBufToBmp(&r, copy.data(), copy.size());
    if (code == kOk) DeleteObject(r.handle);
    run->codes.push_back(code);
  }
  test::FaultingInput faulting(false);
  BitmapResult r;
  run->codes.push_back(ConvertBufToBmp(&r, faulting.data(), faulting.size()));
  run->liveBlocks = PlatformLiveHeapBlocks();
  return nullptr;
}

class HostStacks : public test::LeakCheckedTest {};

TEST_F(HostStacks, NothingBelowTheStackIsTouched) {
  const size_t page = Pages::Size();
  int ran = 0;
  for (size_t kib : {16, 24, 32, 48, 64, 80, 96, 112, 128, 192}) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    const size_t stack = kib * 1024;
    Pages memory((kBelow + stack) / page);
    std::memset(memory.At(0), kCanary, kBelow);
    StackRun run;
    run.files = {test::SmallImage(), LzwGrey(), PackBitsGrey()};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, memory.At(kBelow / page), stack);
    pthread_t thread;
    int created = pthread_create(&thread, &attr, Calls, &run);
    pthread_attr_destroy(&attr);
    if (created != 0) {
      std::printf("note: no thread on a %zu KiB stack of the host's\n", kib);
      continue;
    }
    pthread_join(thread, nullptr);
    ++ran;
    EXPECT_EQ(0u, test::CountOtherThan(memory.At(0), kBelow, kCanary)) << "bytes written below the stack";
    const size_t calls = 2 * run.files.size();
    ASSERT_EQ(calls + 1, run.codes.size());
    for (size_t i = 0; i < calls; ++i) EXPECT_TRUE(run.codes[i] == kOk || run.codes[i] == kInternal) << i;
    EXPECT_EQ(kInternal, run.codes[calls]) << "the faulting input";
    // The practical minimum, and more: every call runs.
    if (kib >= 128) {
      EXPECT_EQ(std::vector<uint16_t>(calls, kOk), std::vector<uint16_t>(run.codes.begin(), run.codes.end() - 1));
    }
    EXPECT_EQ(0, run.liveBlocks);
  }
  EXPECT_GT(ran, 0);
}

}  // namespace
