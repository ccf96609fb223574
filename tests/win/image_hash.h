// One line per converted file, the same on every platform: the result code,
// the size, the resolution and a hash of the pixels (padding excluded), so
// that the Windows build can be compared with the Linux build.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline uint64_t HashPixels(const uint8_t* bits, uint32_t width, uint32_t height, uint32_t stride) {
  uint64_t h = 1469598103934665603ull;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t i = 0; i < width * 3; ++i) {
      h ^= bits[size_t(y) * stride + i];
      h *= 1099511628211ull;
    }
  return h;
}

inline std::string ResultLine(const std::string& name, unsigned code, uint32_t width, uint32_t height,
                              uint32_t dpi, uint64_t hash) {
  char line[512];
  std::snprintf(line, sizeof line, "%s %u %u %u %u %016llx", name.c_str(), code, width, height, dpi,
                static_cast<unsigned long long>(hash));
  return line;
}
