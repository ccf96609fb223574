// The Linux platform's answer to the write probe's question, asked about
// exactly the bytes of a range. VirtualQuery answers for a whole region (up
// to the end of a mapping, or to its next guard region), which on Linux means
// walking the page table of all of it; this asks the kernel about the pages
// of the range only, mapping by mapping.
#pragma once

#include "platform/win32.h"

#ifndef _WIN32
// TRUE when every byte of [address, address + length) lies in a mapping that
// can be written and outside any guard region; FALSE when some byte does not,
// when the range wraps past the top of the address space, and when the
// kernel's map cannot be read. A length of 0 is TRUE.
BALU_PLATFORM_API BOOL PlatformRangeWritable(const void* address, SIZE_T length);
#endif
