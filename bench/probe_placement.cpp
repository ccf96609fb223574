// balu_probe_bench: what the place of the input costs. The same bytes are
// given to the module twice: in a mapping of their own (just large enough),
// and at the start of a populated 512 MiB mapping, as a long-running host's
// heap holds a small file's buffer. The write probes of both exported
// functions ask the platform about the caller's memory, so any cost that
// follows the mapping rather than the input shows as a difference between
// the two placements.
//
// Inputs: samples/page.tif (a small fax page) and the photos that
// bench/make_inputs.py makes (photo-raw, photo-lzw: 2000 x 1500 RGB, about
// 9 MB). Cases, interleaved one sample each per round in rotating order:
//   info      GetImageInfo with both outputs (a sample is a batch of calls)
//   convert   ConvertBufToBmp, then DeleteObject of the bitmap
// Each figure is the median over the rounds of a run; the table gives the
// median of the runs and their lowest and highest, and the ratio heap / own
// of each run likewise.
//
// usage: balu_probe_bench [--inputs DIR] [--module PATH] [--sample FILE]
//                         [--runs N] [--min-time SECONDS] [--quick]
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "host/filter_module.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeapBytes = size_t(512) << 20;
constexpr size_t kPageBytes = 4096;
constexpr unsigned kInfoBatch = 16;  // GetImageInfo calls per sample

struct Settings {
  std::string inputs, module, sample;
  unsigned runs = 5;
  double minTime = 1.0;  // seconds of rounds per input and run
  unsigned minRounds = 15;
};

// Memory of its own, or the start of the shared heap mapping.
struct Placement {
  const char* name;
  uint8_t* data;
};

struct Case {
  std::string input, call, placement;
  std::vector<double> runMedians;  // seconds per call, one per run
  std::vector<double> samples;     // this run's
};

double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint8_t* MapPopulated(size_t bytes) {
  void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  std::memset(map, 0x5A, bytes);  // every page present, as a used heap's are
  return static_cast<uint8_t*>(map);
}

std::string TransparentHugePages() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  std::getline(in, line);
  return line.empty() ? "unknown" : line;
}

int Usage() {
  std::fprintf(stderr,
               "usage: balu_probe_bench [--inputs DIR] [--module PATH] [--sample FILE] [--runs N] "
               "[--min-time SECONDS] [--quick]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  const std::string self = host::ExecutableDirectory();
  settings.inputs = self + "/../bench-inputs";
  settings.module = self + "/../balu_tif.flt";
  settings.sample = BALU_SAMPLE_PAGE;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--quick") {
      settings.minTime = 0.2;
      settings.minRounds = 5;
      settings.runs = 3;
    } else if (v && arg == "--inputs") {
      settings.inputs = argv[++i];
    } else if (v && arg == "--module") {
      settings.module = argv[++i];
    } else if (v && arg == "--sample") {
      settings.sample = argv[++i];
    } else if (v && arg == "--runs") {
      settings.runs = unsigned(std::max(1, std::atoi(argv[++i])));
    } else if (v && arg == "--min-time") {
      settings.minTime = std::atof(argv[++i]);
    } else {
      return Usage();
    }
  }

  host::FilterModule module;
  std::string error;
  if (!module.Load(settings.module, &error)) {
    std::fprintf(stderr, "balu_probe_bench: cannot load the filter module: %s\n", error.c_str());
    return 2;
  }
  struct Input {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Input> inputs = {{"page.tif", ReadWholeFile(settings.sample)},
                               {"photo-raw", ReadWholeFile(settings.inputs + "/photo-raw.tif")},
                               {"photo-lzw", ReadWholeFile(settings.inputs + "/photo-lzw.tif")}};
  for (const Input& in : inputs)
    if (in.bytes.empty()) {
      std::fprintf(stderr, "balu_probe_bench: cannot read %s (make the inputs with bench/run.sh)\n",
                   in.name.c_str());
      return 2;
    }

  uint8_t* heap = MapPopulated(kHeapBytes);
  if (!heap) {
    std::fprintf(stderr, "balu_probe_bench: cannot map the 512 MiB heap\n");
    return 2;
  }
  std::printf("balu_probe_bench: %u runs; each input at least %u rounds and %.1f s a run; "
              "transparent huge pages: %s\n",
              settings.runs, settings.minRounds, settings.minTime, TransparentHugePages().c_str());

  std::vector<Case> cases;
  for (const Input& in : inputs) {
    const size_t length = in.bytes.size();
    const size_t ownBytes = (length + kPageBytes - 1) / kPageBytes * kPageBytes;
    uint8_t* own = MapPopulated(ownBytes);
    if (!own) return 2;
    const Placement places[] = {{"own", own}, {"heap", heap}};
    // Both copies hold the same bytes; GetImageInfo may write a counted
    // length back into them, the same for both.
    for (const Placement& p : places) std::memcpy(p.data, in.bytes.data(), length);
    const size_t first = cases.size();
    for (const char* call : {"info", "convert"})
      for (const Placement& p : places) cases.push_back({in.name, call, p.name, {}, {}});

    for (const Placement& p : places) {
      uint32_t size[2], dpi;
      host::BitmapRecord record;
      uint16_t infoCode = module.GetImageInfo(p.data, length, size, &dpi);
      uint16_t convertCode = module.ConvertBufToBmp(&record, p.data, length);
      if (infoCode || convertCode) {
        std::fprintf(stderr, "balu_probe_bench: %s refused (%u, %u)\n", in.name.c_str(), infoCode,
                     convertCode);
        return 2;
      }
      DeleteObject(record.handle);
    }

    auto runCase = [&](size_t k) {
      Case& c = cases[first + k];
      uint8_t* data = c.placement == "own" ? own : heap;
      if (c.call == "info") {
        uint32_t size[2], dpi;
        Clock::time_point a = Clock::now();
        for (unsigned b = 0; b < kInfoBatch; ++b) module.GetImageInfo(data, length, size, &dpi);
        c.samples.push_back(std::chrono::duration<double>(Clock::now() - a).count() / kInfoBatch);
      } else {
        host::BitmapRecord record;
        Clock::time_point a = Clock::now();
        module.ConvertBufToBmp(&record, data, length);
        DeleteObject(record.handle);
        c.samples.push_back(std::chrono::duration<double>(Clock::now() - a).count());
      }
    };
    for (unsigned run = 0; run < settings.runs; ++run) {
      for (size_t k = 0; k < 4; ++k) cases[first + k].samples.clear();
      Clock::time_point start = Clock::now();
      for (unsigned round = 0;; ++round) {
        for (size_t k = 0; k < 4; ++k) runCase((k + round) % 4);
        double spent = std::chrono::duration<double>(Clock::now() - start).count();
        if (round + 1 >= settings.minRounds && spent >= settings.minTime) break;
      }
      for (size_t k = 0; k < 4; ++k) {
        Case& c = cases[first + k];
        c.runMedians.push_back(Median(c.samples));
      }
    }
    munmap(own, ownBytes);
  }

  std::printf("\nmicroseconds per call: median of the runs' medians (lowest..highest run); "
              "heap / own per run, median (lowest..highest)\n");
  std::printf("%-10s %-8s | %-24s | %-24s | %-18s\n", "input", "call", "own mapping",
              "start of 512 MiB heap", "heap / own");
  for (size_t i = 0; i < cases.size(); i += 2) {
    const Case& own = cases[i];
    const Case& inHeap = cases[i + 1];
    std::vector<double> ratios;
    for (size_t r = 0; r < own.runMedians.size(); ++r) ratios.push_back(inHeap.runMedians[r] / own.runMedians[r]);
    auto figure = [](const std::vector<double>& v, double scale, int digits) {
      char text[64];
      std::snprintf(text, sizeof text, "%.*f (%.*f..%.*f)", digits, Median(v) * scale, digits,
                    *std::min_element(v.begin(), v.end()) * scale, digits,
                    *std::max_element(v.begin(), v.end()) * scale);
      return std::string(text);
    };
    std::printf("%-10s %-8s | %-24s | %-24s | %-18s\n", own.input.c_str(), own.call.c_str(),
                figure(own.runMedians, 1e6, 2).c_str(), figure(inHeap.runMedians, 1e6, 2).c_str(),
                figure(ratios, 1, 2).c_str());
  }
  munmap(heap, kHeapBytes);
  return 0;
}
