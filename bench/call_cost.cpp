// balu_call_cost: the fixed cost of one call, what every call pays before
// and after the decoding itself (argument probes, fault translation set-up,
// the decoder's creation and destruction), on an 8 x 8 bilevel image that
// takes next to no decoding.
//
// It loads the module with dlopen and links nothing of ours, so that two
// builds can be compared, each with its own platform library: run it once
// per module, alternately, and compare the medians.
//
// usage: balu_call_cost MODULE [ROUNDS]
// Prints, for GetImageInfo and for ConvertBufToBmp + DeleteObject, the
// median time per call over the rounds (each round 20000 calls) with the
// lowest and highest round.
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

typedef uint16_t (*InfoFn)(uint8_t*, size_t, uint32_t*, uint32_t*);
typedef uint16_t (*ConvertFn)(void*, uint8_t*, size_t);
typedef int (*DeleteFn)(void*);

#pragma pack(push, 4)
struct Record {
  void* handle;
  uint32_t width, height, dpi;
};
#pragma pack(pop)

// An 8 x 8 bilevel little-endian TIFF, uncompressed, one strip.
std::vector<uint8_t> SmallTiff() {
  std::vector<uint8_t> f = {'I', 'I', 42, 0, 16, 0, 0, 0};
  for (int i = 0; i < 8; ++i) f.push_back(uint8_t(0x81 << (i & 1)));
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  const Entry entries[] = {{256, 3, 1, 8}, {257, 3, 1, 8}, {258, 3, 1, 1}, {259, 3, 1, 1},
                           {262, 3, 1, 0}, {273, 4, 1, 8}, {279, 4, 1, 8}};
  f.push_back(uint8_t(sizeof entries / sizeof entries[0]));
  f.push_back(0);
  for (const Entry& e : entries) {
    uint8_t b[12];
    std::memcpy(b, &e.tag, 2);
    std::memcpy(b + 2, &e.type, 2);
    std::memcpy(b + 4, &e.count, 4);
    std::memcpy(b + 8, &e.value, 4);
    f.insert(f.end(), b, b + 12);
  }
  f.insert(f.end(), 4, 0);
  return f;
}

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

template <typename Call>
void Time(const char* name, int rounds, Call call) {
  const int kCalls = 20000;
  std::vector<double> perCall;
  for (int r = 0; r < rounds; ++r) {
    double start = Now();
    for (int i = 0; i < kCalls; ++i)
      if (!call()) {
        std::printf("%s: call failed\n", name);
        std::exit(1);
      }
    perCall.push_back((Now() - start) / kCalls * 1e9);
  }
  std::sort(perCall.begin(), perCall.end());
  std::printf("%-28s median %7.0f ns   (rounds %d, %0.f to %0.f)\n", name, perCall[perCall.size() / 2],
              rounds, perCall.front(), perCall.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: balu_call_cost MODULE [ROUNDS]\n");
    return 2;
  }
  int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  InfoFn info = reinterpret_cast<InfoFn>(dlsym(module, "GetImageInfo"));
  ConvertFn convert = reinterpret_cast<ConvertFn>(dlsym(module, "ConvertBufToBmp"));
  // DeleteObject comes from the module's own platform library.
  DeleteFn deleteObject = reinterpret_cast<DeleteFn>(dlsym(module, "DeleteObject"));
  if (!info || !convert || !deleteObject) {
    std::fprintf(stderr, "missing symbols\n");
    return 1;
  }
  std::vector<uint8_t> file = SmallTiff();
  Time("GetImageInfo", rounds, [&] {
    uint32_t size[2], dpi;
    return info(file.data(), file.size(), size, &dpi) == 0;
  });
  Time("ConvertBufToBmp+DeleteObject", rounds, [&] {
    Record r;
    if (convert(&r, file.data(), file.size()) != 0) return false;
    deleteObject(r.handle);
    return true;
  });
  return 0;
}
