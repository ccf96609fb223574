// Values of 16, 32 and 64 bits in either byte order, at a position the
// caller has already checked against its buffer's end. One spelling for the
// whole module and the host program: the compiler turns each into a load and
// at most one byte swap.
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t LoadU16(const uint8_t* p, bool bigEndian) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return bigEndian ? __builtin_bswap16(v) : v;
}

inline uint32_t LoadU32(const uint8_t* p, bool bigEndian) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return bigEndian ? __builtin_bswap32(v) : v;
}

inline uint64_t LoadU64(const uint8_t* p, bool bigEndian) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return bigEndian ? __builtin_bswap64(v) : v;
}

inline void StoreU16(uint8_t* p, uint16_t v, bool bigEndian) {
  if (bigEndian) v = __builtin_bswap16(v);
  std::memcpy(p, &v, sizeof v);
}

inline void StoreU32(uint8_t* p, uint32_t v, bool bigEndian) {
  if (bigEndian) v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}

inline void StoreU64(uint8_t* p, uint64_t v, bool bigEndian) {
  if (bigEndian) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

// The processor is little-endian (x86-64, and every Windows target we build).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "tiff/byte_order.h assumes a little-endian processor");
