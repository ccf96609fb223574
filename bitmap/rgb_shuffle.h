// Byte shuffles that interleave 16 samples of each of three channels into
// 48 bytes of pixels: output vector v takes from channel k the bytes that
// m[v][k] names (0x80: none). Shared by the plane interleave and the JPEG
// colour conversion, which both build pixels from three rows of samples.
#pragma once

#include <cstdint>

struct RgbShuffleMasks {
  alignas(16) uint8_t m[3][3][16];
};

constexpr RgbShuffleMasks MakeRgbShuffleMasks() {
  RgbShuffleMasks s{};
  for (uint32_t v = 0; v < 3; ++v)
    for (uint32_t k = 0; k < 3; ++k)
      for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t j = 16 * v + i;
        s.m[v][k][i] = uint8_t(j % 3 == k ? j / 3 : 0x80);
      }
  return s;
}

inline constexpr RgbShuffleMasks kRgbShuffleMasks = MakeRgbShuffleMasks();
