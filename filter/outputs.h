// Every write of the exported functions to the caller's output records.
//
// The caller's memory may fault however well it was probed: a shared file
// mapping past the end of its file, a guard page the probe cannot see,
// another thread changing its protection. Each write is therefore a call of
// a function in a translation unit of its own, whose frame holds nothing to
// clean up: a fault there unwinds to the call, and a call always has its
// place in the caller's exception tables, which a store need not have (a
// compiler's memset is a built-in that it knows cannot throw, and no
// compiler but GCC gives plain stores a place at all). The catching frame of
// a call (filter/guard.h) writes none of the caller's memory itself.
#pragma once

#include <cstdint>

struct BitmapResult;

void ClearSizeOutput(uint32_t* size);                     // width, height = 0
void WriteSizeOutput(uint32_t* size, uint32_t width, uint32_t height);
void WriteDpiOutput(uint32_t* dpi, uint32_t value);
void ClearRecord(BitmapResult* record);                   // all 20 bytes = 0
// The handle last: a record that faults part-way never holds a handle of a
// bitmap that the failed call then deletes.
void FillRecord(BitmapResult* record, void* handle, uint32_t width, uint32_t height, uint32_t dpi);
