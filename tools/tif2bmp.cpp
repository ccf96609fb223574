// Host program: loads build/balu_tif.flt at run time and reports image info.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Must match the signature of the exported GetImageInfo, because dlsym returns an untyped pointer
// and the cast checks nothing.
typedef uint16_t (*GetImageInfoFn)(uint8_t*, size_t, uint32_t*, uint32_t*);

// The module is sought beside the program, not in the working directory: out/tif2bmp gives
// out/balu_tif.flt, and a bare tif2bmp gives ./balu_tif.flt. The slash makes dlopen take it as a
// path instead of searching the library directories.
static std::string ModulePath(const char* argv0) {
  std::string self(argv0);
  size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/balu_tif.flt";
}

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "info") != 0) {
    std::fprintf(stderr, "usage: tif2bmp info FILE...\n");
    return 2;
  }
  void* module = dlopen(ModulePath(argv[0]).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "tif2bmp: %s\n", dlerror());
    return 2;
  }
  auto info = reinterpret_cast<GetImageInfoFn>(dlsym(module, "GetImageInfo"));
  // A refused file does not end the loop; it only turns the exit status from 0 to 1.
  int failures = 0;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t size[2], dpi;
    uint16_t code = info(file.data(), file.size(), size, &dpi);
    if (code == 0)
      std::printf("%s: %u x %u, %u dpi\n", argv[i], size[0], size[1], dpi);
    else {
      std::printf("%s: error %u\n", argv[i], code);
      ++failures;
    }
  }
  return failures ? 1 : 0;
}
