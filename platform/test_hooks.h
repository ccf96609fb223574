// Counters and fault injection of the platform layer, exported only by the
// testing build of the library (build/testing/libbalu_platform.so, target
// balu_platform_testing), which tests, fuzz targets and benchmarks link;
// the shipped library leaves them out. The filter module never calls them,
// so they cannot be driven through its two exported functions.
#pragma once

#include <cstdint>

#include "platform/win32.h"

// Heap blocks allocated and not yet freed, over all heaps of the process.
BALU_PLATFORM_API int64_t PlatformLiveHeapBlocks(void);
// DIB sections created and not yet deleted.
BALU_PLATFORM_API int64_t PlatformLiveBitmaps(void);
// Makes the nth allocation (HeapAlloc, HeapReAlloc, CreateDIBSection) made
// on the calling thread from now on fail; 0 turns injection off.
BALU_PLATFORM_API void PlatformFailAllocation(uint64_t nth);
// Allocations attempted on the calling thread since the counter was reset.
BALU_PLATFORM_API uint64_t PlatformAllocationCount(void);
// Bytes of contents that HeapReAlloc calls on the calling thread kept
// since the counter was reset: what a heap that moves the block copies.
BALU_PLATFORM_API uint64_t PlatformReallocatedBytes(void);
// Resets both counters of the calling thread.
BALU_PLATFORM_API void PlatformResetAllocationCount(void);
// Makes the next HeapCreate fail (for testing module load failure).
BALU_PLATFORM_API void PlatformFailNextHeapCreate(void);
