// balu_bench: the whole job, buffer in and bitmap out, timed per call for
// our filter and for libtiff doing the same job in the same process.
//
// Same footing: both sides' bitmaps are DIB sections from the platform
// library's CreateDIBSection, released with DeleteObject, and the blocks
// each side asks for come from that library's heaps (ours from the module
// heap, libtiff's strip buffer from a heap of its own): whatever the
// platform does with memory, it does for both. No allocator is tuned.
//
// For each input (listed in manifest.tsv by bench/make_inputs.py) it times
//   ours        ConvertBufToBmp then DeleteObject, through the dlopen'ed module
//   strip       libtiff: open in place, TIFFReadEncodedStrip for every strip,
//               convert into a new top-down 24-bit DIB section (our rules),
//               DeleteObject
// and, as extras never compared in the headline,
//   rgba        libtiff: open in place, TIFFReadRGBAImageOriented into a
//               heap block
//   dib         CreateDIBSection of the bitmap's size, a memset of it,
//               DeleteObject: what a fresh bitmap written once costs here
//   memset      a memset of the bitmap's size into memory already mapped
//   copy        a memcpy of the bitmap's size from the input file into memory
//               already mapped (when the file is that large)
//   info        GetImageInfo, against libtiff opening the buffer and reading
//               width, length and resolution
// The cases run interleaved, one call of each per round in rotating order,
// so that noise on this shared machine falls on all of them alike; each
// figure is the median over the rounds. The whole set of inputs is measured
// --runs times (3 unless told); the tables give the median of the runs'
// medians and their spread. Before timing, our pixels are compared with the
// strip path's and any difference is reported as MISMATCH. Inputs that our
// module refuses are skipped, nothing timed, with a line giving the code:
// the design build refuses the Deflate and JPEG inputs, which the extended
// build reads (bench/run.sh build-ext). JPEG-coded YCbCr is read by libtiff
// in its RGB mode (bench/libtiff_peer.h).
//
// usage: balu_bench [--inputs DIR] [--module PATH] [--only SUBSTR]... [--runs N]
//                   [--min-time SECONDS] [--min-rounds N] [--max-rounds N] [--quick]
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/libtiff_peer.h"
#include "platform/win32.h"
#include "host/filter_module.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  std::string inputs;
  std::string module;
  std::vector<std::string> only;
  double minTime = 2.0;    // seconds of rounds per input, at least
  unsigned minRounds = 7;
  unsigned maxRounds = 201;
  unsigned runs = 3;       // passes over all inputs
};

struct Input {
  std::string name, file, series, description;
  unsigned scale = 1;
};

// One timed case: run() does one call and says whether it succeeded.
struct Case {
  Case(std::string name, std::function<bool()> call, bool usable)
      : label(std::move(name)), run(std::move(call)), enabled(usable) {}

  std::string label;
  std::function<bool()> run;
  bool enabled = false;
  unsigned batch = 1;            // calls per sample, for the very short cases
  std::vector<double> samples;   // seconds per call

  double Median() const {
    if (samples.empty()) return NAN;
    std::vector<double> s(samples);
    std::nth_element(s.begin(), s.begin() + s.size() / 2, s.end());
    double upper = s[s.size() / 2];
    if (s.size() % 2) return upper;
    double lower = *std::max_element(s.begin(), s.begin() + s.size() / 2);
    return (lower + upper) / 2;
  }
};

// Keeps the compiler from dropping a memset whose result nobody reads.
inline void Escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::vector<Input> ReadManifest(const std::string& dir, std::string* error) {
  std::vector<Input> inputs;
  std::ifstream in(dir + "/manifest.tsv");
  if (!in) {
    *error = "no " + dir + "/manifest.tsv; make the inputs first: bench/run.sh (or "
             "bench/make_inputs.py " + dir + ")";
    return inputs;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string f; std::getline(ss, f, '\t');) fields.push_back(f);
    if (fields.size() < 4) continue;
    Input input;
    input.name = fields[0];
    input.file = dir + "/" + fields[1];
    input.series = fields[2] == "-" ? "" : fields[2];
    input.scale = unsigned(std::strtoul(fields[3].c_str(), nullptr, 10));
    if (fields.size() > 4) input.description = fields[4];
    inputs.push_back(input);
  }
  return inputs;
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string CpuName() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 10, "model name") == 0) {
      size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  return "unknown processor";
}

// What one input gave.
struct Result {
  Input input;
  size_t fileBytes = 0;
  uint32_t width = 0, height = 0;
  size_t bitmapBytes = 0;
  uint16_t ourCode = 0;          // ConvertBufToBmp's result
  uint16_t ourInfoCode = 0;      // GetImageInfo's result
  uint32_t ourInfo[3] = {0, 0, 0};  // width, height, dpi
  std::string peerWhy;           // why the strip path could not run
  std::string rgbaWhy;
  std::string check;             // "ok", "MISMATCH ...", or "-" when not compared
  bool mismatch = false;
  bool unreadable = false;       // the file is missing or empty: nothing measured
  bool skipped = false;          // our module refuses it: nothing measured
  double ours = NAN, strip = NAN, rgba = NAN, memsetFloor = NAN, fresh = NAN, copyFloor = NAN;
  // Over the runs: the lowest and highest run median of ours and strip, and
  // of their ratio (the ratio's own field is the median of the runs' ratios).
  double oursLow = NAN, oursHigh = NAN, stripLow = NAN, stripHigh = NAN;
  double ratio = NAN, ratioLow = NAN, ratioHigh = NAN;
  unsigned runs = 1;
  double ourInfoTime = NAN, peerInfoTime = NAN;
  double ourInfoLow = NAN, ourInfoHigh = NAN, peerInfoLow = NAN, peerInfoHigh = NAN;
  double infoRatio = NAN, infoRatioLow = NAN, infoRatioHigh = NAN;
  unsigned rounds = 0;
  double Mpx() const { return double(width) * height / 1e6; }
};

// Compares our bitmap with the strip path's, pixel bytes only (no padding).
std::string ComparePixels(const host::PixelView& ours, const bench::Bitmap& peer, bool* mismatch) {
  *mismatch = true;
  if (ours.width != peer.width || ours.height != peer.height) {
    char text[160];
    std::snprintf(text, sizeof text, "MISMATCH size %ux%u vs libtiff %ux%u", ours.width,
                  ours.height, peer.width, peer.height);
    return text;
  }
  uint64_t differing = 0;
  uint32_t firstX = 0, firstY = 0;
  for (uint32_t y = 0; y < ours.height; ++y) {
    const uint8_t* a = ours.Row(y);
    const uint8_t* b = peer.bits + size_t(y) * peer.stride;
    if (std::memcmp(a, b, size_t(ours.width) * 3) == 0) continue;
    for (uint32_t x = 0; x < ours.width; ++x)
      if (std::memcmp(a + 3 * x, b + 3 * x, 3) != 0) {
        if (differing++ == 0) {
          firstX = x;
          firstY = y;
        }
      }
  }
  if (!differing) {
    *mismatch = false;
    return "ok";
  }
  const uint8_t* a = ours.Row(firstY) + 3 * firstX;
  const uint8_t* b = peer.bits + size_t(firstY) * peer.stride + 3 * firstX;
  char text[200];
  std::snprintf(text, sizeof text,
                "MISMATCH %llu px differ; first at (%u,%u): ours BGR %u,%u,%u, libtiff %u,%u,%u",
                (unsigned long long)differing, firstX, firstY, a[0], a[1], a[2], b[0], b[1], b[2]);
  return text;
}

Result Measure(const host::FilterModule& module, const Input& input, const Settings& settings) {
  Result r;
  r.input = input;
  std::vector<uint8_t> file = ReadWholeFile(input.file);
  r.fileBytes = file.size();
  if (file.empty()) {
    r.unreadable = true;
    r.check = "cannot read " + input.file;
    return r;
  }
  // Both sides read the same writable buffer in place.
  uint8_t* data = file.data();
  const size_t length = file.size();

  bench::PeerImage peer = bench::DescribeWithLibtiff(data, length);
  r.width = peer.width;
  r.height = peer.height;
  r.ourInfoCode = module.GetImageInfo(data, length, r.ourInfo, &r.ourInfo[2]);
  if (!peer.opened && r.ourInfoCode == 0) {
    r.width = r.ourInfo[0];
    r.height = r.ourInfo[1];
  }
  r.bitmapBytes = (size_t(r.width) * 3 + 3) / 4 * 4 * r.height;

  // Correctness first: one call of each, our pixels against the strip path's.
  host::BitmapRecord record;
  std::memset(&record, 0, sizeof record);
  r.ourCode = module.ConvertBufToBmp(&record, data, length);
  if (r.ourCode != 0) {
    r.skipped = true;
    r.check = "skipped: this module refuses it (" + host::DescribeResult(r.ourCode) + ")";
    return r;
  }
  bench::Bitmap reference;
  bool stripOk = peer.opened && peer.convertible && bench::StripJob(data, length, &reference, &r.peerWhy);
  if (!peer.opened || !peer.convertible) r.peerWhy = peer.why;
  r.check = "-";
  if (r.ourCode == 0) {
    host::PixelView view;
    std::string error;
    if (!host::ViewBitmap(record, &view, &error)) {
      r.check = "MISMATCH: " + error;
      r.mismatch = true;
    } else if (stripOk) {
      r.check = ComparePixels(view, reference, &r.mismatch);
    }
    DeleteObject(record.handle);
  }
  reference.Release();
  bool rgbaOk = peer.opened && bench::RgbaJob(data, length, &r.rgbaWhy);

  // The floors: a memset of the bitmap's size into memory mapped and
  // touched beforehand, and the same into a fresh DIB section.
  const size_t bytes = std::max<size_t>(r.bitmapBytes, 1);
  void* warm = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (warm == MAP_FAILED) warm = nullptr;
  if (warm) std::memset(warm, 1, bytes);

  std::vector<Case> cases;
  cases.emplace_back("ours", [&] {
                host::BitmapRecord rec;
                if (module.ConvertBufToBmp(&rec, data, length) != 0) return false;
                DeleteObject(rec.handle);
                return true;
              }, r.ourCode == 0);
  cases.emplace_back("strip", [&] {
                bench::Bitmap out;
                return bench::StripJob(data, length, &out);
              }, stripOk);
  cases.emplace_back("rgba", [&] { return bench::RgbaJob(data, length); }, rgbaOk);
  cases.emplace_back("memset", [&] {
                std::memset(warm, 0x55, bytes);
                Escape(warm);
                return true;
              }, warm != nullptr && r.bitmapBytes > 0);
  cases.emplace_back("dib", [&] {
                bench::Bitmap b;
                if (!b.Create(r.width, r.height)) return false;
                std::memset(b.bits, 0x55, b.stride * b.height);
                Escape(b.bits);
                return true;
              }, r.bitmapBytes > 0);
  cases.emplace_back("info", [&] {
                uint32_t size[2], dpi;
                return module.GetImageInfo(data, length, size, &dpi) == 0;
              }, r.ourInfoCode == 0);
  cases.emplace_back("tiffinfo", [&] {
                uint32_t w, h;
                float x;
                uint16_t unit;
                return bench::InfoJob(data, length, &w, &h, &x, &unit);
              }, peer.opened);
  cases.emplace_back("copy", [&] {
                std::memcpy(warm, data, bytes);
                Escape(warm);
                return true;
              }, warm != nullptr && r.bitmapBytes > 0 && length >= bytes);

  // Calibration: a warm-up call, then enough calls per sample that a
  // sample lasts about a millisecond.
  for (Case& c : cases) {
    if (!c.enabled) continue;
    if (!c.run()) {
      c.enabled = false;
      continue;
    }
    auto t0 = Clock::now();
    c.run();
    double once = Seconds(t0, Clock::now());
    c.batch = once >= 1e-3 ? 1u : unsigned(std::min(100000.0, std::ceil(1e-3 / std::max(once, 1e-8))));
  }

  auto start = Clock::now();
  unsigned round = 0;
  for (; round < settings.maxRounds; ++round) {
    for (size_t j = 0; j < cases.size(); ++j) {
      Case& c = cases[(j + round) % cases.size()];
      if (!c.enabled) continue;
      auto t0 = Clock::now();
      bool ok = true;
      for (unsigned b = 0; b < c.batch; ++b) ok &= c.run();
      auto t1 = Clock::now();
      if (ok) c.samples.push_back(Seconds(t0, t1) / c.batch);
    }
    if (round + 1 >= settings.minRounds && Seconds(start, Clock::now()) >= settings.minTime) {
      ++round;
      break;
    }
  }
  r.rounds = round;
  if (warm) munmap(warm, bytes);

  r.ours = cases[0].Median();
  r.strip = cases[1].Median();
  r.rgba = cases[2].Median();
  r.memsetFloor = cases[3].Median();
  r.fresh = cases[4].Median();
  r.ourInfoTime = cases[5].Median();
  r.peerInfoTime = cases[6].Median();
  r.copyFloor = cases[7].Median();
  return r;
}

// ---------------------------------------------------------------------------
// Printing

std::string Fixed(double v, int decimals, int width) {
  char text[64];
  if (std::isnan(v))
    std::snprintf(text, sizeof text, "%*s", width, "-");
  else
    std::snprintf(text, sizeof text, "%*.*f", width, decimals, v);
  return text;
}

std::string Ratio(double a, double b, int width = 6) {
  return Fixed(std::isnan(a) || std::isnan(b) || b <= 0 ? NAN : a / b, 2, width);
}

std::string Rate(double mpx, double seconds, int width) {
  return Fixed(std::isnan(seconds) || seconds <= 0 ? NAN : mpx / seconds, 1, width);
}

// "E5341" in a time column when our module refused the input.
std::string OurTime(const Result& r, double seconds, int width) {
  if (r.ourCode != 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%*s", width, ("E" + std::to_string(r.ourCode)).c_str());
    return text;
  }
  return Fixed(seconds * 1e3, 2, width);
}

// The headline: ours against libtiff's strip path, both on the platform's
// DIB sections and heaps.
void PrintHeadline(const std::vector<Result>& results, unsigned runs) {
  std::printf("\nSame footing: buffer in -> 24-bit DIB section out (CreateDIBSection ... "
              "DeleteObject on both sides); ms per call,\nmedian of %u run%s (each the median of its "
              "rounds), low..high over the runs; ratio = ours / libtiff (below 1: ours is faster)\n",
              runs, runs == 1 ? "" : "s");
  std::printf("%-22s %6s | %8s %15s | %8s %15s | %6s %11s | %s\n", "input", "Mpx", "ours",
              "low..high", "libtiff", "low..high", "ratio", "low..high", "pixels vs libtiff");
  for (const Result& r : results) {
    auto range = [](double lo, double hi, double scale, int decimals) {
      if (std::isnan(lo) || std::isnan(hi)) return std::string("-");
      char text[64];
      std::snprintf(text, sizeof text, "%.*f..%.*f", decimals, lo * scale, decimals, hi * scale);
      return std::string(text);
    };
    std::printf("%-22s %6.2f | %8s %15s | %8s %15s | %6s %11s | %s\n", r.input.name.c_str(),
                r.Mpx(), OurTime(r, r.ours, 8).c_str(),
                r.ourCode ? "-" : range(r.oursLow, r.oursHigh, 1e3, 2).c_str(),
                Fixed(r.strip * 1e3, 2, 8).c_str(), range(r.stripLow, r.stripHigh, 1e3, 2).c_str(),
                Fixed(r.ratio, 2, 6).c_str(), range(r.ratioLow, r.ratioHigh, 1, 2).c_str(),
                r.check.c_str());
  }
}

// The extras: other ways and floors, for context only.
void PrintConversionTable(const std::vector<Result>& results) {
  std::printf("\nExtras (not the same job: context only), medians as above: libtiff's RGBA "
              "reader into a heap block; a fresh DIB section\nwritten once by memset; a memset "
              "into memory already mapped; a memcpy of the bitmap's size from the input\n");
  std::printf("%-22s %6s | %8s %6s | %7s %7s %7s | %7s %7s %7s %7s\n", "input", "Mpx", "rgba",
              "ours/", "ours", "strip", "rgba", "dib", "memset", "copy", "ours/");
  std::printf("%-22s %6s | %8s %6s | %7s %7s %7s | %7s %7s %7s %7s\n", "", "", "ms", "rgba",
              "Mpx/s", "Mpx/s", "Mpx/s", "ms", "ms", "ms", "dib");
  for (const Result& r : results) {
    const double mpx = r.Mpx();
    std::printf("%-22s %6.2f | %8s %6s | %7s %7s %7s | %7s %7s %7s %7s\n", r.input.name.c_str(), mpx,
                Fixed(r.rgba * 1e3, 2, 8).c_str(), Ratio(r.ours, r.rgba).c_str(),
                Rate(mpx, r.ours, 7).c_str(), Rate(mpx, r.strip, 7).c_str(),
                Rate(mpx, r.rgba, 7).c_str(), Fixed(r.fresh * 1e3, 2, 7).c_str(),
                Fixed(r.memsetFloor * 1e3, 2, 7).c_str(), Fixed(r.copyFloor * 1e3, 2, 7).c_str(),
                Ratio(r.ours, r.fresh, 7).c_str());
  }
}

void PrintInfoTable(const std::vector<Result>& results) {
  std::printf("\nGetImageInfo vs libtiff opening the buffer and reading width, length and "
              "resolution; median us per call (lowest..highest run)\n");
  std::printf("%-22s %9s | %-22s %-22s %-18s | %s\n", "input", "file KB", "ours", "libtiff", "ratio",
              "ours reports");
  auto spread = [](double median, double low, double high, double scale) {
    char text[64];
    if (std::isnan(median))
      std::snprintf(text, sizeof text, "-");
    else
      std::snprintf(text, sizeof text, "%.2f (%.2f..%.2f)", median * scale, low * scale, high * scale);
    return std::string(text);
  };
  for (const Result& r : results) {
    std::string reports;
    if (r.unreadable) {
      reports = r.check;
    } else if (r.ourInfoCode != 0) {
      reports = host::DescribeResult(r.ourInfoCode);
    } else {
      reports = std::to_string(r.ourInfo[0]) + " x " + std::to_string(r.ourInfo[1]) + ", " +
                std::to_string(r.ourInfo[2]) + " dpi";
      if (r.width && (r.ourInfo[0] != r.width || r.ourInfo[1] != r.height))
        reports += "  MISMATCH libtiff " + std::to_string(r.width) + " x " +
                   std::to_string(r.height);
    }
    std::printf("%-22s %9.1f | %-22s %-22s %-18s | %s\n", r.input.name.c_str(), r.fileBytes / 1024.0,
                r.ourInfoCode ? ("E" + std::to_string(r.ourInfoCode)).c_str()
                              : spread(r.ourInfoTime, r.ourInfoLow, r.ourInfoHigh, 1e6).c_str(),
                spread(r.peerInfoTime, r.peerInfoLow, r.peerInfoHigh, 1e6).c_str(),
                spread(r.infoRatio, r.infoRatioLow, r.infoRatioHigh, 1).c_str(), reports.c_str());
  }
}

void PrintScalingTable(const std::vector<Result>& results) {
  std::map<std::string, std::vector<const Result*>> series;
  for (const Result& r : results)
    if (!r.input.series.empty()) series[r.input.series].push_back(&r);
  if (series.empty()) return;
  std::printf("\nCost per output pixel across sizes, ns/px (\"x1\": the same relative to the 1x "
              "input; linear cost stays near 1.00)\n");
  std::printf("%-14s %5s %7s | %8s %5s | %8s %5s | %8s %5s | %8s\n", "series", "area", "Mpx",
              "ours", "x1", "strip", "x1", "rgba", "x1", "dib");
  for (auto& [name, members] : series) {
    std::sort(members.begin(), members.end(),
              [](const Result* a, const Result* b) { return a->input.scale < b->input.scale; });
    const Result* base = members.front()->input.scale == 1 ? members.front() : nullptr;
    auto perPixel = [](const Result* r, double seconds) {
      return r->width && r->height ? seconds * 1e9 / (double(r->width) * r->height) : NAN;
    };
    for (const Result* r : members) {
      double ours = r->ourCode ? NAN : perPixel(r, r->ours);
      double strip = perPixel(r, r->strip), rgba = perPixel(r, r->rgba);
      double baseOurs = base && !base->ourCode ? perPixel(base, base->ours) : NAN;
      std::printf("%-14s %4ux %7.2f | %8s %5s | %8s %5s | %8s %5s | %8s\n", name.c_str(),
                  r->input.scale, r->Mpx(),
                  r->ourCode ? ("E" + std::to_string(r->ourCode)).c_str() : Fixed(ours, 2, 8).c_str(),
                  Ratio(ours, baseOurs, 5).c_str(), Fixed(strip, 2, 8).c_str(),
                  Ratio(strip, base ? perPixel(base, base->strip) : NAN, 5).c_str(),
                  Fixed(rgba, 2, 8).c_str(),
                  Ratio(rgba, base ? perPixel(base, base->rgba) : NAN, 5).c_str(),
                  Fixed(perPixel(r, r->fresh), 2, 8).c_str());
    }
  }
}

void PrintNotes(const std::vector<Result>& results) {
  bool header = false;
  for (const Result& r : results) {
    std::vector<std::string> notes;
    if (r.ourCode) notes.push_back("ours: " + host::DescribeResult(r.ourCode));
    if (!r.peerWhy.empty()) notes.push_back("strip path: " + r.peerWhy);
    if (!r.rgbaWhy.empty()) notes.push_back("rgba: " + r.rgbaWhy);
    if (r.mismatch) notes.push_back(r.check);
    if (notes.empty()) continue;
    if (!header) std::printf("\nNotes\n");
    header = true;
    for (const std::string& n : notes) std::printf("  %-22s %s\n", r.input.name.c_str(), n.c_str());
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: balu_bench [--inputs DIR] [--module PATH] [--only SUBSTR]... [--runs N]\n"
               "                  [--min-time SECONDS] [--min-rounds N] [--max-rounds N] [--quick]\n");
  return 2;
}

double MedianOf(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One result per input from the runs: every time the median of the runs'
// medians, with the lowest and highest for ours, strip and their ratio.
Result Combine(const std::vector<Result>& runs) {
  Result r = runs.front();
  r.runs = unsigned(runs.size());
  auto field = [&](double Result::*f) {
    std::vector<double> v;
    for (const Result& x : runs) v.push_back(x.*f);
    return v;
  };
  auto lowHigh = [](const std::vector<double>& v, double* lo, double* hi) {
    *lo = *hi = NAN;
    for (double x : v)
      if (!std::isnan(x)) {
        *lo = std::isnan(*lo) ? x : std::min(*lo, x);
        *hi = std::isnan(*hi) ? x : std::max(*hi, x);
      }
  };
  for (double Result::*f : {&Result::ours, &Result::strip, &Result::rgba, &Result::memsetFloor,
                            &Result::fresh, &Result::copyFloor, &Result::ourInfoTime,
                            &Result::peerInfoTime})
    r.*f = MedianOf(field(f));
  lowHigh(field(&Result::ours), &r.oursLow, &r.oursHigh);
  lowHigh(field(&Result::strip), &r.stripLow, &r.stripHigh);
  std::vector<double> ratios;
  for (const Result& x : runs)
    ratios.push_back(x.ourCode || !(x.strip > 0) ? NAN : x.ours / x.strip);
  r.ratio = MedianOf(ratios);
  lowHigh(ratios, &r.ratioLow, &r.ratioHigh);
  lowHigh(field(&Result::ourInfoTime), &r.ourInfoLow, &r.ourInfoHigh);
  lowHigh(field(&Result::peerInfoTime), &r.peerInfoLow, &r.peerInfoHigh);
  std::vector<double> infoRatios;
  for (const Result& x : runs)
    infoRatios.push_back(x.ourInfoCode || !(x.peerInfoTime > 0) ? NAN : x.ourInfoTime / x.peerInfoTime);
  r.infoRatio = MedianOf(infoRatios);
  lowHigh(infoRatios, &r.infoRatioLow, &r.infoRatioHigh);
  r.rounds = 0;
  for (const Result& x : runs) {
    r.rounds += x.rounds;
    if (x.mismatch && !r.mismatch) {
      r.mismatch = true;
      r.check = x.check;
    }
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  const std::string self = host::ExecutableDirectory();
  settings.inputs = self + "/../bench-inputs";
  settings.module = self + "/../balu_tif.flt";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--quick") {
      settings.minTime = 0.3;
      settings.minRounds = 3;
    } else if (arg == "--inputs" && (v = next())) {
      settings.inputs = v;
    } else if (arg == "--module" && (v = next())) {
      settings.module = v;
    } else if (arg == "--only" && (v = next())) {
      settings.only.push_back(v);
    } else if (arg == "--runs" && (v = next())) {
      settings.runs = unsigned(std::max(1, std::atoi(v)));
    } else if (arg == "--min-time" && (v = next())) {
      settings.minTime = std::atof(v);
    } else if (arg == "--min-rounds" && (v = next())) {
      settings.minRounds = unsigned(std::max(1, std::atoi(v)));
    } else if (arg == "--max-rounds" && (v = next())) {
      settings.maxRounds = unsigned(std::max(1, std::atoi(v)));
    } else {
      return Usage();
    }
  }
  settings.maxRounds = std::max(settings.maxRounds, settings.minRounds);

  host::FilterModule module;
  std::string error;
  if (!module.Load(settings.module, &error)) {
    std::fprintf(stderr, "balu_bench: cannot load the filter module: %s\n", error.c_str());
    return 2;
  }
  std::vector<Input> inputs = ReadManifest(settings.inputs, &error);
  if (inputs.empty()) {
    std::fprintf(stderr, "balu_bench: %s\n", error.empty() ? "the manifest lists no inputs" : error.c_str());
    return 2;
  }
  if (!settings.only.empty()) {
    std::vector<Input> chosen;
    for (const Input& in : inputs)
      for (const std::string& s : settings.only)
        if (in.name.find(s) != std::string::npos) {
          chosen.push_back(in);
          break;
        }
    inputs.swap(chosen);
  }

  cpu_set_t cpus;
  int pinned = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
  std::printf("balu_bench: %s, %ld processors online, running on %d; %s\n", CpuName().c_str(),
              sysconf(_SC_NPROCESSORS_ONLN), pinned, bench::LibtiffVersion().c_str());
  std::printf("%u run%s over the inputs; each input: at least %u rounds and %.1f s, cases "
              "interleaved; memory as the platform library gives it, for both sides\n",
              settings.runs, settings.runs == 1 ? "" : "s", settings.minRounds, settings.minTime);
  std::vector<std::vector<Result>> byInput(inputs.size());
  for (unsigned run = 0; run < settings.runs; ++run) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      const Input& in = inputs[i];
      std::fprintf(stderr, "  run %u/%u  %-22s ", run + 1, settings.runs, in.name.c_str());
      std::fflush(stderr);
      byInput[i].push_back(Measure(module, in, settings));
      const Result& r = byInput[i].back();
      std::fprintf(stderr, "%3u rounds  %s\n", r.rounds,
                   r.ourCode ? host::DescribeResult(r.ourCode).c_str() : r.check.c_str());
    }
  }
  std::vector<Result> results;
  for (const std::vector<Result>& runs : byInput) results.push_back(Combine(runs));
  // Skipped inputs have their line in the headline and nowhere else.
  std::vector<Result> measured;
  for (const Result& r : results)
    if (!r.skipped) measured.push_back(r);
  PrintHeadline(results, settings.runs);
  PrintConversionTable(measured);
  PrintInfoTable(measured);
  PrintScalingTable(measured);
  PrintNotes(measured);
  bool mismatch = false;
  for (const Result& r : results) mismatch |= r.mismatch;
  return mismatch ? 1 : 0;
}
