// Concurrency under load: 16 threads convert the fixture set (the generated
// files of fuzz/seeds/filter and every file of the shared corpus, in place)
// over and over for a bounded time, each starting at a different file. Every
// result must be bit-identical to a serial run of the same calls: the code,
// the record (width, height, resolution) and every byte of the bitmap; and
// GetImageInfo must agree with its serial result. Afterwards no heap block or
// bitmap handle may be left, and the resident memory at the end of the run
// may not have grown beyond noise over what it was once every thread had
// been through its first round of files.
//
// The duration is BALU_LOAD_SECONDS (default 4), and BALU_LOAD_SET=seeds
// leaves the corpus out (the seeds still cover every compression and
// photometric class), so that the ThreadSanitizer build (tools/ci_sanitize.sh)
// can keep its run short. No speed is asserted.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bitmap/bitmap.h"
#include "platform/test_hooks.h"
#include "platform/win32.h"
#include "tests/support/test_util.h"

#include "include/balu_tif.h"

using namespace test;

namespace {

constexpr int kThreads = 16;

struct Outcome {
  uint16_t code = 0;
  uint32_t width = 0, height = 0, dpi = 0;
  uint64_t pixelHash = 0;  // FNV-1a over every byte of the bitmap's rows
  uint16_t infoCode = 0;
  uint32_t infoWidth = 0, infoHeight = 0, infoDpi = 0;

  bool operator==(const Outcome& o) const {
    return code == o.code && width == o.width && height == o.height && dpi == o.dpi && pixelHash == o.pixelHash &&
           infoCode == o.infoCode && infoWidth == o.infoWidth && infoHeight == o.infoHeight && infoDpi == o.infoDpi;
  }
};

std::string Describe(const Outcome& o) {
  char text[200];
  std::snprintf(text, sizeof text, "code %u %ux%u dpi %u pixels %016llx; info %u %ux%u dpi %u", o.code, o.width,
                o.height, o.dpi, static_cast<unsigned long long>(o.pixelHash), o.infoCode, o.infoWidth, o.infoHeight,
                o.infoDpi);
  return text;
}

uint64_t Fnv1a(const uint8_t* p, size_t n, uint64_t h) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// Both functions on private copies of file, as a host thread would call them.
Outcome CallBoth(const std::vector<uint8_t>& file) {
  Outcome o;
  std::vector<uint8_t> copy(file);
  BitmapResult record;
  std::memset(&record, 0, sizeof record);
  o.code = ConvertBufToBmp(&record, copy.data(), copy.size());
  if (o.code == 0) {
    o.width = record.width;
    o.height = record.height;
    o.dpi = record.dpi;
    DIBSECTION ds;
    uint64_t h = 0xcbf29ce484222325ull;
    if (GetObject(record.handle, sizeof ds, &ds) == int32_t(sizeof ds)) {
      const uint8_t* bits = static_cast<const uint8_t*>(ds.dsBm.bmBits);
      h = Fnv1a(bits, size_t(ds.dsBm.bmWidthBytes) * uint32_t(ds.dsBm.bmHeight), h);
    } else {
      h = 0;  // no bitmap behind the handle: never matches a real one
    }
    o.pixelHash = h;
    DeleteObject(record.handle);
  }
  std::vector<uint8_t> infoCopy(file);
  uint32_t size[2] = {0, 0};
  o.infoCode = GetImageInfo(infoCopy.data(), infoCopy.size(), size, &o.infoDpi);
  o.infoWidth = size[0];
  o.infoHeight = size[1];
  return o;
}

void CollectFiles(const std::string& dir, std::vector<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    if (DIR* sub = opendir(path.c_str())) {
      closedir(sub);
      CollectFiles(path, out);
    } else if (name.size() > 4 && (name.rfind(".tsv") == name.size() - 4 || name.rfind(".md") == name.size() - 3)) {
      continue;
    } else {
      out->push_back(path);
    }
  }
}

// Resident set size in bytes, from /proc/self/statm.
uint64_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long sizePages = 0, residentPages = 0;
  int got = std::fscanf(f, "%llu %llu", &sizePages, &residentPages);
  std::fclose(f);
  return got == 2 ? residentPages * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

double LoadSeconds() {
  const char* text = std::getenv("BALU_LOAD_SECONDS");
  double seconds = text ? std::atof(text) : 0;
  return seconds > 0 ? seconds : 4.0;
}

class Load : public LeakCheckedTest {};

TEST_F(Load, SixteenThreadsMatchTheSerialRunWithoutGrowth) {
  std::vector<std::string> paths;
  CollectFiles(std::string(BALU_SOURCE_DIR) + "/fuzz/seeds/filter", &paths);
  const char* set = std::getenv("BALU_LOAD_SET");
  if (!set || std::strcmp(set, "seeds") != 0) CollectFiles(CorpusDir(), &paths);
  ASSERT_GE(paths.size(), 40u) << "fixture set not found";
  std::vector<std::vector<uint8_t>> files;
  for (const std::string& p : paths) files.push_back(ReadFile(p));

  // The serial run.
  std::vector<Outcome> expected;
  for (const auto& f : files) expected.push_back(CallBoth(f));
  const size_t decoded =
      size_t(std::count_if(expected.begin(), expected.end(), [](const Outcome& o) { return o.code == 0; }));

  const int64_t blocks = PlatformLiveHeapBlocks(), bitmaps = PlatformLiveBitmaps();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration<double>(LoadSeconds());

  std::atomic<uint64_t> calls{0}, mismatches{0};
  std::atomic<int> warmedUp{0};
  std::atomic<uint64_t> residentWarm{0};
  std::mutex reportLock;
  std::string firstMismatch;

  auto worker = [&](int t) {
    // Each thread starts at its own place in the set, so that different
    // files are decoded at the same time.
    size_t i = size_t(t) * files.size() / kThreads;
    size_t done = 0;
    bool warm = false;
    for (;;) {
      const Outcome got = CallBoth(files[i]);
      calls.fetch_add(1, std::memory_order_relaxed);
      if (!(got == expected[i])) {
        mismatches.fetch_add(1);
        std::lock_guard<std::mutex> guard(reportLock);
        if (firstMismatch.empty())
          firstMismatch = paths[i] + ": serial " + Describe(expected[i]) + ", thread " + Describe(got);
      }
      i = (i + 1) % files.size();
      if (!warm && ++done == files.size()) {
        warm = true;
        // The last thread through its first round samples the warm size.
        if (warmedUp.fetch_add(1) + 1 == kThreads) residentWarm = ResidentBytes();
      }
      if (warm && std::chrono::steady_clock::now() >= deadline) break;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (std::thread& th : threads) th.join();
  const uint64_t residentEnd = ResidentBytes();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_EQ(0u, mismatches.load()) << firstMismatch;
  EXPECT_EQ(blocks, PlatformLiveHeapBlocks()) << "heap blocks left behind";
  EXPECT_EQ(bitmaps, PlatformLiveBitmaps()) << "bitmaps left behind";
  ASSERT_GT(residentWarm.load(), 0u);
  // Noise: allocator arenas and caches settle; a leak of one block per call
  // over thousands of calls does not fit in this. Under AddressSanitizer
  // freed memory waits in its quarantine (256 MiB) before it is reused, so
  // the resident size says nothing there (tools/ci_sanitize.sh sets
  // BALU_SANITIZER); the heap and bitmap counts above still hold.
  const char* sanitizer = std::getenv("BALU_SANITIZER");
  const bool quarantine = sanitizer && std::strstr(sanitizer, "address");
  const uint64_t allowed = residentWarm + residentWarm / 10 + (16u << 20);
  if (!quarantine) {
    EXPECT_LE(residentEnd, allowed) << "resident memory grew from " << (residentWarm >> 20) << " MiB to "
                                    << (residentEnd >> 20) << " MiB";
  }
  std::printf(
      "[   load   ] %d threads, %llu rounds of both calls (%zu files, %zu decoding) in %.1f s; resident %llu -> %llu "
      "MiB\n",
      kThreads, static_cast<unsigned long long>(calls.load()), files.size(), decoded, seconds,
      static_cast<unsigned long long>(residentWarm.load() >> 20), static_cast<unsigned long long>(residentEnd >> 20));
}

}  // namespace
