#include "filter/outputs.h"

#include "bitmap/bitmap.h"

// Plain stores, no memset: the compiler must see stores that may fault, not
// a call it knows cannot throw.
void ClearSizeOutput(uint32_t* size) {
  size[0] = 0;
  size[1] = 0;
}

void WriteSizeOutput(uint32_t* size, uint32_t width, uint32_t height) {
  size[0] = width;
  size[1] = height;
}

void WriteDpiOutput(uint32_t* dpi, uint32_t value) { *dpi = value; }

void ClearRecord(BitmapResult* record) {
  record->width = 0;
  record->height = 0;
  record->dpi = 0;
  record->handle = nullptr;
}

void FillRecord(BitmapResult* record, void* handle, uint32_t width, uint32_t height, uint32_t dpi) {
  record->width = width;
  record->height = height;
  record->dpi = dpi;
  // A compiler barrier: the handle is stored after the other fields.
  __asm__ volatile("" : : : "memory");
  record->handle = handle;
}
