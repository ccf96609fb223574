// Linux reference for the Windows contract test: converts each file listed
// with the Linux module (loaded with dlopen, as hosts do) and prints one
// result line per file.
#include <dlfcn.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "include/balu_tif.h"
#include "platform/win32.h"
#include "tests/win/image_hash.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: fixture_hashes MODULE CORPUS_DIR LIST\n";
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW);
  if (!module) {
    std::cerr << dlerror() << "\n";
    return 2;
  }
  auto convert = reinterpret_cast<ConvertBufToBmpFn>(dlsym(module, "ConvertBufToBmp"));
  std::ifstream list(argv[3]);
  std::string name;
  while (std::getline(list, name)) {
    if (name.empty()) continue;
    std::ifstream in(std::string(argv[2]) + "/" + name, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    BitmapResult result{};
    unsigned code = convert(&result, file.data(), file.size());
    uint64_t hash = 0;
    if (code == 0) {
      DIBSECTION ds;
      GetObject(result.handle, sizeof ds, &ds);
      hash = HashPixels(static_cast<const uint8_t*>(ds.dsBm.bmBits), result.width, result.height,
                        uint32_t(ds.dsBm.bmWidthBytes));
      DeleteObject(result.handle);
    }
    std::cout << ResultLine(name, code, result.width, result.height, result.dpi, hash) << "\n";
  }
  return 0;
}
