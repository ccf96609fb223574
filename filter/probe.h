#pragma once

#include <cstddef>

// True when some byte of [address, address + length) is not committed,
// writable memory; false when all of it is, and for a length of 0.
bool IsBadWriteRange(const void* address, size_t length);
