// platform_memory: what the platform stand-in keeps and costs, as a host
// sees it through the dlopen'ed module. Prints figures; asserts nothing.
//
//   idle     one 6000 x 6000 RGB conversion, DeleteObject, the input freed,
//            3 s idle: resident memory against the level before the call,
//            then again after the module is unloaded
//   rlimit   under an address-space limit that just lets a 6000 x 6000
//            conversion succeed (found by search, plus 32 MiB), each
//            conversion alone and the large one followed by a 6000 x 2800
//            one, every run in its own child process
//   growth   a Group 4 image 100,000 pixels wide whose ImageLength is 0, one
//            V0 code per row, for 1300, 2600 and 5200 bytes of input: time
//            (median, min and max of five runs, each in its own process)
//            and peak resident memory of ConvertBufToBmp, and the time of
//            GetImageInfo on the same input
//
// usage: platform_memory [--module PATH] idle|rlimit|growth
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/test_hooks.h"
#include "platform/win32.h"
#include "host/filter_module.h"

namespace {

using Clock = std::chrono::steady_clock;

// A little-endian TIFF with one strip: entries of type LONG (or SHORT for
// the small ones), written in tag order.
struct Entry {
  uint16_t tag;
  uint32_t value;
};

std::vector<uint8_t> Tiff(std::vector<Entry> entries, const uint8_t* strip, size_t stripBytes) {
  const uint32_t dataAt = 8;
  uint32_t dirAt = uint32_t(dataAt + stripBytes + (stripBytes & 1));
  entries.push_back({273, dataAt});
  entries.push_back({279, uint32_t(stripBytes)});
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  size_t dirEnd = dirAt + 2 + 12 * entries.size() + 4;
  std::vector<uint8_t> file(dirEnd + 6, 0);  // then BitsPerSample 8, 8, 8
  auto put16 = [&](size_t at, uint32_t v) { file[at] = uint8_t(v); file[at + 1] = uint8_t(v >> 8); };
  auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) file[at + i] = uint8_t(v >> (8 * i)); };
  file[0] = 'I';
  file[1] = 'I';
  put16(2, 42);
  put32(4, dirAt);
  if (stripBytes) std::memcpy(&file[dataAt], strip, stripBytes);
  put16(dirAt, uint32_t(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t at = dirAt + 2 + 12 * i;
    put16(at, entries[i].tag);
    put16(at + 2, 4);  // LONG
    put32(at + 4, 1);
    put32(at + 8, entries[i].value);
    if (entries[i].tag == 258 && entries[i].value == 0) {  // 0: three SHORT samples of 8 bits
      put16(at + 2, 3);
      put32(at + 4, 3);
      put32(at + 8, uint32_t(dirEnd));
      for (int k = 0; k < 3; ++k) put16(dirEnd + 2 * k, 8);
    }
  }
  return file;
}

// Uncompressed RGB, 8 bits per sample.
std::vector<uint8_t> Rgb(uint32_t width, uint32_t height) {
  std::vector<uint8_t> pixels(size_t(width) * height * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 131 >> 3);
  return Tiff({{256, width}, {257, height}, {258, 0}, {259, 1}, {262, 2}, {277, 3}}, pixels.data(),
              pixels.size());
}

// Group 4, length unstated: every bit a V0 code, which on a white reference
// line ends the row at once.
std::vector<uint8_t> Group4Rows(uint32_t width, size_t bytes) {
  std::vector<uint8_t> data(bytes, 0xFF);
  return Tiff({{256, width}, {257, 0}, {258, 1}, {259, 4}, {262, 0}}, data.data(), data.size());
}

long StatusKb(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') value = std::atol(line + n + 1);
  std::fclose(f);
  return value;
}

void ResetPeak() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

uint16_t ConvertAndDelete(const host::FilterModule& m, std::vector<uint8_t>& file) {
  host::BitmapRecord r{};
  uint16_t code = m.ConvertBufToBmp(&r, file.data(), file.size());
  if (code == 0) DeleteObject(r.handle);
  return code;
}

int Idle(const std::string& module) {
  host::FilterModule* m = new host::FilterModule;
  std::string error;
  if (!m->Load(module, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // A first small call, so that the level before counts what any call sets up.
  std::vector<uint8_t> warm = Rgb(16, 16);
  ConvertAndDelete(*m, warm);
  long before = StatusKb("VmRSS");
  std::vector<uint8_t>* input = new std::vector<uint8_t>(Rgb(6000, 6000));
  uint16_t code = ConvertAndDelete(*m, *input);
  delete input;
  long peak = StatusKb("VmHWM");
  sleep(3);
  long idle = StatusKb("VmRSS");
  std::printf("idle: code %u; VmRSS before %ld KiB, peak %ld KiB, after 3 s idle %+ld KiB; live blocks %lld, "
              "bitmaps %lld\n",
              code, before, peak, idle - before, (long long)PlatformLiveHeapBlocks(),
              (long long)PlatformLiveBitmaps());
  delete m;  // dlclose
  sleep(1);
  std::printf("idle: after unloading the module %+ld KiB\n", StatusKb("VmRSS") - before);
  return 0;
}

// Runs the conversions of sizes one after another in a child under a limit
// of limitKb above its current address space; returns the codes as text.
std::string UnderLimit(const host::FilterModule& m, long limitKb, const std::vector<uint32_t>& heights,
                       std::vector<std::vector<uint8_t>>& inputs) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    long size = StatusKb("VmSize");
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = rlim_t(size + limitKb) * 1024;
    setrlimit(RLIMIT_AS, &limit);
    std::string codes;
    for (uint32_t h : heights) {
      uint16_t code = ConvertAndDelete(m, inputs[h == 6000 ? 0 : 1]);
      codes += (codes.empty() ? "" : ", ") + std::to_string(code);
    }
    ssize_t ignored = write(pipeFds[1], codes.data(), codes.size());
    (void)ignored;
    _exit(0);
  }
  close(pipeFds[1]);
  char text[128] = {0};
  ssize_t got = read(pipeFds[0], text, sizeof text - 1);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (got <= 0) return "child died";
  return text;
}

int Rlimit(const std::string& module) {
  host::FilterModule m;
  std::string error;
  if (!m.Load(module, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::vector<std::vector<uint8_t>> inputs = {Rgb(6000, 6000), Rgb(6000, 2800)};
  std::vector<uint8_t> warm = Rgb(16, 16);
  ConvertAndDelete(m, warm);
  // The least headroom, in 4 MiB steps, under which the large one succeeds.
  long low = 0, high = 1 << 20;  // KiB
  while (high - low > 4096) {
    long mid = (low + high) / 2;
    if (UnderLimit(m, mid, {6000}, inputs) == "0")
      high = mid;
    else
      low = mid;
  }
  long limit = high + 32 * 1024;
  std::printf("rlimit: headroom %ld MiB (the least for 6000 x 6000 alone, %ld MiB, plus 32)\n", limit / 1024,
              high / 1024);
  std::printf("rlimit: 6000 x 6000 alone: %s\n", UnderLimit(m, limit, {6000}, inputs).c_str());
  std::printf("rlimit: 6000 x 2800 alone: %s\n", UnderLimit(m, limit, {2800}, inputs).c_str());
  std::printf("rlimit: 6000 x 6000 then 6000 x 2800: %s\n", UnderLimit(m, limit, {6000, 2800}, inputs).c_str());
  return 0;
}

struct GrowthRun {
  uint16_t code;
  double seconds, infoMicros;
  long peakKb;
};

GrowthRun GrowthOnce(const host::FilterModule& m, size_t bytes) {
  std::vector<uint8_t> file = Group4Rows(100000, bytes);
  std::vector<uint8_t> copy(file);
  uint32_t size[2], dpi;
  Clock::time_point t0 = Clock::now();
  m.GetImageInfo(copy.data(), copy.size(), size, &dpi);
  double info = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  copy = file;
  long before = StatusKb("VmRSS");
  ResetPeak();
  t0 = Clock::now();
  uint16_t code = ConvertAndDelete(m, copy);
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return {code, seconds, info, StatusKb("VmHWM") - before};
}

int Growth(const std::string& module) {
  host::FilterModule m;
  std::string error;
  if (!m.Load(module, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  for (size_t bytes : {size_t(1300), size_t(2600), size_t(5200)}) {
    std::vector<GrowthRun> runs;
    for (int r = 0; r < 5; ++r) {
      int fds[2];
      if (pipe(fds) != 0) return 1;
      pid_t child = fork();
      if (child == 0) {
        GrowthRun run = GrowthOnce(m, bytes);
        ssize_t ignored = write(fds[1], &run, sizeof run);
        (void)ignored;
        _exit(0);
      }
      close(fds[1]);
      GrowthRun run{};
      ssize_t got = read(fds[0], &run, sizeof run);
      close(fds[0]);
      waitpid(child, nullptr, 0);
      if (got == ssize_t(sizeof run)) runs.push_back(run);
    }
    if (runs.empty()) continue;
    std::vector<double> s, info;
    std::vector<long> peak;
    for (const GrowthRun& r : runs) {
      s.push_back(r.seconds);
      info.push_back(r.infoMicros);
      peak.push_back(r.peakKb);
    }
    std::sort(s.begin(), s.end());
    std::sort(info.begin(), info.end());
    std::sort(peak.begin(), peak.end());
    size_t mid = runs.size() / 2;
    std::printf("growth: %zu bytes (%zu rows of %u bytes): code %u, %.3f s (%.3f to %.3f), peak %+ld MiB "
                "(%+ld to %+ld); GetImageInfo %.0f us\n",
                bytes, bytes * 8, 12500u, runs[0].code, s[mid], s.front(), s.back(), peak[mid] / 1024,
                peak.front() / 1024, peak.back() / 1024, info[mid]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string module = host::ExecutableDirectory() + "/../balu_tif.flt";
  std::string what;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--module" && i + 1 < argc)
      module = argv[++i];
    else
      what = a;
  }
  if (what == "idle") return Idle(module);
  if (what == "rlimit") return Rlimit(module);
  if (what == "growth") return Growth(module);
  std::fprintf(stderr, "usage: platform_memory [--module PATH] idle|rlimit|growth\n");
  return 2;
}
