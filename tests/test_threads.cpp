// Calls on many threads at once give the results of the same calls made one
// after another: each call has its own decoder, the translator is per
// thread, and the module heap is shared safely, even while it is being
// created on demand.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "bitmap/bitmap.h"
#include "filter/dllmain.h"
#include "filter/heap.h"
#include "platform/test_hooks.h"
#include "tests/support/pages.h"
#include "tests/support/test_util.h"
#include "tests/support/tiff_builder.h"

#include "include/balu_tif.h"

namespace {

using test::TiffBuilder;

constexpr int kThreads = 16;

struct Outcome {
  uint16_t code;
  uint32_t width, height, dpi;
  bool operator==(const Outcome& o) const {
    return code == o.code && width == o.width && height == o.height && dpi == o.dpi;
  }
};

std::vector<uint8_t> Image(uint32_t width, uint32_t height, uint32_t dpi) {
  TiffBuilder b;
  b.Short(test::ImageWidth, {width}).Short(test::ImageLength, {height}).Short(test::BitsPerSample, {8});
  b.Short(test::Photometric, {1}).Rational(test::XResolution, dpi, 1);
  b.Strips({std::vector<uint8_t>(size_t(width) * height, 9)});
  return b.Build();
}

// A mix of outcomes: images of different sizes, refusals, a directory
// search over many directories, and a fault inside the call.
class Workload {
 public:
  Workload() : faulting(2) {
    files.push_back(Image(7, 5, 300));
    files.push_back(Image(33, 2, 72));
    std::vector<uint8_t> notTiff = Image(3, 3, 96);
    notTiff[2] = 43;
    files.push_back(notTiff);
    TiffBuilder chain;
    for (int i = 0; i < 50; ++i) chain.Long(test::NewSubfileType, {1}).Short(test::Compression, {9}).NewDirectory();
    chain.Short(test::ImageWidth, {11}).Short(test::ImageLength, {4}).Strips({{1}});
    files.push_back(chain.Build());
    TiffBuilder corrupt;
    corrupt.Short(test::ImageWidth, {5}).Short(test::ImageLength, {5});
    files.push_back(corrupt.Build());

    // The header and the entry count on a writable page, the entries on a
    // page that cannot be read.
    std::vector<uint8_t> small = Image(7, 5, 300);
    uint32_t dir = small[4] | small[5] << 8;
    uint32_t moved = uint32_t(test::Pages::Size() - 2);
    std::memcpy(faulting.At(0), small.data(), dir);
    std::memcpy(faulting.At(0) + moved, small.data() + dir, 2);
    for (int i = 0; i < 4; ++i) faulting.At(0)[4 + i] = uint8_t(moved >> (8 * i));
    faultingLength = moved + (small.size() - dir);
    faulting.Protect(1, 1, PROT_NONE);
  }

  size_t Count() const { return 2 * files.size() + 1; }

  Outcome Run(size_t which) const {
    Outcome o{0, 0, 0, 0};
    if (which == 2 * files.size()) {
      BitmapResult r;
      o.code = ConvertBufToBmp(&r, faulting.At(0), faultingLength);
      return o;
    }
    std::vector<uint8_t> copy(files[which / 2]);
    if (which % 2 == 0) {
      uint32_t size[2] = {0, 0};
      o.code = GetImageInfo(copy.data(), copy.size(), size, &o.dpi);
      o.width = size[0];
      o.height = size[1];
    } else {
      BitmapResult r;
      o.code = ConvertBufToBmp(&r, copy.data(), copy.size());
      if (o.code == 0) {
        o.width = r.width;
        o.height = r.height;
        o.dpi = r.dpi;
        DeleteObject(r.handle);
      }
    }
    return o;
  }

 private:
  std::vector<std::vector<uint8_t>> files;
  test::Pages faulting;
  size_t faultingLength = 0;
};

// Runs body on kThreads threads released together; returns how many of
// their checks failed.
int RunTogether(const std::function<int(int)>& body) {
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      failures.fetch_add(body(t));
    });
  }
  for (auto& th : threads) th.join();
  return failures.load();
}

class ThreadsTest : public test::LeakCheckedTest {};

TEST_F(ThreadsTest, ConcurrentCallsGiveSerialResults) {
  Workload work;
  std::vector<Outcome> serial;
  for (size_t k = 0; k < work.Count(); ++k) serial.push_back(work.Run(k));
  EXPECT_EQ(0, serial[0].code);
  EXPECT_EQ(test::kInternal, serial.back().code);

  int failures = RunTogether([&](int t) {
    int bad = 0;
    for (int round = 0; round < 40; ++round)
      for (size_t i = 0; i < work.Count(); ++i) {
        size_t k = (i + size_t(t)) % work.Count();  // threads start at different cases
        if (!(work.Run(k) == serial[k])) ++bad;
      }
    return bad;
  });
  EXPECT_EQ(0, failures);
}

// With no heap at load, the threads race to create it; they must all end up
// allocating from, and freeing to, the same one.
TEST_F(ThreadsTest, OnDemandHeapCreationUnderContention) {
  constexpr DWORD kDetach = 0, kAttach = 1;
  std::vector<uint8_t> file = Image(7, 5, 300);
  for (int attempt = 0; attempt < 200; ++attempt) {
    ASSERT_EQ(TRUE, DllMain(nullptr, kDetach, nullptr));
    int failures = RunTogether([&](int) {
      int bad = 0;
      for (int round = 0; round < 4; ++round) {
        std::vector<uint8_t> copy(file);
        uint32_t size[2] = {0, 0}, dpi = 0;
        if (GetImageInfo(copy.data(), copy.size(), size, &dpi) != 0 || size[0] != 7) ++bad;
      }
      return bad;
    });
    EXPECT_EQ(0, failures);
  }
  EXPECT_EQ(TRUE, DllMain(nullptr, kAttach, nullptr));
}

}  // namespace
